// Program entry: chooses the run mode from the first argument.
//
//   (none)        service mode under systemd; started by hand it ends at once
//   -c, /c        console mode (any letter case): serve until Enter or a signal
//   -i <cmds>     service control: /install /uninstall /start /stop
//   -h, --help    usage
//   --version     the version and build
//   --check [F]   checks a settings file (the home folder's by default)
//   --check-backup F, --restore F   checks a backup; puts it in place
//   anything else a usage error (exit 2), naming the nearest option
//
// Exit status: 0 done, 1 a failure (said on standard error), 2 a usage error.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <system_error>
#include <vector>

#include "host/file_owner.h"
#include "host/logging.h"
#include "host/restore.h"
#include "host/service.h"
#include "host/service_control.h"
#include "host/settings.h"
#include "util/ascii.h"

namespace {

using vh::host::SQLite3HttpService;

// The home folder as --help tells it: the package's executable has its own.
std::string HomeText() {
#ifdef VARNHOLT_BUILTIN_HOME
  return "Home folder: $VARNHOLTSAMPLE_HOME, else " VARNHOLT_BUILTIN_HOME ". It holds\n";
#else
  return "Home folder: $VARNHOLTSAMPLE_HOME, else the executable's folder. It holds\n";
#endif
}

constexpr const char* kUsageHead =
    "Usage: varnholtsample [-c | -i COMMAND... | --check [FILE] | --check-backup FILE |\n"
    "                       --restore FILE | --version | -h]\n"
    "\n"
    "  (no argument)  run as a systemd service (Type=notify): the package's\n"
    "                 varnholtsample.service, or the VarnholtSample.service that\n"
    "                 -i /install writes; started by hand it ends at once\n"
    "  -c, /c         console mode: serve until Enter, Ctrl+C or SIGTERM; a start\n"
    "                 that fails ends it with the error\n"
    "  -i COMMAND...  service control of a build outside the package, in order:\n"
    "                   /install    write VarnholtSample.service and enable it\n"
    "                   /uninstall  stop, disable and remove it\n"
    "                   /start      start the service\n"
    "                   /stop       ask the service to stop\n"
    "  --check [FILE] check a settings file (default: the home folder's) as the\n"
    "                 service's start would, the demo secrets included, and exit:\n"
    "                 0 when all is right, else 1 with one line per fault\n"
    "  --check-backup FILE  check a backup (integrity and tables) without changing it\n"
    "  --restore FILE put the backup FILE in place of the home folder's database:\n"
    "                 refused while a server runs there; the copy is checked first,\n"
    "                 and the replaced database is kept beside it with its log as\n"
    "                 varnholtsample.db3.replaced-<time>\n"
    "  --version      the version and compiler\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 done, 1 a failure (said on standard error), 2 a usage error.\n"
    "\n";

constexpr const char* kUsageTail =
    "varnholtsample.ini, the database varnholtsample.db3, the event log (one file\n"
    "per run, \"... failed.log\" for a run whose start failed; those are removed\n"
    "first) and, apart, the access log (varnholtsample-access YYYYMMDD HHMMSS.log).\n"
    "Run as root in a home folder that belongs to another user (the service's),\n"
    "every command acts on its files as that user, so what it makes is the\n"
    "service's.\n"
    "\n"
    "varnholtsample.ini:\n"
    "  [server]     publickey, privatekey (hex; generated when empty), domain (required)\n"
    "  [settings]   TokenSecret, InitialPassword (required), port (default 80), workdir,\n"
    "               bind (default ::, every address, IPv4 and IPv6),\n"
    "               max_connections (default: from the descriptor limit, at most 16384),\n"
    "               max_connections_per_address (default 1024),\n"
    "               body_budget (default 64M), max_sessions (default 100000),\n"
    "               max_sessions_per_address (default 2000), max_new_sessions\n"
    "               (default 3000000), trusted_proxy (IPs or networks),\n"
    "               log_max_size (default 16M), log_max_files (default 8): the event\n"
    "               log; access_log_max_size (default 16M), access_log_max_files\n"
    "               (default 8): the access log,\n"
    "               logon_failures_per_address (default 1000), logon_failures_per_name\n"
    "               (default 10), logon_failures_per_account (default 30),\n"
    "               submitpass_failures_per_user (default 5),\n"
    "               submitpass_failures_per_account (default 20),\n"
    "               guessing_window_seconds (default 600); a limit of 0 is off,\n"
    "               max_database_size (default 1G), writes_per_second_per_address\n"
    "               (default 50; 0 is off), max_call_body (default 64K),\n"
    "               people_ready_max (default 16M: larger ListPeople answers are\n"
    "               streamed), people_streams (default 8), stream_stall_seconds\n"
    "               (default 10), stop_drain_seconds (default 10), admin_port (off when empty, 0 any free port:\n"
    "               GET /live, /ready, /metrics, POST /backup, /accounts), admin_bind\n"
    "               (default 127.0.0.1), admin_token_file (its bearer token; needed\n"
    "               off loopback), backups_kept (default 7), backups_dir (default\n"
    "               <home>/backups; another disk keeps them safe, and purging the\n"
    "               package leaves them), min_password_length (default 12: of a\n"
    "               password set on the admin listener)\n"
    "  [ldap]       uri, bind (default {user}@{domain}), timeout (seconds), starttls,\n"
    "               ca_file (CAs that sign the LDAP server's certificate; default: the\n"
    "               system's trust store)\n"
    "  [tls]        port (HTTPS; off when empty), certificate and key (PEM files,\n"
    "               relative to the home folder; the key not readable by others)\n"
    "  [directory]  url: mysql://user:password@host:port/ or sqlite:<file>\n"
    "  [web]        port (off when empty), root: a folder served on that port (the\n"
    "               sample page), relative to the home folder; bind (default: as\n"
    "               [settings] bind)\n"
    "\n"
    "Under systemd: SIGTERM stops, SIGUSR1 pauses (closes the port), SIGUSR2 continues.\n"
    "SIGHUP (also in console mode) loads the [tls] certificate and key again.\n";

int UsageError(const std::string& what) {
  std::cerr << "varnholtsample: " << what << "\nTry varnholtsample --help.\n";
  return 2;
}

// Run as root in the service's folder: act on files as its owner, and say so
// once the log is open.
std::optional<std::string> ActAsOwnerOrExit(const std::filesystem::path& folder) {
  try {
    return vh::host::ActAsOwnerOf(folder);
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample: " << e.what() << "\n";
    std::exit(1);
  }
}

// Signals are taken through a signalfd; they must be blocked before any
// thread starts so that every thread inherits the mask.
int BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  return fd;
}

