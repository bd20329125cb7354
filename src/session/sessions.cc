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
// A used session is in use while its last call is this recent (a page that
// calls once a minute, with time to spare): at the cap with no address over
// its share, only one idle longer makes room.
constexpr uint32_t kInUseSeconds = 90;
// A used session's proof (its calls) halves every this many seconds, so that
// one busy long ago does not stay ahead of today's.
constexpr uint32_t kProofEpochSeconds = 600;
// Used sessions checked for expiry at each purge (once a second).
constexpr size_t kUsedSweep = 4096;

uint32_t CeilSeconds(int64_t ms) { return static_cast<uint32_t>((ms + 999) / 1000); }

uint32_t SlotBits(size_t places) {
  uint32_t bits = 1;
  while (bits < 31 && (size_t{1} << bits) < places) ++bits;
  return bits;
}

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
    : root_(std::move(root)),
      clock_(std::move(clock)),
      limits_(limits),
      ring_size_(std::clamp<size_t>(limits.pending, 1, kMaxPending)),
      slot_bits_(SlotBits(ring_size_)) {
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
  LogonResult result;
  std::string note;  // an eviction line, written after the lock is released
  std::shared_ptr<const SessionAccount> account;
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    PurgeExpiredLocked(now);
    last_logon_[user.ID] = now;
    const size_t slot = head_;
    head_ = (head_ + 1) % ring_size_;
    if (slot / kChunk >= ring_.size()) ring_.push_back(std::make_unique<Pending[]>(kChunk));
    Pending& p = ring_[slot / kChunk][slot % kChunk];
    if (p.id != 0) {
      // The ring's turn: a session that made calls but was turned away
      // tries once more; else it goes.
      if (PendingExpired(p, now) || p.calls == 0 || !AdmitLocked(p, now, note)) {
        if (!PendingExpired(p, now))
          NoteEvictionLocked(p.id, *account_slots_[p.account].account, address_slots_[p.address].key,
                             "the new sessions are at their cap", now, note);
        DropPendingLocked(p);
      }
    }
    // Unique among the open sessions: only this place can hold a pending
    // session with these low bits, but a used one may hold them too.
    const uint32_t tag_mask = slot_bits_ >= 32 ? 0 : (~uint32_t{0} >> slot_bits_);
    for (uint32_t draw = first_id;; draw = randombytes_random()) {
      id = ((draw & tag_mask) << slot_bits_) | static_cast<uint32_t>(slot);
      if (id > 1 && !used_.count(id)) break;
    }
    result.key_text = std::to_string(id) + "+" + key_hex;
    p.id = id;
    p.signing_key = util::SigningKey(result.key_text, user.PasswordHashHexa);
    p.last_timestamp = 0;
    p.touched_s = CeilSeconds(now);
    p.account = AccountLocked(user, group);
    p.address = AddressLocked(address);
    p.calls = 0;
    ++pending_count_;
    account = account_slots_[p.account].account;
  }
  if (!note.empty()) spdlog::warn("{}", note);
  result.session = std::make_shared<const SessionUser>(id, std::move(account));
  return result;
}

uint32_t SessionList::AccountLocked(const model::AuthUser& user, const model::AuthGroup& group) {
  auto same = [](const model::AuthUser& a, const model::AuthUser& b) {
    return std::tie(a.ID, a.LogonName, a.DisplayName, a.PasswordHashHexa, a.GroupRights) ==
           std::tie(b.ID, b.LogonName, b.DisplayName, b.PasswordHashHexa, b.GroupRights);
  };
  auto same_group = [](const model::AuthGroup& a, const model::AuthGroup& b) {
    return std::tie(a.ID, a.Ident, a.SessionTimeout, a.AccessRights) ==
           std::tie(b.ID, b.Ident, b.SessionTimeout, b.AccessRights);
  };
  auto unchanged = [&](const SessionAccount& kept) { return same(kept.user, user) && same_group(kept.group, group); };
  if (auto it = current_account_.find(user.ID); it != current_account_.end()) {
    AccountSlot& slot = account_slots_[it->second];
    if (unchanged(*slot.account)) {
      ++slot.pending;
      return it->second;
    }
    current_account_.erase(it);  // its ring places keep the copy they opened with
  }
  // The copy that used sessions share, or a new one.
  std::weak_ptr<const SessionAccount>& shared = accounts_[user.ID];
  std::shared_ptr<const SessionAccount> made = shared.lock();
  if (!made || !unchanged(*made)) {
    made = std::make_shared<const SessionAccount>(SessionAccount{user, group, ParseAccessRights(group.AccessRights)});
    shared = made;
  }
  uint32_t index;
  if (!free_accounts_.empty()) {
    index = free_accounts_.back();
    free_accounts_.pop_back();
  } else {
    index = static_cast<uint32_t>(account_slots_.size());
    account_slots_.emplace_back();
  }
  account_slots_[index] = {std::move(made), 1};
  current_account_[user.ID] = index;
  return index;
}

