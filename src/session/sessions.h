// Sessions: the nonce challenge, logon, signed URLs, expiry and logout.
//
// Contract: SessionList is safe to use from any number of threads; its list
// is guarded by one mutex held only for lookups and updates (never while
// hashing or touching the database). Time comes from the Clock given at
// construction, in Unix milliseconds, so tests can move it.
//
// Sessions are kept as a cache that a flood of logons cannot wash out. A
// logon costs one request, so a new session goes into a ring of
// SessionLimits::pending places of 24 bytes each (allocated as the ring first
// fills): it lives there, signed calls and all, until that many later logons
// have come, whatever their rate and address. A session that makes a call
// moves to the table of used sessions (SessionLimits::total) while it has
// room. At its cap a candidate gets in only by closing a victim:
//   - when some address holds more than per_address used sessions, the least
//     recently used session of the one holding most; a candidate from that
//     same address must have made more calls than the victim's proof;
//   - otherwise the least recently used session of all, only when it has been
//     idle 90 s, and only for a candidate with more calls than its proof.
// A session's proof is its count of calls, halved every ten minutes, never
// below one. A candidate turned away stays in the ring, and tries again when
// the ring reaches its place. So a session in use (a call a minute) is closed
// only when its own address holds more than its share while the table is at
// its cap, and one-call sessions never push out a used one. Every session
// closed to make room is counted and logged (one line a second at most, with
// the count of the others in the next).
#pragma once

#include <cstdint>
#include <deque>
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
  size_t total = 100000;       // used sessions (that have made a call)
  size_t per_address = 2000;   // an address's share of them at that cap
  size_t pending = 3000000;    // new sessions kept (at most kMaxPending)
};
inline constexpr size_t kMaxPending = size_t{1} << 22;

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
  // A session that has not made a call, or has not been admitted to the
  // used ones: 24 bytes, so that millions fit. Its ID names its place:
  // the low bits are the slot, the high ones a random tag.
  struct Pending {
    uint32_t id = 0;  // 0: the place is free
    uint32_t signing_key = 0;
    uint32_t last_timestamp = 0;
    uint32_t touched_s = 0;  // its logon or last call, Unix seconds rounded up
    uint32_t account = 0;    // in account_slots_
    uint32_t address : 24 = 0;  // in address_slots_
    uint32_t calls : 8 = 0;     // signed calls made, at most 255
  };
  static constexpr size_t kChunk = size_t{1} << 16;  // ring places allocated at once
  // A session that has made a call: about 200 bytes with its map node and
  // list places; the account is shared, the address is an index.
  struct Used {
    std::shared_ptr<const SessionUser> user;
    uint32_t signing_key = 0;
    uint32_t last_timestamp = 0;
    int64_t expires_ms = 0;
    uint32_t address = 0;  // in address_slots_
    uint32_t last_call_s = 0;
    uint32_t proof = 0, proof_epoch = 0;  // calls, halved every epoch
    Order::iterator in_all, in_address;
  };
  using UsedMap = std::unordered_map<uint32_t, Used>;
  // An account copy that ring places refer to by index.
  struct AccountSlot {
    std::shared_ptr<const SessionAccount> account;  // null: free
    uint32_t pending = 0;                           // ring places using it
  };
  // A client address with sessions of either kind.
  struct AddressSlot {
    std::string key;
    uint32_t sessions = 0;  // pending and used
    Order used;             // its used sessions, most recently used first
  };

  // The index of the shared copy of `user` in `group`, a new one when the
  // account changed; counted as used by one more ring place.
  uint32_t AccountLocked(const model::AuthUser& user, const model::AuthGroup& group);
  void ReleaseAccountLocked(uint32_t slot);
  uint32_t AddressLocked(std::string_view key);
  void ReleaseAddressLocked(uint32_t slot);

  std::string MakeNonce(int64_t period) const;
  void PurgeExpiredLocked(int64_t now);
  Pending* FindPendingLocked(uint32_t id);
  bool PendingExpired(const Pending& p, int64_t now) const;
  int64_t PendingExpiresMs(const Pending& p) const;
  // Frees a ring place (closed, expired or admitted).
  void DropPendingLocked(Pending& p, bool release_address = true);
  void EraseUsedLocked(UsedMap::iterator it);
  uint32_t ProofLocked(const Used& u, uint32_t now_s) const;
  // Moves `p`, which has just made a call or whose place the ring needs,
  // to the used sessions if the admission rule lets it. Returns the used
  // entry, or null when it stays (or goes, at the ring's turn) as it is.
  Used* AdmitLocked(Pending& p, int64_t now, std::string& note);
  // Counts and logs (through `note`, one line a second at most) a session
  // closed to make room.
  void NoteEvictionLocked(uint32_t id, const SessionAccount& account, const std::string& address,
                          const char* why, int64_t now, std::string& note);
  template <class F> void ForEachSession(F&& f) const;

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
  std::vector<std::unique_ptr<Pending[]>> ring_;  // chunks of kChunk places
  const size_t ring_size_;
  const uint32_t slot_bits_;
  size_t head_ = 0;           // the next logon's place
  size_t sweep_ = 0;          // where the next sweep for expired places begins
  size_t used_sweep_ = 0;     // the bucket of used_ where the next sweep begins
  std::vector<uint32_t> expired_;  // found by a sweep, then closed
  size_t pending_count_ = 0;  // places holding a session
  UsedMap used_;
  Order all_used_;
  std::deque<AccountSlot> account_slots_;
  std::vector<uint32_t> free_accounts_;
  std::unordered_map<model::TID, uint32_t> current_account_;  // the newest copy's slot
  std::unordered_map<model::TID, std::weak_ptr<const SessionAccount>> accounts_;  // copies used sessions share
  std::deque<AddressSlot> address_slots_;
  std::vector<uint32_t> free_addresses_;
  std::unordered_map<std::string, uint32_t> address_index_;
  std::vector<uint32_t> over_share_;  // addresses holding more than per_address used sessions
  std::unordered_map<model::TID, int64_t> last_logon_;  // at most one per stored account
  int64_t last_purge_ms_ = 0;
  uint64_t evicted_ = 0;
  int64_t evict_logged_ms_ = INT64_MIN / 2;
  uint64_t evict_unlogged_ = 0;
};

}  // namespace vh::session
