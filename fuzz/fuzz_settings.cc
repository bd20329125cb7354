// The settings reader: any file gives settings or a SettingsError naming it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/settings.h"

// Writes each input over one settings file, in a temporary directory made on the first call, and
// loads it back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vhfuzz-XXXXXX").string();
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  // The unnamed stream closes when this statement ends, so the bytes are on file before
  // LoadSettings reads them; trunc drops the tail of a longer earlier input.
  std::ofstream(home / vh::host::kSettingsFileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    auto s = vh::host::LoadSettings(home);
    // Port 0 passes, as do 65535 and a single log file.
    if (s.port < 0 || s.port > 65535 || s.log_max_files < 1) __builtin_trap();
  } catch (const vh::host::SettingsError& e) {
    if (std::string_view(e.what()).find(vh::host::kSettingsFileName) == std::string_view::npos)
      __builtin_trap();
  }
  return 0;
}