void SessionList::ReleaseAccountLocked(uint32_t index) {
  AccountSlot& slot = account_slots_[index];
  if (--slot.pending) return;
  if (auto it = current_account_.find(slot.account->user.ID); it != current_account_.end() && it->second == index)
    current_account_.erase(it);
  slot.account.reset();
  free_accounts_.push_back(index);
}

uint32_t SessionList::AddressLocked(std::string_view key) {
  auto [it, added] = address_index_.try_emplace(std::string(key), 0);
  if (added) {
    if (!free_addresses_.empty()) {
      it->second = free_addresses_.back();
      free_addresses_.pop_back();
    } else {
      it->second = static_cast<uint32_t>(address_slots_.size());
      address_slots_.emplace_back();
    }
    address_slots_[it->second].key = it->first;
  }
  ++address_slots_[it->second].sessions;
  return it->second;
}

void SessionList::ReleaseAddressLocked(uint32_t index) {
  AddressSlot& a = address_slots_[index];
  if (--a.sessions) return;
  address_index_.erase(a.key);
  a.key.clear();
  a.key.shrink_to_fit();
  free_addresses_.push_back(index);
}

SessionList::Pending* SessionList::FindPendingLocked(uint32_t id) {
  const size_t slot = id & ((uint32_t{1} << slot_bits_) - 1);
  if (slot >= ring_size_ || slot / kChunk >= ring_.size()) return nullptr;
  Pending& p = ring_[slot / kChunk][slot % kChunk];
  return p.id == id && id != 0 ? &p : nullptr;
}

int64_t SessionList::PendingExpiresMs(const Pending& p) const {
  return int64_t{p.touched_s} * 1000 + account_slots_[p.account].account->group.SessionTimeout * 60 * 1000;
}

bool SessionList::PendingExpired(const Pending& p, int64_t now) const { return PendingExpiresMs(p) < now; }

void SessionList::DropPendingLocked(Pending& p, bool release_address) {
  ReleaseAccountLocked(p.account);
  if (release_address) ReleaseAddressLocked(p.address);
  p.id = 0;
  --pending_count_;
}

void SessionList::EraseUsedLocked(UsedMap::iterator it) {
  Used& u = it->second;
  AddressSlot& a = address_slots_[u.address];
  all_used_.erase(u.in_all);
  a.used.erase(u.in_address);
  if (a.used.size() == limits_.per_address)
    std::erase(over_share_, u.address);
  ReleaseAddressLocked(u.address);
  used_.erase(it);
}

uint32_t SessionList::ProofLocked(const Used& u, uint32_t now_s) const {
  const uint32_t epochs = now_s / kProofEpochSeconds - u.proof_epoch;
  return std::max<uint32_t>(1, epochs >= 32 ? 0 : u.proof >> epochs);
}

SessionList::Used* SessionList::AdmitLocked(Pending& p, int64_t now, std::string& note) {
  const uint32_t now_s = CeilSeconds(now);
  if (used_.size() >= std::max<size_t>(1, limits_.total)) {
    // The victim: from the address holding most, when one holds more than
    // its share; else the least recently used of all, if idle a while.
    const AddressSlot* most = nullptr;
    uint32_t most_index = 0;
    for (uint32_t a : over_share_)
      if (!most || address_slots_[a].used.size() > most->used.size()) {
        most = &address_slots_[a];
        most_index = a;
      }
    const uint32_t victim_id = most ? most->used.back() : all_used_.back();
    auto victim = used_.find(victim_id);
    const bool over_share = most != nullptr;
    if (victim->second.expires_ms >= now) {
      if (!over_share && now_s - victim->second.last_call_s < kInUseSeconds) return nullptr;
      if ((!over_share || most_index == p.address) && p.calls <= ProofLocked(victim->second, now_s)) return nullptr;
    }
    NoteEvictionLocked(victim_id, *victim->second.user->account, address_slots_[victim->second.address].key,
                       over_share ? "its address holds more than its share of the used sessions, which are at their cap"
                                  : "the used sessions are at their cap",
                       now, note);
    EraseUsedLocked(victim);
  }
  const uint32_t id = p.id;
  auto [it, added] = used_.try_emplace(id);
  Used& u = it->second;
  u.user = std::make_shared<const SessionUser>(id, account_slots_[p.account].account);
  u.signing_key = p.signing_key;
  u.last_timestamp = p.last_timestamp;
  u.expires_ms = PendingExpiresMs(p);
  u.address = p.address;
  u.last_call_s = p.touched_s;
  u.proof = p.calls;
  u.proof_epoch = now_s / kProofEpochSeconds;
  AddressSlot& a = address_slots_[p.address];
  u.in_all = all_used_.insert(all_used_.begin(), id);
  u.in_address = a.used.insert(a.used.begin(), id);
  if (a.used.size() == limits_.per_address + 1) over_share_.push_back(p.address);
  DropPendingLocked(p, /*release_address=*/false);  // the used session keeps the address's count
  return &u;
}

