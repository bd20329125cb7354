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
#include <span>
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

// Device tokens: what a client that has signed in to an account before shows
// at its later logons of that account, so that its failures are its own
// (counted for that token alone) and not the ones a guesser at its address
// or elsewhere makes. A token is a random identity and a MAC (HMAC-SHA-512-256,
// crypto_auth) over it and the account's name in lower case:
// 32 + 64 lower-case hex digits. Nothing is stored for a token the server
// gives; it holds state only for a token's failures (a bounded window).
//
// Contract: const and thread-safe after construction; the key never leaves
// the object and is wiped with it.
class DeviceTokens {
 public:
  using Key = std::array<unsigned char, crypto_auth_KEYBYTES>;
  static constexpr size_t kTokenChars = 2 * (16 + crypto_auth_BYTES);

  // The tokens' key, derived (crypto_kdf) from the server's long-lived
  // secret, so that tokens outlive a restart and need no secret of their own.
  // Throws std::invalid_argument unless `secret` has crypto_kdf_KEYBYTES bytes.
  static Key DeriveKey(std::span<const unsigned char> secret);

  explicit DeviceTokens(const Key& key);
  ~DeviceTokens();
  DeviceTokens(const DeviceTokens&) = delete;
  DeviceTokens& operator=(const DeviceTokens&) = delete;

  // A new token for the account `name` (any letter case).
  std::string Issue(std::string_view name) const;
  // The token's identity (its first 32 digits) when `token` is one Issue
  // gave for `name`, without regard to the name's case; empty otherwise,
  // for any text at all.
  std::string Verify(std::string_view token, std::string_view name) const;

 private:
  Key key_;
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
  // refused for failures, and its failures are not counted at all. Guessing
  // a public password wins nothing, and counting it would let anyone at a
  // lab's address use up that address's budget for the lab's own accounts.
  std::string exempt;
  // The key of device tokens (DeviceTokens::DeriveKey); all zero: a random
  // one, so that tokens last as long as the process.
  DeviceTokens::Key device_key{};
};

// Addresses count by AddressKey (an IPv6 client by its /64).
//
// A check that shows a trusted device (TrustedDevice) is counted for that
// token alone and refused only when the token has failed per_name times
// within the window; the token is then no longer trusted, and its checks
// count like any other. All tokens of one account together are trusted for
// at most per_account failures within the window, so that someone holding a
// token without its owner's consent never guesses faster than the account's
// limit, however many tokens of his own account he makes fail. With per_name
// 0 no token is trusted. Every other check: per address and name the limit
// always holds; the per-address and per-account limits refuse only
// addresses the account has not signed in from before.
//
// Contract: names compare without regard to ASCII case. A caller asks
// TrustedDevice and RetryAfter before it checks a password, then reports the
// outcome with Failed or Succeeded, passing the same device. Failed is only
// for names that exist.
class PasswordGuard {
 public:
  explicit PasswordGuard(GuessRules rules);

  // The device identity of `token` when it is a device token for `name`
  // that has not used up its own failures; empty otherwise.
  std::string TrustedDevice(std::string_view token, std::string_view name, int64_t now_ms);
  // A device token for `name`: `token` itself when it is trusted, else a new one.
  std::string DeviceToken(std::string_view token, std::string_view name, int64_t now_ms);

  // Seconds before a password of `name` from `address` (with `device`, from
  // TrustedDevice, or none) is checked again, or 0.
  int64_t RetryAfter(std::string_view address, std::string_view name, int64_t now_ms,
                     std::string_view device = {});
  void Failed(std::string_view address, std::string_view name, int64_t now_ms,
              std::string_view device = {});
  void Succeeded(std::string_view address, std::string_view name);

  bool Exempt(std::string_view name) const;

 private:
  const GuessRules rules_;
  FailureWindow by_address_, by_name_, by_account_, by_device_, by_device_account_;
  FamiliarAddresses familiar_;
  DeviceTokens devices_;
};

}  // namespace vh::session
