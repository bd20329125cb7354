#include "model/records.h"

#include <sodium.h>

namespace vh::model {

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string PasswordHashHexa(std::string_view password) {
  // The salt belongs to the logon scheme: browser pages compute the same form.
  return Sha256Hex("salt" + std::string(password));
}

void AuthUser::SetPassword(std::string_view password) {
  PasswordHashHexa = model::PasswordHashHexa(password);
}

}  // namespace vh::model