void SessionList::NoteEvictionLocked(uint32_t id, const SessionAccount& account, const std::string& address,
                                     const char* why, int64_t now, std::string& note) {
  ++evicted_;
  // A flood of logons evicts at its own pace; the log gets a line a second.
  if (now - evict_logged_ms_ >= 1000 || now < evict_logged_ms_) {
    note = fmt::format("Session {} of {} from {} closed to make room: {}", id, account.user.LogonName,
                       address.empty() ? "an unknown address" : address, why);
    if (evict_unlogged_)
      note += fmt::format(" ({} more closed since the last such line)", evict_unlogged_);
    evict_logged_ms_ = now;
    evict_unlogged_ = 0;
  } else {
    ++evict_unlogged_;
  }
}

// Calls f(id, account, address, expires_ms, used) for every open session,
// under the lock, which is let go between chunks of the ring so that calls
// are not held up for the whole of it. The ring goes first: a session only
// ever moves from it to the used ones, so none is missed (one let in
// meanwhile may be seen twice).
template <class F>
void SessionList::ForEachSession(F&& f) const {
  const int64_t now = clock_();
  for (size_t c = 0;; ++c) {
    std::lock_guard lock(mu_);
    if (c >= ring_.size()) break;
    for (size_t i = 0; i < kChunk; ++i) {
      const Pending& p = ring_[c][i];
      if (p.id == 0 || PendingExpired(p, now)) continue;
      f(p.id, *account_slots_[p.account].account, address_slots_[p.address].key, PendingExpiresMs(p), p.calls > 0);
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, u] : used_)
    if (u.expires_ms >= now) f(id, *u.user->account, address_slots_[u.address].key, u.expires_ms, true);
}