vh::host::Settings LoadOrExit() {
  try {
    const auto home = vh::host::HomeFolder();
    ActAsOwnerOrExit(home);
    return vh::host::LoadSettings(home);
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample: " << e.what() << "\n";
    std::exit(1);
  }
}

// --check: reads the settings as the service's start would, and says every
// fault, the published demo secrets included (the service refuses them).
int CheckSettings(const std::string& file) {
  const std::filesystem::path path = std::filesystem::absolute(
      file.empty() ? vh::host::HomeFolder() / vh::host::kSettingsFileName : std::filesystem::path(file));
  // Read as the server of that folder would read it.
  ActAsOwnerOrExit(path.parent_path());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::cerr << path.string() << ": no such file\n";
    return 1;
  }
  std::vector<std::string> faults;
  try {
    const vh::host::Settings settings = vh::host::LoadSettingsFile(path, faults);
    for (auto more : {vh::host::StartFaults(settings), vh::host::DemoSecrets(settings)})
      faults.insert(faults.end(), more.begin(), more.end());
  } catch (const std::exception& e) {
    faults.push_back(e.what());
  }
  if (faults.empty()) {
    std::cout << path.string() << ": ok\n";
    return 0;
  }
  for (const auto& f : faults) std::cerr << f << "\n";
  std::cerr << path.string() << ": " << faults.size() << (faults.size() == 1 ? " fault\n" : " faults\n");
  return 1;
}

