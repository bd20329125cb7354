// Argument decoding: the first byte picks a method of the Calculator's shape,
// the rest is a body and a URL parameter string split at the first zero byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "people/calculator.h"
#include "api/args.h"

using namespace vh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const api::ServiceDef service = people::DefineCalculator(nullptr);
  if (size == 0) return 0;
  const api::MethodDef& method = service.methods[data[0] % service.methods.size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t zero = rest.find('\0');
  std::string_view body = rest.substr(0, zero);
  std::string_view params = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  api::Args args;
  auto fail = api::DecodeArgs(service, method, body, params, args);
  if (!fail) {
    if (args.size() != method.args.size()) __builtin_trap();
  } else if (fail->status != 406 && fail->status != 500) {
    __builtin_trap();
  }
  return 0;
}
