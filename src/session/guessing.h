// Guessing protection: failed password checks counted in sliding windows, and
// the rules that turn them into refusals without hurting the account's owner
// or the honest users who share an address with a guesser.
//
// Contract: every class here is thread-safe (one mutex each, held for a lookup
// and an update). Keys are kept as 64-bit keyed hashes (SipHash, libsodium's
// crypto_shorthash, under a random key made when the object is made), so a
// key of any length costs the same few dozen bytes and no client can craft a
// name that shares another's count. Every table is bounded; past its bound the
// entry used least recently goes.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vh::session {

// A keyed 64-bit hash under a random key of its own.
class KeyedHash {
 public:
  KeyedHash();
  uint64_t operator()(std::string_view key) const;

 private:
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key_;
};

// Failures counted per key in a sliding window. A key that has failed `limit`
// times within `window` is refused until the window has room again. The count
// is this window's failures plus the last window's, weighted by how much of it
// still overlaps, so memory per key is two counters, not one entry per
// failure. At most max_keys are kept. A limit of 0 switches it off.
class FailureWindow {
 public:
  FailureWindow(size_t limit, int64_t window_ms, size_t max_keys = 100000)
      : limit_(limit), window_ms_(window_ms), max_keys_(max_keys) {}

  // Seconds until `key` may try again (at least 1), or 0 when it may now.
  int64_t RetryAfter(std::string_view key, int64_t now_ms);

  // Counts one failure of `key`.
  void Fail(std::string_view key, int64_t now_ms);

  bool enabled() const { return limit_ > 0; }
  size_t Keys() const;

 private:
  struct Counts {
    int64_t window_start = 0;  // start of the current window, a multiple of window_ms_
    double current = 0;        // failures in the current window
    double previous = 0;       // failures in the one before
    std::list<uint64_t>::iterator in_order;
  };
  void Roll(Counts& c, int64_t now_ms) const;
  double Estimate(const Counts& c, int64_t now_ms) const;

  const size_t limit_;
  const int64_t window_ms_;
  const size_t max_keys_;
  const KeyedHash hash_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Counts> counts_;  // by the hash of the key
  std::list<uint64_t> order_;  // key hashes, most recently failed first
};

// Per account, the last few addresses it signed in from successfully. At
// most max_accounts accounts are kept, the least recently signed in going
// first; each keeps its kPerAccount newest addresses.
class FamiliarAddresses {
 public:
  explicit FamiliarAddresses(size_t max_accounts = 100000) : max_accounts_(max_accounts) {}
  void Add(std::string_view account, std::string_view address);
  bool Has(std::string_view account, std::string_view address) const;
  static constexpr size_t kPerAccount = 8;

 private:
  struct Entry {
    std::array<uint64_t, kPerAccount> addresses{};
    size_t count = 0;  // filled slots; past kPerAccount the oldest is overwritten
    std::list<uint64_t>::iterator in_order;
  };
  const size_t max_accounts_;
  const KeyedHash hash_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> accounts_;
  std::list<uint64_t> order_;  // account hashes, most recently signed in first
};

// The rules for one kind of password check (logons; domain sign-ins). Limits
// count failures within window_seconds; 0 switches a limit off.
struct GuessRules {
  // Failed checks from one address, of names that exist. Set from a lab's
  // reality: hundreds of users behind one address each mistyping now and then.
  size_t per_address = 1000;
  // Failed checks of one name from one address.
  size_t per_name = 10;
  // Failed checks of one account from all addresses together. Past it only
  // addresses the account signed in from before may go on trying, so a guess
  // spread over many addresses stops and the owner does not.
  size_t per_account = 30;
  int64_t window_seconds = 600;
  // An account whose password is public (the pages' shared account): never
  // refused for failures, which still count against the address.
  std::string exempt;
};

// Addresses count by AddressKey (an IPv6 client by its /64). Per address
// and name the limit always holds. The per-address and
// per-account limits refuse only addresses the account has not signed in from
// before. Contract: names compare without regard to ASCII case. A caller asks
// RetryAfter before it checks a password, then reports the outcome with
// Failed or Succeeded. Failed is only for names that exist.
class PasswordGuard {
 public:
  explicit PasswordGuard(GuessRules rules);

  // Seconds before a password of `name` from `address` is checked again, or 0.
  int64_t RetryAfter(std::string_view address, std::string_view name, int64_t now_ms);
  void Failed(std::string_view address, std::string_view name, int64_t now_ms);
  void Succeeded(std::string_view address, std::string_view name);

  bool Exempt(std::string_view name) const;

 private:
  const GuessRules rules_;
  FailureWindow by_address_, by_name_, by_account_;
  FamiliarAddresses familiar_;
};

}  // namespace vh::session
