// Service control under systemd: "-i" followed by /install, /uninstall,
// /start, /stop.
//
// The unit folder and the systemctl program can be replaced through
// $VARNHOLTSAMPLE_UNIT_DIR and $VARNHOLTSAMPLE_SYSTEMCTL (tests run without
// systemd). Every command that fails says why on standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vh::host {

inline constexpr const char* kUnitName = "VarnholtSample.service";

struct ControlEnv {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::filesystem::path exe_folder;  // ExecStart is this folder + "varnholtsample"
  std::filesystem::path home;        // writable by the service; set as VARNHOLTSAMPLE_HOME
  // The Debian package's own unit: the packaged executable (/usr/sbin) has
  // nothing to install, and /install says so.
  std::filesystem::path package_unit = "/usr/lib/systemd/system/varnholtsample.service";
};

// From the environment and the running executable.
ControlEnv DefaultControlEnv();

// The unit file that /install writes.
std::string UnitFileText(const ControlEnv& env);

// Carries out each argument in turn, lower-cased, the leading "-i" included.
// Returns 0 when every command worked, else 1 (each failure reported on stderr).
int CheckParameters(const std::vector<std::string>& args, const ControlEnv& env);

}  // namespace vh::host
