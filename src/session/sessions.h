// Sessions: the nonce challenge, logon, signed URLs, expiry and logout.
//
// Contract: SessionList is safe to use from any number of threads; its list
// is guarded by one mutex held only for lookups and updates (never while
// hashing or touching the database). Time comes from the Clock given at
// construction, in Unix milliseconds, so tests can move it.
//
// Sessions are bounded: at most SessionLimits::total open at once, and at most
// per_address opened from one client address. A logon costs one request and
// a session is worth more once it has made a signed call, so a logon at
// either cap closes, to make room, the least recently used session that never
// made a call, and only when there is none the least recently used of the
// others (of that address first at its cap), and logs it (one line a second
// at most, with the count of the others). So a flood of logons evicts its own
// sessions, and a session that has been used outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "session/rights.h"

namespace vh::session {

using Clock = std::function<int64_t()>;  // Unix time in milliseconds
int64_t SystemClockMs();

// Why a logon or a request was refused; the numbers are on the wire.
enum class AuthFailure { InvalidSignature = 0, RemoteServiceExecutionNotAllowed = 1, UnknownUser = 2, InvalidPassword = 3 };

// "Authentication Failed: Invalid signature (0)" and its siblings.
std::string AuthFailureText(AuthFailure f);

// An account as its sessions see it: one copy shared by all of them while
// the account stays as it was when they logged on.
struct SessionAccount {
  model::AuthUser user;
  model::AuthGroup group;
  AccessRights rights;
};

// What a request learns of its session. Immutable once the session opened.
struct SessionUser {
  SessionUser(uint32_t id, std::shared_ptr<const SessionAccount> a)
      : session_id(id), account(std::move(a)), user(account->user), group(account->group), rights(account->rights) {}
  SessionUser(const SessionUser&) = delete;
  SessionUser& operator=(const SessionUser&) = delete;

  const uint32_t session_id;
  const std::shared_ptr<const SessionAccount> account;
  const model::AuthUser& user;
  const model::AuthGroup& group;
  const AccessRights& rights;
};

struct SessionLimits {
  size_t total = 100000;
  size_t per_address = 2000;
};

class SessionList {
 public:
  explicit SessionList(std::string root, Clock clock = SystemClockMs, SessionLimits limits = {});

  // The nonce of the current five-minute period (offset 0) or of an earlier
  // one (offset -1, ...): 64 upper-case hex digits.
  std::string Nonce(int period_offset = 0) const;

  // Checks a logon digest against the current and the previous nonce. On
  // success opens a session for `user` in `group` and returns it; else the
  // failure to report. `password` must be 64 hex digits, either case.
  struct LogonResult {
    std::shared_ptr<const SessionUser> session;
    std::string key_text;  // "<id>+<64 hex>", the logon answer's result
  };
  // `address` is the client's, for the per-address cap.
  std::optional<LogonResult> Logon(const model::AuthUser& user, const model::AuthGroup& group,
                                   std::string_view client_nonce, std::string_view password,
                                   std::string_view address = {});

  // Checks the session_signature of a request. `signed_url` is the URL without
  // its leading '/', up to the '?' or '&' before session_signature, and
  // `signature` the 24 hex digits after it (at least). Returns the session, or
  // null when the request has no valid session.
  std::shared_ptr<const SessionUser> Check(std::string_view signed_url, std::string_view signature);

  // Closes session `id` when its account's logon name equals `logon_name`
  // exactly. Returns whether it was closed.
  bool Logout(uint32_t id, std::string_view logon_name);

  // Closes every session (server stop).
  void Clear();

  // The open sessions of the account `logon_name` (without regard to ASCII
  // case), and closing them all (an operator's act: the count closed).
  struct SessionInfo {
    uint32_t id = 0;
    std::string address;  // the key it is counted under
    int64_t expires_ms = 0;
    bool used = false;  // it has made a signed call
  };
  std::vector<SessionInfo> OfAccount(std::string_view logon_name) const;
  // Open sessions by account ID, counted in one pass (an account without
  // one is absent).
  std::unordered_map<model::TID, size_t> OpenByAccount() const;
  size_t CloseAccount(std::string_view logon_name);
  // When the account with this ID last logged on since the list was made.
  std::optional<int64_t> LastLogon(model::TID account) const;

  size_t Count() const;
  // Sessions closed to make room since the list was made.
  uint64_t Evicted() const;

 private:
  using Order = std::list<uint32_t>;  // session IDs, used most recently first
  // The sessions of one scope (all, or one address): those that never made
  // a signed call, and those that did.
  struct Orders {
    Order fresh, used;
    bool empty() const { return fresh.empty() && used.empty(); }
    size_t size() const { return fresh.size() + used.size(); }
  };
  using AddressMap = std::unordered_map<std::string, Orders>;
  // Kept small (about 200 bytes with its map node and list places), so that
  // the caps can be large: the account is shared, the address is the
  // by_address_ entry's key, and the timeout is the group's.
  struct Entry {
    std::shared_ptr<const SessionUser> user;
    uint32_t signing_key = 0;
    uint32_t last_timestamp = 0;
    int64_t expires_ms = 0;
    AddressMap::value_type* address = nullptr;  // its by_address_ entry
    bool used = false;  // it has made a signed call
    Order::iterator in_all, in_address;
  };
  using Map = std::unordered_map<uint32_t, Entry>;

  // The shared copy of `user` in `group`, a new one when the account changed.
  std::shared_ptr<const SessionAccount> AccountLocked(const model::AuthUser& user, const model::AuthGroup& group);

  std::string MakeNonce(int64_t period) const;
  void PurgeExpiredLocked(int64_t now);
  void EraseLocked(Map::iterator it);
  void TouchLocked(Entry& e);
  // Closes the least recently used session of `orders` that never made a
  // call, or else the least recently used one. Sets `note` to the line to
  // log, at most one a second (the count of the others in the next).
  void EvictLocked(const Orders& orders, const char* which, int64_t now, std::string& note);

  const std::string root_;
  const Clock clock_;
  const SessionLimits limits_;
  unsigned char secret_[32];
  struct NonceText {
    int64_t period = INT64_MIN;
    std::string text;
  };
  mutable std::mutex nonce_mu_;
  mutable NonceText nonces_[2];  // the last two periods asked for; guarded by nonce_mu_
  mutable std::mutex mu_;
  Map sessions_;
  Orders all_;
  AddressMap by_address_;
  std::unordered_map<model::TID, std::weak_ptr<const SessionAccount>> accounts_;
  std::unordered_map<model::TID, int64_t> last_logon_;  // at most one per stored account
  int64_t last_purge_ms_ = 0;
  uint64_t evicted_ = 0;
  int64_t evict_logged_ms_ = INT64_MIN / 2;
  uint64_t evict_unlogged_ = 0;
};

}  // namespace vh::session