// --check-backup and --restore.
int BackupCommand(bool restore, const std::filesystem::path& backup) {
  auto holds = [](const vh::host::BackupSummary& s) {
    return std::to_string(s.accounts) + " accounts, " + std::to_string(s.people) + " people";
  };
  try {
    // Opened first: root may restore a copy that only root can read.
    const vh::host::BackupFile file(backup);
    if (!restore) {
      const std::string summary = holds(vh::host::CheckBackup(file));
      std::cout << backup.string() << ": ok, " << summary << "\n";
      return 0;
    }
    const auto home = vh::host::HomeFolder();
    ActAsOwnerOrExit(home);
    const auto r = vh::host::Restore(home, file);
    std::cout << "Restored " << backup.string() << " (" << holds(r.holds) << ") as "
              << (home / vh::host::kDatabaseFileName).string() << "\n";
    if (!r.replaced.empty()) std::cout << "The replaced database is kept as " << r.replaced.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample: " << e.what() << "\n";
    return 1;
  }
}

// The home folder's lock, held while this process serves: a restore waits
// for no server.
std::unique_ptr<vh::host::HomeLock> LockOrExit(const vh::host::Settings& settings) {
  try {
    return std::make_unique<vh::host::HomeLock>(settings.home, vh::host::HomeLock::Kind::Server);
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample: " << e.what() << "\n";
    std::exit(1);
  }
}

vh::host::LogLimits LogLimitsOf(const vh::host::Settings& s) {
  return {s.log_max_size, static_cast<size_t>(s.log_max_files)};
}
vh::host::LogLimits AccessLogLimitsOf(const vh::host::Settings& s) {
  return {s.access_log_max_size, static_cast<size_t>(s.access_log_max_files)};
}

// Says in the log when this run acts on files as the home folder's owner.
void ActingNote(const vh::host::Settings& settings) {
  if (::geteuid() != 0) return;
  const int uid = ::setfsuid(static_cast<uid_t>(-1));  // answers the current one, changes nothing
  if (uid != 0)
    spdlog::info("Run as root: files in {} are made as their owner (uid {})", settings.home.string(), uid);
}

// Where a newcomer goes next: the API, the page and the account to try.
void ShowAddresses(const vh::host::ServerParts& parts, const vh::host::Settings& settings) {
  const std::string api = "http://127.0.0.1:" + std::to_string(parts.http->port()) + "/";
  spdlog::info("API: {}root/ (varnholtsample-call Calculator.help)", api);
  if (parts.pages) {
    spdlog::info("Page: http://127.0.0.1:{}/?server={}", parts.pages->port(), api);
    spdlog::info("Demo account: REVeduro, with the InitialPassword of {}", settings.ini_path.string());
  }
}

// Console mode, once started: shows where the server answers, then serves
// until Enter on standard input, or SIGINT / SIGTERM. The end of input (no
// terminal) does not end the wait; a signal does.
void ServeUntilEnter(SQLite3HttpService& service, const vh::host::Settings& settings, int sfd) {
  ShowAddresses(service.parts(), settings);
  if (isatty(STDOUT_FILENO)) std::cout << "\x1b[0m";
  std::cout << "\nBackground server is running.\n\nPress [Enter] to close the server.\n\n"
            << std::flush;
  pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  nfds_t n = 2;
  for (bool done = false; !done;) {
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo == SIGHUP) {
        spdlog::info("Reload requested by SIGHUP");
        service.Reload();
        continue;
      }
      break;
    }
    if (n == 2 && fds[1].revents) {
      char buf[256];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0 && std::memchr(buf, '\n', static_cast<size_t>(got))) done = true;
      if (got == 0 || (got < 0 && errno != EINTR)) n = 1;  // no more input: wait for a signal
    }
  }
}

// Console mode: a start that fails ends it with the error.
int ConsoleMode() {
  const int sfd = BlockSignals({SIGINT, SIGTERM, SIGHUP});
  vh::host::Settings settings = LoadOrExit();
  const auto lock = LockOrExit(settings);
  vh::host::InitLogging(settings.home, vh::host::LogMode::Console, LogLimitsOf(settings),
                        AccessLogLimitsOf(settings));
  ActingNote(settings);
  int code = 0;
  {
    SQLite3HttpService service(settings);
    const vh::host::AssemblyResult started = service.DoStart();
    if (started.ok) {
      ServeUntilEnter(service, settings, sfd);
    } else {
      // Nothing serves: no "running" text and no wait for Enter.
      vh::host::MarkRunFailed();
      std::cerr << "varnholtsample: the server did not start: step " << started.step << " (" << started.what
                << "): " << started.message << "\n";
      code = 1;
    }
  }  // the service object's end stops the server and logs the stop line
  vh::host::ShutdownLogging();
  return code;
}

