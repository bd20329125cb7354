// Hashes and checksums that both ends of the wire compute: the SHA-256 hex
// form, the stored password form, and the CRC-32 arithmetic of signed URLs.
//
// Contract: pure functions of their arguments, safe on any thread. They
// never fail (libsodium's SHA-256 cannot fail once sodium_init has run, and
// every caller runs it first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vh::util {

// SHA-256 of `text` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

// `n` bytes as 2n upper-case hex digits.
std::string UpperHex(const unsigned char* bytes, size_t n);

// The stored password form: SHA-256, as 64 lower-case hex digits, of the four
// ASCII characters "salt" followed by the UTF-8 password.
std::string PasswordHashHexa(std::string_view password);

// CRC-32 (zlib's) continued from `crc` over `text`.
uint32_t Crc32(uint32_t crc, std::string_view text);

// The signing key of a session: CRC-32 of the session key text ("<id>+<key>")
// continued over the account's PasswordHashHexa.
inline uint32_t SigningKey(std::string_view key_text, std::string_view password_hash) {
  return Crc32(Crc32(0, key_text), password_hash);
}

// The last 8 signature digits' value: CRC-32 from the signing key over the 8
// timestamp digits as sent, continued over the signed URL (no leading '/').
inline uint32_t UrlSignature(uint32_t signing_key, std::string_view timestamp_hex,
                             std::string_view signed_url) {
  return Crc32(Crc32(signing_key, timestamp_hex), signed_url);
}

}  // namespace vh::util
