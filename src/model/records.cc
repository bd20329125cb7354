#include "model/records.h"

#include <sodium.h>

namespace vh::model {

std::string PasswordHashHexa(std::string_view password) {
  // The salt belongs to the logon scheme: browser pages compute the same form.
  static constexpr std::string_view kSalt = "salt";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kSalt.data()),
                            kSalt.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

void AuthUser::SetPassword(std::string_view password) {
  PasswordHashHexa = model::PasswordHashHexa(password);
}

}  // namespace vh::model
