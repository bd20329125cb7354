#include "session/sessions.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "util/ascii.h"
#include "util/wire_hash.h"

namespace vh::session {
namespace {

constexpr int64_t kNoncePeriodSeconds = 300;
constexpr uint32_t kTimestampTolerance = 20;

// Eight hex digits, either case, most significant first.
std::optional<uint32_t> ParseHex8(std::string_view s) {
  if (s.size() < 8) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

int64_t SystemClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string AuthFailureText(AuthFailure f) {
  switch (f) {
    case AuthFailure::InvalidSignature: return "Authentication Failed: Invalid signature (0)";
    case AuthFailure::RemoteServiceExecutionNotAllowed:
      return "Authentication Failed: Remote service execution not allowed (1)";
    case AuthFailure::UnknownUser: return "Authentication Failed: Unknown user (2)";
    case AuthFailure::InvalidPassword: return "Authentication Failed: Invalid password (3)";
  }
  return "Authentication Failed";
}

SessionList::SessionList(std::string root, Clock clock, SessionLimits limits)
    : root_(std::move(root)), clock_(std::move(clock)), limits_(limits) {
  randombytes_buf(secret_, sizeof secret_);
}

std::string SessionList::MakeNonce(int64_t period) const {
  unsigned char input[sizeof secret_ + 8];
  std::memcpy(input, secret_, sizeof secret_);
  for (int i = 0; i < 8; ++i) input[sizeof secret_ + i] = static_cast<unsigned char>(period >> (8 * i));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, input, sizeof input);
  return util::UpperHex(digest, sizeof digest);
}

std::string SessionList::Nonce(int period_offset) const {
  const int64_t period = clock_() / 1000 / kNoncePeriodSeconds + period_offset;
  // The current period's and the one before, made once per period: every
  // logon checks against them.
  std::lock_guard lock(nonce_mu_);
  for (const auto& kept : nonces_)
    if (kept.period == period && !kept.text.empty()) return kept.text;
  NonceText& slot = nonces_[nonces_[0].period < nonces_[1].period ? 0 : 1];
  slot.period = period;
  slot.text = MakeNonce(period);
  return slot.text;
}

std::optional<SessionList::LogonResult> SessionList::Logon(const model::AuthUser& user,
                                                           const model::AuthGroup& group,
                                                           std::string_view client_nonce,
                                                           std::string_view password,
                                                           std::string_view address) {
  if (!IsHex64(password)) return std::nullopt;
  const std::string given = ascii::ToLower(password);
  bool ok = false;
  // The current period first; the one before only when that fails. Each
  // comparison takes the same time whatever it finds.
  for (int offset : {0, -1}) {
    std::string expected = util::Sha256Hex(root_ + Nonce(offset) + std::string(client_nonce) +
                                     user.LogonName + user.PasswordHashHexa);
    ok = sodium_memcmp(expected.data(), given.data(), 64) == 0;
    if (ok) break;
  }
  if (!ok) return std::nullopt;

  // The session key and a first session ID from one draw of random bytes.
  unsigned char random[36];
  randombytes_buf(random, sizeof random);
  const std::string key_hex = util::UpperHex(random, 32);
  uint32_t first_id;
  std::memcpy(&first_id, random + 32, sizeof first_id);
  sodium_memzero(random, sizeof random);

  const int64_t now = clock_();
  Entry e;
  e.expires_ms = now + group.SessionTimeout * 60 * 1000;

  LogonResult result;
  std::string note;  // an eviction line, written after the lock is released
  std::unique_lock lock(mu_);
  uint32_t id = first_id;
  while (id <= 1 || sessions_.count(id)) id = randombytes_random();
  auto session = std::make_shared<const SessionUser>(id, AccountLocked(user, group));
  last_logon_[user.ID] = now;
  result.key_text = std::to_string(id) + "+" + key_hex;
  e.signing_key = util::SigningKey(result.key_text, user.PasswordHashHexa);
  e.user = session;
  PurgeExpiredLocked(now);
  const std::string key(address);
  if (auto a = by_address_.find(key);
      a != by_address_.end() && a->second.size() >= std::max<size_t>(1, limits_.per_address))
    EvictLocked(a->second, "its address's", now, note);
  if (sessions_.size() >= std::max<size_t>(1, limits_.total))
    EvictLocked(all_, "the server's", now, note);
  // Looked up after the evictions, which may have dropped the address's entry.
  e.address = &*by_address_.try_emplace(key).first;
  Orders& own = e.address->second;
  e.in_all = all_.fresh.insert(all_.fresh.begin(), id);
  e.in_address = own.fresh.insert(own.fresh.begin(), id);
  sessions_.emplace(id, std::move(e));
  lock.unlock();
  if (!note.empty()) spdlog::warn("{}", note);
  result.session = std::move(session);
  return result;
}

std::shared_ptr<const SessionAccount> SessionList::AccountLocked(const model::AuthUser& user,
                                                                 const model::AuthGroup& group) {
  auto same = [](const model::AuthUser& a, const model::AuthUser& b) {
    return std::tie(a.ID, a.LogonName, a.DisplayName, a.PasswordHashHexa, a.GroupRights) ==
           std::tie(b.ID, b.LogonName, b.DisplayName, b.PasswordHashHexa, b.GroupRights);
  };
  auto same_group = [](const model::AuthGroup& a, const model::AuthGroup& b) {
    return std::tie(a.ID, a.Ident, a.SessionTimeout, a.AccessRights) ==
           std::tie(b.ID, b.Ident, b.SessionTimeout, b.AccessRights);
  };
  std::weak_ptr<const SessionAccount>& slot = accounts_[user.ID];
  if (auto kept = slot.lock(); kept && same(kept->user, user) && same_group(kept->group, group)) return kept;
  auto made = std::make_shared<const SessionAccount>(SessionAccount{user, group, ParseAccessRights(group.AccessRights)});
  slot = made;
  return made;
}

void SessionList::EraseLocked(Map::iterator it) {
  Entry& e = it->second;
  Orders& own = e.address->second;
  if (e.used) {
    all_.used.erase(e.in_all);
    own.used.erase(e.in_address);
  } else {
    all_.fresh.erase(e.in_all);
    own.fresh.erase(e.in_address);
  }
  if (own.empty()) by_address_.erase(by_address_.find(e.address->first));
  sessions_.erase(it);
}

// A signed call: the session moves to the front of the used ones.
void SessionList::TouchLocked(Entry& e) {
  Orders& own = e.address->second;
  all_.used.splice(all_.used.begin(), e.used ? all_.used : all_.fresh, e.in_all);
  own.used.splice(own.used.begin(), e.used ? own.used : own.fresh, e.in_address);
  e.used = true;
}

void SessionList::EvictLocked(const Orders& orders, const char* which, int64_t now,
                              std::string& note) {
  auto it = sessions_.find(orders.fresh.empty() ? orders.used.back() : orders.fresh.back());
  ++evicted_;
  // A flood of logons evicts at its own pace; the log gets a line a second.
  if (now - evict_logged_ms_ >= 1000 || now < evict_logged_ms_) {
    const SessionUser& u = *it->second.user;
    note = fmt::format("Session {} of {} from {} closed to make room: {} sessions are at their cap",
                       u.session_id, u.user.LogonName,
                       it->second.address->first.empty() ? "an unknown address" : it->second.address->first,
                       which);
    if (evict_unlogged_)
      note += fmt::format(" ({} more closed since the last such line)", evict_unlogged_);
    evict_logged_ms_ = now;
    evict_unlogged_ = 0;
  } else {
    ++evict_unlogged_;
  }
  EraseLocked(it);
}

void SessionList::PurgeExpiredLocked(int64_t now) {
  if (now - last_purge_ms_ < 1000 && now >= last_purge_ms_) return;
  last_purge_ms_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second.expires_ms < now) EraseLocked(it);
    it = next;
  }
  std::erase_if(accounts_, [](const auto& kept) { return kept.second.expired(); });
}

