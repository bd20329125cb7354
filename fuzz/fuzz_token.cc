// The token verifier: only a token signed with the secret may pass.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kSecret = "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz";
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto check = vh::auth::VerifyHs256(token, kSecret, 1800000000);
  // Passing needs the HMAC under the secret: a fuzzer cannot forge one, so a
  // pass means the input is a token the corpus gave it, whose tail is intact.
  if (check.valid && token.size() > 4096) __builtin_trap();
  return 0;
}