// Service mode: under systemd ($NOTIFY_SOCKET) serve until SIGTERM; started
// by hand there is no service manager, and the process ends at once.
int ServiceMode() {
  if (!std::getenv("NOTIFY_SOCKET")) return 0;
  const int sfd = BlockSignals({SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP});
  vh::host::Settings settings = LoadOrExit();
  // A service on the network never runs with a published password.
  if (auto demo = vh::host::DemoSecret(settings)) {
    std::cerr << "<3>varnholtsample: " << *demo << "\n";
    sd_notify(0, ("STATUS=" + *demo).c_str());
    return 1;
  }
  const auto lock = LockOrExit(settings);
  vh::host::InitLogging(settings.home, vh::host::LogMode::Service, LogLimitsOf(settings),
                        AccessLogLimitsOf(settings));
  ActingNote(settings);
  int code = 0;
  {
    vh::host::AssemblyOptions options;
    options.echo_everything = false;  // the journal gets info and above
    options.listeners_required = true;
    SQLite3HttpService service(settings, options);
    if (!service.DoStart().ok) {
      sd_notify(0, "STATUS=start failed, see the log");
      vh::host::MarkRunFailed();
      code = 1;
    } else {
      sd_notify(0, "READY=1");
      for (;;) {
        signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != sizeof si) {
          if (errno == EINTR) continue;
          break;
        }
        if (si.ssi_signo == SIGUSR1) {
          spdlog::info("Pause requested");
          service.DoStop();
          sd_notify(0, "STATUS=paused");
        } else if (si.ssi_signo == SIGHUP) {
          sd_notify(0, "RELOADING=1");
          spdlog::info("Reload requested by SIGHUP");
          service.Reload();
          sd_notify(0, "READY=1");
        } else if (si.ssi_signo == SIGUSR2) {
          spdlog::info("Continue requested");
          sd_notify(0, service.DoStart().ok ? "STATUS=running" : "STATUS=continue failed");
        } else {
          sd_notify(0, "STOPPING=1");
          spdlog::info("Stop requested by signal {}", strsignal(static_cast<int>(si.ssi_signo)));
          break;
        }
      }
      service.DoStop();
    }
  }
  vh::host::ShutdownLogging();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Request bodies and answers of a few MiB are allocated with mmap and given
  // back to the system when freed. glibc would otherwise raise this threshold
  // after the first such free and keep the memory in its arenas, one per
  // worker thread, so that resident memory stayed at its peak.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#ifdef VARNHOLT_BUILTIN_HOME
  vh::host::SetBuiltInHome(VARNHOLT_BUILTIN_HOME);
#endif
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return ServiceMode();
    const std::string& first = args[0];
    if (vh::ascii::IEquals(first, "-c") || vh::ascii::IEquals(first, "/c")) return ConsoleMode();
    if (first == "-h" || first == "--help") {
      std::cout << kUsageHead << HomeText() << kUsageTail;
      return 0;
    }
    if (first == "--version") {
      std::cout << "varnholtsample " VARNHOLT_VERSION " (" __VERSION__ ")\n";
      return 0;
    }
    if (first == "--check") {
      if (args.size() > 2) return UsageError("--check takes at most one file, the settings");
      return CheckSettings(args.size() > 1 ? args[1] : std::string());
    }
    if (first == "--check-backup" || first == "--restore") {
      if (args.size() != 2) return UsageError(first + " takes one file, the backup");
      return BackupCommand(first == "--restore", args[1]);
    }
    if (first == "-i") return vh::host::CheckParameters(args, vh::host::DefaultControlEnv());
    // Anything else is a mistake, said as one: nothing is started.
    static const std::vector<std::string> kOptions = {"-c", "-i", "-h", "--help", "--version", "--check",
                                                      "--check-backup", "--restore"};
    std::string what = "unknown option " + first;
    if (auto near = vh::host::Nearest(first, kOptions)) what += "; did you mean " + *near + "?";
    else if (vh::ascii::IStartsWith(first, "/")) what += "; service commands follow -i (-i " + first + ")";
    return UsageError(what);
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample: " << e.what() << "\n";
    return 1;
  }
}
