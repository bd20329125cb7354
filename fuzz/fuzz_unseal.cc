// unseal: any text opens or raises KeyError, and never allocates by its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/keys.h"

using namespace vh::auth;

// Tries each input as sealed text against one key pair, built on the first call and kept; a
// KeyError is a normal outcome, while another exception type escapes and stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerKeys keys = [] {
    ServerKeys k;
    unsigned char seed[32];
    // The fixed seed 0, 1, ... 31 gives the same key pair in every run, so a saved input replays
    // alike.
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i);
    if (sodium_init() < 0) __builtin_trap();
    crypto_box_seed_keypair(k.server_pk_bytes.data(), k.server_sk_bytes.data(), seed);
    return k;
  }();
  try {
    std::string text = unseal(keys, {reinterpret_cast<const char*>(data), size});
    if (text.size() > kMaxSealedText) __builtin_trap();
  } catch (const KeyError&) {
  }
  return 0;
}
