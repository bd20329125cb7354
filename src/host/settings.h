// The settings file `varnholtsample.ini` in the home folder.
//
// The home folder is $VARNHOLTSAMPLE_HOME when set, else the folder built in
// (the package's /var/lib/varnholtsample), else the executable's folder. A
// missing file or key gives the default below; a value that cannot be read
// (a port that is not a number) is a fault naming the file, the section and
// the key, and so is a section or key the server does not read (a typo would
// leave the default in force), with the file's line number and the nearest
// known name. One reading finds every fault of a file, one line each; the
// loaders throw SettingsError with all of them. Loading is done once per
// start; the result is a plain value, safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vh::host {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kSettingsFileName = "varnholtsample.ini";
inline constexpr const char* kDatabaseFileName = "varnholtsample.db3";
inline constexpr const char* kProgramName = "varnholtsample";

struct Settings {
  std::filesystem::path home;      // folder of the settings file, database and log
  std::filesystem::path ini_path;  // home / varnholtsample.ini

  // [server]: the key pair and the domain for password checks.
  std::string public_key;
  std::string private_key;
  std::string domain;

  // [settings]
  std::string token_secret;      // TokenSecret: HS256 key of the "davudev" cookie
  std::string initial_password;  // InitialPassword: of accounts created at start
  int port = 80;
  std::string workdir;  // the current directory is changed here at start, when set

  // [settings]: the address the main and HTTPS ports listen on; "::" is every
  // address, IPv4 and IPv6.
  std::string bind = "::";

  // [settings]: what one client may make the server hold.
  int max_connections = 0;                    // open connections; 0: from the descriptor limit
  int max_connections_per_address = 1024;     // from one client address (trusted proxies: no limit)
  uint64_t body_budget = 64ull << 20;         // bytes of request bodies held at once
  int max_sessions = 100000;                  // sessions that have made a call
  int max_sessions_per_address = 2000;        // an address's share of them when they are at their cap
  int max_new_sessions = 3000000;          // sessions not yet called with (or not yet admitted), 24 bytes each
  std::string trusted_proxy;                  // proxies (addresses, networks) whose X-Forwarded-For is believed
  uint64_t log_max_size = 16ull << 20;        // an event log file is closed and a new one begun past this
  int log_max_files = 8;                      // event log files kept in the home folder, newest first
  uint64_t access_log_max_size = 16ull << 20;  // the same for the access log, apart: requests
  int access_log_max_files = 8;                // never roll the event log's files over
  int stop_drain_seconds = 10;                // at stop: how long requests in flight may take

  // [settings]: the admin listener (/live, /ready, /backup); off without a port.
  int admin_port = -1;  // -1 (empty): off; 0 picks a free port (tests)
  std::string admin_bind = "127.0.0.1";
  std::filesystem::path admin_token_file;  // its bearer token; needed when admin_bind is not loopback
  int backups_kept = 7;                       // newest copies kept in backups_dir
  std::filesystem::path backups_dir;          // absolute; <home>/backups unless set
  // Passwords an operator sets on the admin listener: at least this many characters.
  int min_password_length = 12;

  // [settings]: guessing protection; 0 switches a limit off.
  int logon_failures_per_address = 1000;   // failed logons of existing names from one address
  int logon_failures_per_name = 10;        // failed logons for one name from one address
  int logon_failures_per_account = 30;     // failed logons of one account from all addresses
  int submitpass_failures_per_user = 5;    // refused domain sign-ins of one user id from one address
  int submitpass_failures_per_account = 20;  // refused domain sign-ins of one user id in all
  int guessing_window_seconds = 600;       // the sliding window of all of them

  // [settings]: storage and writes.
  uint64_t max_database_size = 1ull << 30;  // the database file's ceiling; writes past it are refused
  int writes_per_second_per_address = 50;   // sustained writes from one address (bursts of 10 s)
  uint64_t max_call_body = 64ull << 10;     // request body of a method call or logon
  uint64_t people_ready_max = 16ull << 20;  // a ListPeople answer kept ready up to this; larger: streamed
  int people_streams = 8;                   // streamed ListPeople answers sent at once; past it: 503
  int stream_stall_seconds = 10;            // a streamed answer whose client takes nothing this long ends

  // [ldap]: the directory server that checks domain passwords.
  std::string ldap_uri;
  std::string ldap_bind = "{user}@{domain}";
  int ldap_timeout_seconds = 5;
  bool ldap_starttls = false;
  std::filesystem::path ldap_ca_file;  // trusted CAs for ldaps:// and StartTLS; empty: the system's

  // [web]: the page listener, serving the files of one folder.
  int web_port = -1;  // -1 (empty): off; 0 picks a free port (tests)
  std::string web_bind;  // empty: [settings] bind
  std::filesystem::path web_root;  // absolute; a relative setting is taken from the home folder

  // [tls]: HTTPS beside the plain port; off while port is empty (-1 here).
  int tls_port = -1;  // 0 picks a free port (tests)
  std::filesystem::path tls_certificate;  // absolute; relative settings are taken from the home folder
  std::filesystem::path tls_key;

  // [directory]: the staff directory; empty means none.
  std::string directory_url;
};

// The executable's folder (from /proc/self/exe).
std::filesystem::path ExecutableFolder();

// $VARNHOLTSAMPLE_HOME when set and not empty, else the folder given to
// SetBuiltInHome, else ExecutableFolder().
std::filesystem::path HomeFolder();

// The home folder of an executable built for a fixed place (the package's
// state folder); the program entry sets it before anything reads the home.
void SetBuiltInHome(const std::filesystem::path& home);

// Reads `home`/varnholtsample.ini. Throws SettingsError with every malformed
// value and unknown name, or for a file that exists but cannot be read (the
// reason and the file's owner named).
Settings LoadSettings(const std::filesystem::path& home);

// The same for a settings file of any name; its folder is the home folder
// that relative paths in it are taken from (varnholtsample --check FILE).
Settings LoadSettingsFile(const std::filesystem::path& file);

// The same, adding each fault to `faults` (a line each) instead of throwing;
// a faulty value keeps its default. Still throws for a file that cannot be read.
Settings LoadSettingsFile(const std::filesystem::path& file, std::vector<std::string>& faults);

// What a start would refuse beyond the values themselves, checked without
// starting: InitialPassword and the domain set, a key pair of 64 hex digits
// each (or none), the TLS pair loading, the page folder and the LDAP CA
// file there. One line each, naming the file and the key; CheckForStart
// throws SettingsError with them all.
std::vector<std::string> StartFaults(const Settings& settings);
void CheckForStart(const Settings& settings);

// Names each secret left at a published demo value (the demo InitialPassword,
// or the TokenSecret that earlier samples carried), which a service on the
// network must not run with: "[settings] InitialPassword is ...". DemoSecret
// gives the first.
std::vector<std::string> DemoSecrets(const Settings& settings);
std::optional<std::string> DemoSecret(const Settings& settings);

// The known name nearest `name` (letter case aside), when it is near enough
// to be a typo.
std::optional<std::string> Nearest(std::string_view name, const std::vector<std::string>& known);

// The lines, one per line.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace vh::host
