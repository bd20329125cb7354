// The rights text reader: any text gives a value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/rights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rights = vh::session::ParseAccessRights({reinterpret_cast<const char*>(data), size});
  (void)rights.AllowsService();
  return 0;
}
