/*
 * Computes the digests, hex forms and checksum with libsodium and zlib; PasswordHashHexa builds on
 * Sha256Hex.
 */
#include "util/wire_hash.h"

#include <sodium.h>
#include <zlib.h>

namespace vh::util {

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The extra byte holds the terminating NUL that sodium_bin2hex writes and the return relies on.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string UpperHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xAF gives 'A', then 'F'.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string PasswordHashHexa(std::string_view password) {
  // The salt belongs to the logon scheme: browser pages compute the same form.
  return Sha256Hex("salt" + std::string(password));
}

// Feeding a result back in continues it: "ab" then "cd" equals "abcd" at once.
uint32_t Crc32(uint32_t crc, std::string_view text) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

}  // namespace vh::util
