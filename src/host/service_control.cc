/*
 * Installs, removes, starts and stops a systemd unit by writing or deleting its file and running
 * systemctl as a child process. CheckParameters maps command-line arguments to these actions in
 * order and folds their results into an exit status. The actions share one ControlEnv, which
 * supplies the unit folder, the systemctl program, the executable's folder and the home folder.
 * Whether the unit counts as installed depends only on its file being in the unit folder, not on
 * what systemd has loaded.
 */
#include "host/service_control.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "host/service.h"
#include "host/settings.h"
#include "util/ascii.h"

extern char** environ;

namespace vh::host {
namespace {

// Runs `systemctl <args...>`; returns its exit status. Verbs that act on
// units get the unit name after their own arguments; daemon-reload takes none.
enum class Unit { Named, None };
// The unit name goes last: {"stop", "--no-block"} runs `systemctl stop --no-block <unit>`. Callers
// treat any nonzero result as failure, including 127 when the program cannot be spawned and 128
// when it did not exit normally.
int Systemctl(const ControlEnv& env, std::initializer_list<const char*> args,
              Unit unit = Unit::Named) {
  std::vector<std::string> argv_text{env.systemctl};
  for (const char* a : args) argv_text.emplace_back(a);
  if (unit == Unit::Named) argv_text.emplace_back(kUnitName);
  // The pointers refer into argv_text, so they are taken only once it is complete; adding a string
  // later could move the others. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::cerr << "varnholtsample: cannot run " << env.systemctl << "\n";
    return 127;
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, `status` would still be 0 and read as
  // success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool Installed(const ControlEnv& env) { return std::filesystem::exists(env.unit_dir / kUnitName); }

// Returns false so that callers can report and leave in one statement.
bool Fail(const std::string& why) {
  std::cerr << "varnholtsample: " << why << "\n";
  return false;
}

bool Install(const ControlEnv& env) {
  std::error_code ec;
  // Both conditions are needed: a copy run from another folder still installs its own unit even
  // when the package's unit exists. Nothing to do counts as success.
  if (env.exe_folder == "/usr/sbin" && std::filesystem::exists(env.package_unit, ec)) {
    std::cout << "varnholtsample: the package already installs " << env.package_unit.string()
              << "; nothing to do. Set up /var/lib/varnholtsample/varnholtsample.ini, then: systemctl "
                 "enable --now varnholtsample\n";
    return true;
  }
  const auto unit = env.unit_dir / kUnitName;
  if (Installed(env))
    return Fail(std::string(kUnitName) + " is already installed (" + unit.string() +
                "); /uninstall it first");
  {
    std::ofstream out(unit, std::ios::binary);
    out << UnitFileText(env);
    // Flushing brings out write errors such as a full disk, and also fails if the file never
    // opened. The enclosing block closes the file before systemctl reads it.
    if (!out.flush()) return Fail("cannot write " + unit.string());
  }
  // A unit file that cannot be enabled is taken away again, so that the next
  // /install can try afresh instead of finding it "already installed".
  auto undo = [&](const std::string& why) {
    std::error_code ec;
    std::filesystem::remove(unit, ec);
    return Fail(why);
  };
  if (Systemctl(env, {"daemon-reload"}, Unit::None) != 0)
    return undo("systemctl daemon-reload failed");
  // Enabling only arranges the start at boot; the service does not run until then or until /start.
  if (Systemctl(env, {"enable"}) != 0) return undo("systemctl enable failed");
  std::cout << "Installed " << unit.string() << " (enabled for automatic start)\n";
  return true;
}

bool Uninstall(const ControlEnv& env) {
  if (!Installed(env)) return Fail(std::string(kUnitName) + " is not installed");
  // Both results are ignored, so a unit already stopped or disabled can still be removed.
  // --no-block queues the stop without waiting for it, and disable runs while the unit file still
  // exists.
  Systemctl(env, {"stop", "--no-block"});
  Systemctl(env, {"disable"});
  std::error_code ec;
  std::filesystem::remove(env.unit_dir / kUnitName, ec);
  if (ec) return Fail("cannot remove " + (env.unit_dir / kUnitName).string() + ": " + ec.message());
  // The file is already gone here, so the message says so; repeating /uninstall would report "not
  // installed".
  if (Systemctl(env, {"daemon-reload"}, Unit::None) != 0)
    return Fail(std::string("removed ") + kUnitName + ", but systemctl daemon-reload failed");
  std::cout << "Uninstalled " << kUnitName << "\n";
  return true;
}

// `verb` serves only the error message; `args` is what runs. With --no-block, success means the
// job was queued, not finished.
bool Simple(const ControlEnv& env, const char* verb, std::initializer_list<const char*> args) {
  if (!Installed(env)) return Fail(std::string(kUnitName) + " is not installed");
  if (Systemctl(env, args) != 0) return Fail(std::string("systemctl ") + verb + " failed");
  return true;
}

}  // namespace

ControlEnv DefaultControlEnv() {
  ControlEnv env;
  // A variable that is set but empty counts as unset and leaves the default.
  if (const char* d = std::getenv("VARNHOLTSAMPLE_UNIT_DIR"); d && *d) env.unit_dir = d;
  if (const char* s = std::getenv("VARNHOLTSAMPLE_SYSTEMCTL"); s && *s) env.systemctl = s;
  env.exe_folder = ExecutableFolder();
  env.home = HomeFolder();
  return env;
}

// The home folder appears twice and must agree: the environment variable tells the server where it
// is, and ReadWritePaths reopens it for writing under ProtectSystem=strict, which makes the rest
// of the system read-only. CAP_NET_BIND_SERVICE permits ports below 1024 without root.
std::string UnitFileText(const ControlEnv& env) {
  const std::string exe = (env.exe_folder / kProgramName).string();
  const std::string home = env.home.string();
  return std::string("[Unit]\n") + "Description=" + kDisplayName + "\n" +
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exe + "\n" +
         "ExecReload=/bin/kill -HUP $MAINPID\n" +
         "Environment=VARNHOLTSAMPLE_HOME=" + home + "\n" +
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "# Descriptors for the connection cap, which is derived from this limit.\n"
         "LimitNOFILE=65536\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "ReadWritePaths=" + home + "\n" +
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Every argument is handled even after a failure, since `&=` does not short-circuit, and one
// failure makes the result 1. Order matters: `/uninstall /install` replaces the unit, while the
// reverse leaves none. Matching ignores case, and an unknown argument does not change the result.
int CheckParameters(const std::vector<std::string>& args, const ControlEnv& env) {
  bool ok = true;
  for (const std::string& arg : args) {
    const std::string a = ascii::ToLower(arg);
    if (a == "/install") ok &= Install(env);
    else if (a == "/uninstall") ok &= Uninstall(env);
    else if (a == "/stop") ok &= Simple(env, "stop", {"stop", "--no-block"});
    else if (a == "/start") ok &= Simple(env, "start", {"start"});
    else if (a != "-i" && Installed(env)) Systemctl(env, {"is-active"});  // reads the state only
  }
  return ok ? 0 : 1;
}

}  // namespace vh::host