std::shared_ptr<const SessionUser> SessionList::Check(std::string_view signed_url,
                                                      std::string_view signature) {
  auto id = ParseHex8(signature);
  auto timestamp = id ? ParseHex8(signature.substr(8)) : std::nullopt;
  auto digits = timestamp ? ParseHex8(signature.substr(16)) : std::nullopt;
  if (!digits) return nullptr;
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  PurgeExpiredLocked(now);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return nullptr;
  Entry& e = it->second;
  if (e.expires_ms < now) return nullptr;
  const int32_t minimum = static_cast<int32_t>(e.last_timestamp - kTimestampTolerance);
  if (minimum >= 0 && *timestamp < static_cast<uint32_t>(minimum)) return nullptr;
  if (util::UrlSignature(e.signing_key, signature.substr(8, 8), signed_url) != *digits) return nullptr;
  if (*timestamp > e.last_timestamp) e.last_timestamp = *timestamp;
  e.expires_ms = now + e.user->group.SessionTimeout * 60 * 1000;
  TouchLocked(e);
  return e.user;
}

bool SessionList::Logout(uint32_t id, std::string_view logon_name) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.user->user.LogonName != logon_name) return false;
  EraseLocked(it);
  return true;
}

void SessionList::Clear() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  all_ = {};
  by_address_.clear();
  accounts_.clear();
}

std::vector<SessionList::SessionInfo> SessionList::OfAccount(std::string_view logon_name) const {
  std::vector<SessionInfo> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : sessions_)
    if (ascii::IEquals(e.user->user.LogonName, logon_name))
      out.push_back({id, e.address->first, e.expires_ms, e.used});
  return out;
}

std::unordered_map<model::TID, size_t> SessionList::OpenByAccount() const {
  std::unordered_map<model::TID, size_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : sessions_) ++out[e.user->user.ID];
  return out;
}

size_t SessionList::CloseAccount(std::string_view logon_name) {
  std::lock_guard lock(mu_);
  size_t closed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (ascii::IEquals(it->second.user->user.LogonName, logon_name)) {
      EraseLocked(it);
      ++closed;
    }
    it = next;
  }
  return closed;
}

std::optional<int64_t> SessionList::LastLogon(model::TID account) const {
  std::lock_guard lock(mu_);
  auto it = last_logon_.find(account);
  if (it == last_logon_.end()) return std::nullopt;
  return it->second;
}

size_t SessionList::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

uint64_t SessionList::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

}  // namespace vh::session
