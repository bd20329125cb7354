#include "session/guessing.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>
#include <stdexcept>
#include <string>

#include "util/address.h"
#include "util/ascii.h"
#include "util/lru_table.h"

namespace vh::session {
using util::Touch;

KeyedHash::KeyedHash() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  crypto_shorthash_keygen(key_.data());
}

uint64_t KeyedHash::operator()(std::string_view key) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   key_.data());
  uint64_t h;
  static_assert(sizeof h == sizeof out);
  std::memcpy(&h, out, sizeof h);
  return h;
}

void FailureWindow::Roll(Counts& c, int64_t now_ms) const {
  const int64_t start = now_ms - ((now_ms % window_ms_) + window_ms_) % window_ms_;
  if (start == c.window_start) return;
  c.previous = start - c.window_start == window_ms_ ? c.current : 0;
  c.current = 0;
  c.window_start = start;
}

double FailureWindow::Estimate(const Counts& c, int64_t now_ms) const {
  const double into = static_cast<double>(now_ms - c.window_start) / window_ms_;
  return c.current + c.previous * (1.0 - into);
}

int64_t FailureWindow::RetryAfter(std::string_view key, int64_t now_ms) {
  if (!limit_) return 0;
  const uint64_t h = hash_(key);
  std::lock_guard lock(mu_);
  auto it = counts_.find(h);
  if (it == counts_.end()) return 0;
  Counts& c = it->second;
  Roll(c, now_ms);
  const double limit = static_cast<double>(limit_);
  if (Estimate(c, now_ms) < limit) return 0;
  // When the estimate falls below the limit. Within this window only the
  // last window's share shrinks; when this window alone holds the limit, the
  // wait runs into the next one, where this window's count is the share.
  int64_t until;
  if (c.current < limit) {
    const double into = 1.0 - (limit - c.current) / c.previous;
    until = c.window_start + static_cast<int64_t>(std::ceil(into * window_ms_));
  } else {
    const double into = 1.0 - limit / c.current;
    until = c.window_start + window_ms_ + static_cast<int64_t>(std::ceil(into * window_ms_)) + 1;
  }
  const int64_t wait_ms = until - now_ms;
  return std::max<int64_t>(1, (wait_ms + 999) / 1000);
}

void FailureWindow::Fail(std::string_view key, int64_t now_ms) {
  if (!limit_) return;
  const uint64_t h = hash_(key);
  std::lock_guard lock(mu_);
  auto [c, added] = Touch(counts_, order_, h, max_keys_);
  if (added) c.window_start = now_ms - ((now_ms % window_ms_) + window_ms_) % window_ms_;
  Roll(c, now_ms);
  c.current += 1;
}

size_t FailureWindow::Keys() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

void FamiliarAddresses::Add(std::string_view account, std::string_view address) {
  const uint64_t a = hash_(account), addr = hash_(address);
  std::lock_guard lock(mu_);
  Entry& e = Touch(accounts_, order_, a, max_accounts_).first;
  const size_t filled = std::min(e.count, kPerAccount);
  if (std::find(e.addresses.begin(), e.addresses.begin() + filled, addr) !=
      e.addresses.begin() + filled)
    return;
  e.addresses[e.count % kPerAccount] = addr;
  ++e.count;
}

bool FamiliarAddresses::Has(std::string_view account, std::string_view address) const {
  const uint64_t a = hash_(account), addr = hash_(address);
  std::lock_guard lock(mu_);
  auto it = accounts_.find(a);
  if (it == accounts_.end()) return false;
  const Entry& e = it->second;
  const size_t filled = std::min(e.count, kPerAccount);
  return std::find(e.addresses.begin(), e.addresses.begin() + filled, addr) !=
         e.addresses.begin() + filled;
}

DeviceTokens::Key DeviceTokens::DeriveKey(std::span<const unsigned char> secret) {
  static_assert(sizeof(Key) >= crypto_kdf_BYTES_MIN && sizeof(Key) <= crypto_kdf_BYTES_MAX);
  if (secret.size() != crypto_kdf_KEYBYTES)
    throw std::invalid_argument("a device token key needs a secret of " +
                                std::to_string(crypto_kdf_KEYBYTES) + " bytes");
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  Key key;
  // Context: eight bytes naming what the subkey is for.
  crypto_kdf_derive_from_key(key.data(), key.size(), 1, "devtoken", secret.data());
  return key;
}

DeviceTokens::DeviceTokens(const Key& key) : key_(key) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  if (sodium_is_zero(key_.data(), key_.size())) crypto_auth_keygen(key_.data());
}

DeviceTokens::~DeviceTokens() { sodium_memzero(key_.data(), key_.size()); }

