/*
 * Makes nonces, turns a valid password digest into a session, and checks the CRC-32 signature of
 * later requests. Logon accepts a digest built on a recent nonce and stores an entry with its
 * signing key; Check finds that entry by the id inside the signature, verifies the request and
 * renews the expiry. The session table is guarded by one mutex, while nonces are computed from a
 * random secret and the clock, so none is stored.
 */
#include "protocol/sessions.h"

#include <sodium.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "model/ascii.h"

namespace vh::protocol {
namespace {

constexpr int64_t kNoncePeriodSeconds = 300;
constexpr uint32_t kTimestampTolerance = 20;

std::string UpperHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

// Eight hex digits, either case, most significant first.
std::optional<uint32_t> ParseHex8(std::string_view s) {
  // Text past the eighth character is ignored, which lets Check parse from the middle of a
  // signature.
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

// Continues from `crc`, so chained calls give the CRC of the joined strings without building them.
uint32_t Crc(uint32_t crc, std::string_view s) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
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

SessionList::SessionList(std::string root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)) {
  randombytes_buf(secret_, sizeof secret_);
}

std::string SessionList::Nonce(int period_offset) const {
  // Time is cut into 300-second periods: at 299 s the period is 0, at 301 s it is 1, and offset -1
  // then gives 0 again.
  const int64_t period = clock_() / 1000 / kNoncePeriodSeconds + period_offset;
  unsigned char input[sizeof secret_ + 8];
  std::memcpy(input, secret_, sizeof secret_);
  // The period goes in lowest byte first, so the hashed bytes do not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) input[sizeof secret_ + i] = static_cast<unsigned char>(period >> (8 * i));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, input, sizeof input);
  return UpperHex(digest, sizeof digest);
}

uint32_t SessionList::SigningKey(std::string_view key_text, std::string_view password_hash) {
  return Crc(Crc(0, key_text), password_hash);
}

uint32_t SessionList::Signature(uint32_t signing_key, std::string_view timestamp_hex,
                                std::string_view signed_url) {
  return Crc(Crc(signing_key, timestamp_hex), signed_url);
}

std::optional<SessionList::LogonResult> SessionList::Logon(const model::AuthUser& user,
                                                           const model::AuthGroup& group,
                                                           std::string_view client_nonce,
                                                           std::string_view password) {
  if (!IsHex64(password)) return std::nullopt;
  const std::string given = ascii::ToLower(password);
  bool ok = false;
  // The previous period counts too, so a nonce fetched just before a boundary still works after
  // it. A nonce therefore lasts between five and ten minutes.
  for (int offset : {0, -1}) {
    std::string expected = Sha256Hex(root_ + Nonce(offset) + std::string(client_nonce) +
                                     user.LogonName + user.PasswordHashHexa);
    // Both sides are 64 bytes; compare without an early exit.
    ok |= sodium_memcmp(expected.data(), given.data(), 64) == 0;
  }
  if (!ok) return std::nullopt;

  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  const std::string key_hex = UpperHex(key, sizeof key);
  sodium_memzero(key, sizeof key);

  auto session = std::make_shared<SessionUser>();
  session->user = user;
  session->group = group;
  session->rights = ParseAccessRights(group.AccessRights);

  const int64_t now = clock_();
  Entry e;
  e.timeout_ms = group.SessionTimeout * 60 * 1000;
  e.expires_ms = now + e.timeout_ms;

  LogonResult result;
  // Taken only now, so the hashing above holds up no other request. The search for a free id and
  // the insert must share this one lock, or two logons could pick the same id.
  std::lock_guard lock(mu_);
  uint32_t id;
  do {
    id = randombytes_random();
  } while (id <= 1 || sessions_.count(id));
  session->session_id = id;
  result.key_text = std::to_string(id) + "+" + key_hex;
  // The client can compute the same key from key_text and its password hash, so the signing key
  // itself is not part of the result.
  e.signing_key = SigningKey(result.key_text, user.PasswordHashHexa);
  e.user = session;
  sessions_.emplace(id, std::move(e));
  result.session = std::move(session);
  return result;
}

void SessionList::PurgeExpiredLocked(int64_t now) {
  // Purges at most once a second, since it walks the whole table. A clock that went backwards
  // purges at once instead of waiting to catch up.
  if (now - last_purge_ms_ < 1000 && now >= last_purge_ms_) return;
  last_purge_ms_ = now;
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expires_ms < now; });
}

std::shared_ptr<const SessionUser> SessionList::Check(std::string_view signed_url,
                                                      std::string_view signature) {
  // The layout is id, timestamp, CRC, eight digits each. Each substr runs only after the parse
  // before it succeeded, which proves the text is long enough; otherwise substr would throw.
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
  // Still needed after the purge, which may have been skipped within the last second.
  if (e.expires_ms < now) return nullptr;
  // Requests may arrive slightly out of order: after timestamp 100, 80 passes and 79 is refused.
  // After 5 the difference wraps to -15 as a signed number, and no lower bound applies.
  const int32_t minimum = static_cast<int32_t>(e.last_timestamp - kTimestampTolerance);
  if (minimum >= 0 && *timestamp < static_cast<uint32_t>(minimum)) return nullptr;
  if (Signature(e.signing_key, signature.substr(8, 8), signed_url) != *digits) return nullptr;
  // Timestamp and expiry move only once the signature matches, so a badly signed request can
  // neither block later ones nor keep a session alive.
  if (*timestamp > e.last_timestamp) e.last_timestamp = *timestamp;
  e.expires_ms = now + e.timeout_ms;
  return e.user;
}

bool SessionList::Logout(uint32_t id, std::string_view logon_name) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // The name must match the stored one exactly, letter case included. Requests already holding the
  // session's pointer keep it after the erase.
  if (it == sessions_.end() || it->second.user->user.LogonName != logon_name) return false;
  sessions_.erase(it);
  return true;
}

void SessionList::Clear() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

size_t SessionList::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace vh::protocol