void SessionList::PurgeExpiredLocked(int64_t now) {
  if (now - last_purge_ms_ < 1000 && now >= last_purge_ms_) return;
  last_purge_ms_ = now;
  // A slice of the used sessions a second, a bucket at a time from where the
  // last one ended, so that the lock is held briefly however many there are
  // (all 100,000 took 13 ms): one expired is refused when looked up anyway,
  // and at the cap the victim makes room whenever it has expired.
  expired_.clear();
  const size_t buckets = used_.bucket_count();
  for (size_t visited = 0, seen = 0; visited < buckets && seen < kUsedSweep; ++visited) {
    const size_t b = used_sweep_++ % buckets;
    for (auto it = used_.cbegin(b); it != used_.cend(b); ++it, ++seen)
      if (it->second.expires_ms < now) expired_.push_back(it->first);
  }
  for (uint32_t id : expired_) EraseUsedLocked(used_.find(id));
  // One chunk of the ring a second, so that the lock is held briefly: a
  // ring place is checked for expiry when it is looked up anyway.
  if (!ring_.empty()) {
    const size_t chunk = sweep_ % ring_.size();
    sweep_ = chunk + 1;
    for (size_t i = 0; i < kChunk; ++i)
      if (Pending& p = ring_[chunk][i]; p.id != 0 && PendingExpired(p, now)) DropPendingLocked(p);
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
  std::shared_ptr<const SessionUser> user;        // of a used session
  std::shared_ptr<const SessionAccount> account;  // of a session left in the ring
  std::string note;
  {
    std::lock_guard lock(mu_);
    PurgeExpiredLocked(now);
    auto signed_by = [&](uint32_t key, uint32_t last) {
      const int32_t minimum = static_cast<int32_t>(last - kTimestampTolerance);
      if (minimum >= 0 && *timestamp < static_cast<uint32_t>(minimum)) return false;
      return util::UrlSignature(key, signature.substr(8, 8), signed_url) == *digits;
    };
    const uint32_t now_s = CeilSeconds(now);
    if (auto it = used_.find(*id); it != used_.end()) {
      Used& u = it->second;
      if (u.expires_ms < now || !signed_by(u.signing_key, u.last_timestamp)) return nullptr;
      if (*timestamp > u.last_timestamp) u.last_timestamp = *timestamp;
      u.expires_ms = now + u.user->group.SessionTimeout * 60 * 1000;
      u.last_call_s = now_s;
      const uint32_t epochs = now_s / kProofEpochSeconds - u.proof_epoch;
      u.proof = std::min<uint32_t>((epochs >= 32 ? 0 : u.proof >> epochs) + 1, 1u << 20);
      u.proof_epoch += epochs;
      AddressSlot& a = address_slots_[u.address];
      all_used_.splice(all_used_.begin(), all_used_, u.in_all);
      a.used.splice(a.used.begin(), a.used, u.in_address);
      return u.user;
    }
    Pending* p = FindPendingLocked(*id);
    if (!p || PendingExpired(*p, now) || !signed_by(p->signing_key, p->last_timestamp)) return nullptr;
    if (*timestamp > p->last_timestamp) p->last_timestamp = *timestamp;
    p->touched_s = now_s;
    if (p->calls < 255) ++p->calls;
    if (Used* u = AdmitLocked(*p, now, note)) user = u->user;
    else account = account_slots_[p->account].account;
  }
  if (!note.empty()) spdlog::warn("{}", note);
  // One turned away is answered all the same, from its ring place.
  return user ? user : std::make_shared<const SessionUser>(*id, std::move(account));
}

bool SessionList::Logout(uint32_t id, std::string_view logon_name) {
  std::lock_guard lock(mu_);
  if (auto it = used_.find(id); it != used_.end()) {
    if (it->second.user->user.LogonName != logon_name) return false;
    EraseUsedLocked(it);
    return true;
  }
  Pending* p = FindPendingLocked(id);
  if (!p || account_slots_[p->account].account->user.LogonName != logon_name) return false;
  DropPendingLocked(*p);
  return true;
}

void SessionList::Clear() {
  std::lock_guard lock(mu_);
  ring_.clear();
  head_ = sweep_ = pending_count_ = 0;
  used_.clear();
  all_used_.clear();
  over_share_.clear();
  account_slots_.clear();
  free_accounts_.clear();
  current_account_.clear();
  accounts_.clear();
  address_slots_.clear();
  free_addresses_.clear();
  address_index_.clear();
}

std::vector<SessionList::SessionInfo> SessionList::OfAccount(std::string_view logon_name) const {
  std::vector<SessionInfo> out;
  ForEachSession([&](uint32_t id, const SessionAccount& a, const std::string& address, int64_t expires, bool used) {
    if (ascii::IEquals(a.user.LogonName, logon_name)) out.push_back({id, address, expires, used});
  });
  return out;
}

std::unordered_map<model::TID, size_t> SessionList::OpenByAccount() const {
  std::unordered_map<model::TID, size_t> out;
  ForEachSession([&](uint32_t, const SessionAccount& a, const std::string&, int64_t, bool) { ++out[a.user.ID]; });
  return out;
}

size_t SessionList::CloseAccount(std::string_view logon_name) {
  size_t closed = 0;
  // The ring first, a chunk at a time, as ForEachSession.
  for (size_t c = 0;; ++c) {
    std::lock_guard lock(mu_);
    if (c >= ring_.size()) break;
    for (size_t i = 0; i < kChunk; ++i)
      if (Pending& p = ring_[c][i];
          p.id != 0 && ascii::IEquals(account_slots_[p.account].account->user.LogonName, logon_name)) {
        DropPendingLocked(p);
        ++closed;
      }
  }
  std::lock_guard lock(mu_);
  for (auto it = used_.begin(); it != used_.end();) {
    auto next = std::next(it);
    if (ascii::IEquals(it->second.user->user.LogonName, logon_name)) {
      EraseUsedLocked(it);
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
  return used_.size() + pending_count_;
}

uint64_t SessionList::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

}  // namespace vh::session