namespace {
constexpr size_t kIdChars = 32;

// What the MAC covers: the identity's digits, a line break, the name.
std::string Signed(std::string_view id, std::string_view name) {
  std::string s(id);
  s += '\n';
  s += ascii::ToLower(name);
  return s;
}
}  // namespace

std::string DeviceTokens::Issue(std::string_view name) const {
  unsigned char id[kIdChars / 2];
  randombytes_buf(id, sizeof id);
  std::string token(kTokenChars + 1, '\0');
  sodium_bin2hex(token.data(), kIdChars + 1, id, sizeof id);
  const std::string msg = Signed(std::string_view(token.data(), kIdChars), name);
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key_.data());
  sodium_bin2hex(token.data() + kIdChars, kTokenChars - kIdChars + 1, mac, sizeof mac);
  token.resize(kTokenChars);
  return token;
}

std::string DeviceTokens::Verify(std::string_view token, std::string_view name) const {
  if (token.size() != kTokenChars) return {};
  const std::string_view id = token.substr(0, kIdChars);
  // Lower-case digits only: one token has one spelling, and so one count.
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  unsigned char mac[crypto_auth_BYTES];
  size_t got = 0;
  if (sodium_hex2bin(mac, sizeof mac, token.data() + kIdChars, token.size() - kIdChars, nullptr,
                     &got, nullptr) != 0 ||
      got != sizeof mac)
    return {};
  const std::string msg = Signed(id, name);
  if (crypto_auth_verify(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         key_.data()) != 0)
    return {};
  return std::string(id);
}

PasswordGuard::PasswordGuard(GuessRules rules)
    : rules_(std::move(rules)),
      by_address_(rules_.per_address, rules_.window_seconds * 1000),
      by_name_(rules_.per_name, rules_.window_seconds * 1000),
      by_account_(rules_.per_account, rules_.window_seconds * 1000),
      // A token's own few failures, the same number a name has per address.
      by_device_(rules_.per_name, rules_.window_seconds * 1000),
      // All tokens of an account together, as many as the account's limit:
      // the table above forgets, and anyone can fill it with tokens of an
      // account of his own.
      by_device_account_(rules_.per_account, rules_.window_seconds * 1000),
      devices_(rules_.device_key) {}

std::string PasswordGuard::TrustedDevice(std::string_view token, std::string_view name,
                                         int64_t now_ms) {
  // Without a limit of its own a token would be a way around every other.
  if (token.empty() || !by_device_.enabled()) return {};
  std::string id = devices_.Verify(token, name);
  if (id.empty() || by_device_.RetryAfter(id, now_ms) ||
      by_device_account_.RetryAfter(ascii::ToLower(name), now_ms))
    return {};
  return id;
}

std::string PasswordGuard::DeviceToken(std::string_view token, std::string_view name,
                                       int64_t now_ms) {
  if (!TrustedDevice(token, name, now_ms).empty()) return std::string(token);
  return devices_.Issue(name);
}

bool PasswordGuard::Exempt(std::string_view name) const {
  return !rules_.exempt.empty() && ascii::IEquals(name, rules_.exempt);
}

int64_t PasswordGuard::RetryAfter(std::string_view client, std::string_view name,
                                  int64_t now_ms, std::string_view device) {
  if (Exempt(name)) return 0;
  // TrustedDevice has just found the token below its own limit.
  if (!device.empty()) return by_device_.RetryAfter(device, now_ms);
  const std::string address = util::AddressKey(client);
  const std::string account = ascii::ToLower(name);
  const std::string pair = std::string(address) + '\n' + account;
  int64_t wait = by_name_.RetryAfter(pair, now_ms);
  // An address the account signed in from before is its owner's place: what
  // others do from that address, or at the account from elsewhere, does not
  // lock it out.
  const int64_t elsewhere =
      std::max(by_address_.RetryAfter(address, now_ms), by_account_.RetryAfter(account, now_ms));
  if (elsewhere && !familiar_.Has(account, address)) wait = std::max(wait, elsewhere);
  return wait;
}

void PasswordGuard::Failed(std::string_view client, std::string_view name, int64_t now_ms,
                           std::string_view device) {
  if (Exempt(name)) return;
  if (!device.empty()) {
    by_device_.Fail(device, now_ms);
    by_device_account_.Fail(ascii::ToLower(name), now_ms);
    return;
  }
  const std::string address = util::AddressKey(client);
  by_address_.Fail(address, now_ms);
  const std::string account = ascii::ToLower(name);
  by_name_.Fail(std::string(address) + '\n' + account, now_ms);
  by_account_.Fail(account, now_ms);
}

void PasswordGuard::Succeeded(std::string_view client, std::string_view name) {
  if (Exempt(name)) return;
  familiar_.Add(ascii::ToLower(name), util::AddressKey(client));
}

}  // namespace vh::session
