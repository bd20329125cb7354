/*
 * Turns an INI file into a Settings value and gathers one line of text for each fault found on the
 * way. LoadSettings and the one-argument LoadSettingsFile end in the two-argument overload, which
 * reads each key through a Reader and leaves the struct's default where a value is absent or
 * rejected. The Reader also remembers the names it was asked for, and CheckNames then goes through
 * the raw file a second time to find names outside that list, so it has to run after the last
 * read. StartFaults and DemoSecrets judge a finished Settings and are not called by the loaders.
 * SetBuiltInHome has to be called before HomeFolder for its folder to count.
 */
#include "host/settings.h"

#include <SimpleIni.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "host/file_owner.h"
#include "http/client_address.h"
#include "http/tls.h"
#include "util/ascii.h"
#include "session/sessions.h"

namespace vh::host {

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the current directory stands in, so the result then depends on where
  // the process was started.
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

namespace {
// A function-local static is constructed on first use, so it is ready even for a call made during
// static initialization. It stays empty until SetBuiltInHome, which HomeFolder takes as not built
// in. No lock guards it: set it before other threads read it.
std::filesystem::path& BuiltInHome() {
  static std::filesystem::path home;
  return home;
}
}  // namespace

void SetBuiltInHome(const std::filesystem::path& home) { BuiltInHome() = home; }

std::filesystem::path HomeFolder() {
  const char* env = std::getenv("VARNHOLTSAMPLE_HOME");
  // A relative value is resolved against the current directory at the time of the call, so a call
  // after a change of directory can give another folder.
  if (env && *env) return std::filesystem::absolute(env);
  if (!BuiltInHome().empty()) return BuiltInHome();
  return ExecutableFolder();
}

namespace {

// Reads values and keeps the names asked for: what the file may hold.
class Reader {
 public:
  // Both arguments are kept as references, so the parsed file and the path must outlive the
  // Reader.
  Reader(const CSimpleIniA& ini, const std::filesystem::path& file) : ini_(ini), file_(file) {}

  // A value that cannot be used: noted, and the default kept, so that one
  // reading reports every fault of the file.
  void Fault(const std::string& what) const { faults_.push_back(file_.string() + ": " + what); }
  // Splits a block of lines into single faults and skips empty ones, so an empty block adds
  // nothing. The lines are stored as they are, without the file prefix that Fault adds, because
  // CheckNames has already put file and line number in front.
  void Faults(const std::string& lines) const {
    for (size_t at = 0; at <= lines.size();) {
      const size_t end = std::min(lines.find('\n', at), lines.size());
      if (end > at) faults_.push_back(lines.substr(at, end - at));
      at = end + 1;
    }
  }
  const std::vector<std::string>& faults() const { return faults_; }

  // Unlike the typed readers below, this one lets a key that is present but empty overwrite the
  // default with an empty string. Callers that need a value put their fallback back afterwards.
  void Text(const char* section, const char* key, std::string& out) const {
    if (const char* v = Get(section, key)) out = v;
  }

  const std::vector<std::pair<std::string, std::string>>& known() const { return known_; }

  // An absent or empty value leaves `out` alone without a fault. A rejected one is noted and also
  // leaves it alone: port = 70000 parses, exceeds 65535, and the port stays 80.
  void Int(const char* section, const char* key, int& out, int min, int max) const {
    const char* v = Get(section, key);
    if (!v || !*v) return;
    const std::string s(v);
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character that does not fit, so the end check is what rejects
    // "8080x". A number too large for int arrives here as an error code.
    if (ec != std::errc() || end != s.data() + s.size() || value < min || value > max)
      return Fault(std::string("[") + section + "] " + key + " = \"" + s + "\" is not a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max));
    out = value;
  }

  // A byte count: a whole number, optionally followed by K, M or G (1024s).
  void Size(const char* section, const char* key, uint64_t& out, uint64_t min, uint64_t max) const {
    const char* v = Get(section, key);
    if (!v || !*v) return;
    const std::string s(v);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Whatever follows the digits is the unit. With no digits at all `end` is still at the start,
    // which is refused below even if the text is a lone "K".
    std::string_view unit(end, static_cast<size_t>(s.data() + s.size() - end));
    int shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (!unit.empty()) ec = std::errc::invalid_argument;
    // Compared before shifting, because the shift can wrap: 17179869185G is 2^34 + 1 times 2^30,
    // which in 64 bits leaves 2^30 and would pass as 1 GiB. With a maximum of 2^40 and G the limit
    // here is 1024.
    if (ec == std::errc() && value > (max >> shift)) ec = std::errc::result_out_of_range;
    value <<= shift;
    if (ec != std::errc() || end == s.data() || value < min || value > max)
      return Fault(std::string("[") + section + "] " + key + " = \"" + s + "\" is not a size from " +
                   std::to_string(min) + " to " + std::to_string(max) +
                   " bytes (a whole number, optionally with K, M or G)");
    out = value;
  }

  // The words are matched exactly and in lower case, so "True" is a fault and keeps the default.
  void Bool(const char* section, const char* key, bool& out) const {
    const char* v = Get(section, key);
    if (!v || !*v) return;
    std::string s(v);
    if (s == "1" || s == "true" || s == "yes" || s == "on") {
      out = true;
    } else if (s == "0" || s == "false" || s == "no" || s == "off") {
      out = false;
    } else {
      Fault(std::string("[") + section + "] " + key + " = \"" + s + "\" is not true or false");
    }
  }

 private:
  const char* Get(const char* section, const char* key) const {
    // Recorded before the lookup and whether or not the file has the key, since this list is what
    // CheckNames accepts. A setting read only under some condition would be reported as unknown
    // whenever the condition is false.
    known_.emplace_back(section, key);
    return ini_.GetValue(section, key, nullptr);
  }

  const CSimpleIniA& ini_;
  const std::filesystem::path& file_;
  // Mutable, like the faults, because the reading methods are const and still have to take notes.
  mutable std::vector<std::pair<std::string, std::string>> known_;  // section, key
  mutable std::vector<std::string> faults_;                         // one line each
};

// Edits to turn `a` into `b`, letter case aside.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The upper-left cell has to be saved before it is overwritten, as the row holds both the old
    // and the new line of the table.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = ascii::IEquals(a.substr(i - 1, 1), b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> Nearest(std::string_view name, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  // One more than the largest distance accepted, as the comparison below is strict. A name of 4
  // letters may differ by 2 edits, one of 12 letters by 4. On a tie the earlier known name stays.
  size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const auto& k : known)
    if (const size_t d = Distance(name, k); d < best_distance) best = k, best_distance = d;
  return best;
}

namespace {

// The trailing carriage return is dropped too, because getline leaves it on files with CRLF line
// ends.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Every section and key of `file` that the server does not read, by line:
// a typo would otherwise leave its default in force without a word.
std::string CheckNames(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& known) {
  std::ifstream in(file);
  std::vector<std::string> sections;
  // `known` has an entry for each key, so section names repeat there and are reduced to one each.
  for (const auto& [section, key] : known)
    if (std::find(sections.begin(), sections.end(), section) == sections.end()) sections.push_back(section);
  std::string line, section, errors;
  // Starts true so that a key above the first header gets past the skip below and is reported as
  // outside any section.
  bool section_known = true;
  auto fail = [&](int number, const std::string& what) {
    errors += (errors.empty() ? "" : "\n") + file.string() + ":" + std::to_string(number) + ": " + what;
  };
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      // For "[tls]" the bracket is at 4, so 3 characters are taken. Without a closing bracket the
      // rest of the line is the name.
      section = Trim(std::string_view(t).substr(1, t.find(']') == std::string::npos ? t.size() - 1 : t.find(']') - 1));
      section_known = std::any_of(sections.begin(), sections.end(),
                                  [&](const std::string& k) { return ascii::IEquals(k, section); });
      if (!section_known) {
        auto near = Nearest(section, sections);
        fail(number, "[" + section + "] is not a section" + (near ? "; did you mean `[" + *near + "]`?" : ""));
      }
      continue;
    }
    if (!section_known) continue;  // said once, at its header
    const std::string key = Trim(std::string_view(t).substr(0, t.find('=')));
    if (section.empty()) {
      fail(number, key + " is outside any section");
      continue;
    }
    // Only this section's keys count as valid, since the same name, such as port, can exist in
    // several sections.
    std::vector<std::string> keys;
    for (const auto& [sec, k] : known)
      if (ascii::IEquals(sec, section)) keys.push_back(k);
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return ascii::IEquals(k, key); }))
      continue;
    std::string hint;
    if (auto near = Nearest(key, keys)) {
      hint = "; did you mean `" + *near + "`?";
    } else {
      // Reached when nothing in this section is close. A key that exists elsewhere is then pointed
      // to its section: timeout under [web] gives "it belongs in [ldap]". If several sections have
      // it, the last one read is named.
      for (const auto& [sec, k] : known)
        if (ascii::IEquals(k, key)) hint = "; it belongs in [" + sec + "]";
    }
    fail(number, "[" + section + "] " + key + " is not a setting" + hint);
  }
  return errors;
}

// A URL's scheme, letter case aside, is one of `schemes`.
bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  return std::any_of(schemes.begin(), schemes.end(), [&](std::string_view s) { return ascii::IStartsWith(url, s); });
}

}  // namespace

Settings LoadSettings(const std::filesystem::path& home) { return LoadSettingsFile(home / kSettingsFileName); }

Settings LoadSettingsFile(const std::filesystem::path& file) {
  std::vector<std::string> faults;
  Settings s = LoadSettingsFile(file, faults);
  // A Settings is returned only when there is no fault at all; otherwise the partly defaulted
  // value is dropped and the exception carries every line.
  if (!faults.empty()) throw SettingsError(JoinLines(faults));
  return s;
}

Settings LoadSettingsFile(const std::filesystem::path& file, std::vector<std::string>& faults) {
  Settings s;
  // Made absolute first, so that the home folder and the paths derived from it do not depend on
  // later changes of the current directory.
  s.ini_path = std::filesystem::absolute(file);
  s.home = s.ini_path.parent_path();
  s.backups_dir = s.home / "backups";
  const std::filesystem::path& home = s.home;
  CSimpleIniA ini;
  ini.SetUnicode(true);
  std::error_code ec;
  const bool exists = std::filesystem::exists(s.ini_path, ec);
  if (exists) {
    // Opened here, so that a refusal names its reason and the file's owner.
    std::FILE* f = std::fopen(s.ini_path.c_str(), "rb");
    // errno is handed over directly after the failed open, before another library call can change
    // it.
    if (!f) throw SettingsError(CannotOpen(s.ini_path, errno, "be read"));
    const SI_Error read = ini.LoadFile(f);
    std::fclose(f);
    // SimpleIni signals errors with negative codes; positive ones are successes. The file is
    // closed above, ahead of this throw.
    if (read < 0) throw SettingsError(s.ini_path.string() + ": cannot be read as a settings file");
  }
  // With no file `ini` is empty, so the reads below run all the same and yield the defaults.
  Reader r(ini, s.ini_path);
  r.Text("server", "publickey", s.public_key);
  r.Text("server", "privatekey", s.private_key);
  r.Text("server", "domain", s.domain);
  r.Text("settings", "TokenSecret", s.token_secret);
  r.Text("settings", "InitialPassword", s.initial_password);
  r.Int("settings", "port", s.port, 0, 65535);
  r.Text("settings", "workdir", s.workdir);
  r.Int("settings", "max_connections", s.max_connections, 0, 1 << 20);
  r.Int("settings", "max_connections_per_address", s.max_connections_per_address, 1, 1 << 20);
  r.Size("settings", "body_budget", s.body_budget, 1 << 20, 1ull << 40);
  r.Int("settings", "max_sessions", s.max_sessions, 1, 10'000'000);
  r.Int("settings", "max_sessions_per_address", s.max_sessions_per_address, 1, 10'000'000);
  r.Int("settings", "max_new_sessions", s.max_new_sessions, 1, static_cast<int>(session::kMaxPending));
  r.Text("settings", "trusted_proxy", s.trusted_proxy);
  try {
    // Parsed only to validate; the text itself is what is kept. On failure it is cleared, so no
    // proxy is believed.
    http::TrustedProxies::Parse(s.trusted_proxy);
  } catch (const std::invalid_argument& e) {
    r.Fault(std::string("[settings] trusted_proxy: ") + e.what());
    s.trusted_proxy.clear();
  }
  r.Size("settings", "log_max_size", s.log_max_size, 64 << 10, 1ull << 40);
  r.Int("settings", "log_max_files", s.log_max_files, 1, 10000);
  r.Size("settings", "access_log_max_size", s.access_log_max_size, 64 << 10, 1ull << 40);
  r.Int("settings", "access_log_max_files", s.access_log_max_files, 1, 10000);
  r.Int("settings", "stop_drain_seconds", s.stop_drain_seconds, 0, 300);
  // An address that does not parse is noted, and the default stands in.
  auto address = [&](const char* section, const char* key, std::string& value, const std::string& fallback) {
    r.Text(section, key, value);
    if (value.empty()) value = fallback;
    boost::system::error_code ec;
    boost::asio::ip::make_address(value, ec);
    if (ec) {
      r.Fault(std::string("[") + section + "] " + key + " = \"" + value + "\" is not an IP address");
      value = fallback;
    }
  };
  address("settings", "bind", s.bind, "::");
  // The lowest value accepted is 0, so the -1 that means off comes only from leaving the key empty
  // or out. The [tls] and [web] ports work the same way.
  r.Int("settings", "admin_port", s.admin_port, 0, 65535);
  address("settings", "admin_bind", s.admin_bind, "127.0.0.1");
  // A path setting: taken from the home folder when relative.
  auto path = [&](const char* section, const char* key, std::filesystem::path& out) {
    std::string value;
    r.Text(section, key, value);
    // Joining with an absolute value yields that value alone. Normalizing works on the text,
    // without following links: home /srv/app with ../certs/a.pem becomes /srv/certs/a.pem. An
    // empty value keeps what `out` had, which matters for backups_dir.
    if (!value.empty()) out = (home / value).lexically_normal();
  };
  path("settings", "admin_token_file", s.admin_token_file);
  r.Int("settings", "backups_kept", s.backups_kept, 0, 100000);
  path("settings", "backups_dir", s.backups_dir);
  r.Int("settings", "min_password_length", s.min_password_length, 1, 1024);
  r.Int("settings", "logon_failures_per_address", s.logon_failures_per_address, 0, 10'000'000);
  r.Int("settings", "logon_failures_per_name", s.logon_failures_per_name, 0, 10'000'000);
  r.Int("settings", "logon_failures_per_account", s.logon_failures_per_account, 0, 10'000'000);
  r.Int("settings", "submitpass_failures_per_user", s.submitpass_failures_per_user, 0, 10'000'000);
  r.Int("settings", "submitpass_failures_per_account", s.submitpass_failures_per_account, 0,
        10'000'000);
  r.Int("settings", "guessing_window_seconds", s.guessing_window_seconds, 1, 86400);
  r.Size("settings", "max_database_size", s.max_database_size, 1 << 20, 1ull << 44);
  r.Int("settings", "writes_per_second_per_address", s.writes_per_second_per_address, 0, 10'000'000);
  r.Size("settings", "max_call_body", s.max_call_body, 1 << 10, 1ull << 30);
  r.Size("settings", "people_ready_max", s.people_ready_max, 64 << 10, 1ull << 32);
  r.Int("settings", "people_streams", s.people_streams, 1, 10000);
  r.Int("settings", "stream_stall_seconds", s.stream_stall_seconds, 1, 3600);
  r.Text("ldap", "uri", s.ldap_uri);
  r.Text("ldap", "bind", s.ldap_bind);
  // A key written with no value has emptied the template, so it is restored here.
  if (s.ldap_bind.empty()) s.ldap_bind = "{user}@{domain}";
  r.Int("ldap", "timeout", s.ldap_timeout_seconds, 1, 300);
  r.Bool("ldap", "starttls", s.ldap_starttls);
  path("ldap", "ca_file", s.ldap_ca_file);
  r.Int("tls", "port", s.tls_port, 0, 65535);
  path("tls", "certificate", s.tls_certificate);
  path("tls", "key", s.tls_key);
  // Checked once both paths are read. A malformed port has stayed at -1 and so causes no second
  // fault here.
  if (s.tls_port >= 0 && (s.tls_certificate.empty() || s.tls_key.empty()))
    r.Fault("[tls] port is set, so certificate and key must be too");
  r.Int("web", "port", s.web_port, 0, 65535);
  // Has to follow the reading of [settings] bind, whose checked value is the fallback.
  address("web", "bind", s.web_bind, s.bind);
  path("web", "root", s.web_root);
  if (s.web_port >= 0 && s.web_root.empty()) r.Fault("[web] port is set but root, the folder to serve, is not");
  if (!s.ldap_uri.empty() && !HasScheme(s.ldap_uri, {"ldap://", "ldaps://"}))
    r.Fault("[ldap] uri = \"" + s.ldap_uri + "\" must begin with ldap:// or ldaps://");
  r.Text("directory", "url", s.directory_url);
  if (!s.directory_url.empty() && !HasScheme(s.directory_url, {"mysql://", "sqlite:"}))
    r.Fault("[directory] url = \"" + s.directory_url + "\" must begin with mysql:// or sqlite:");
  // Placed after the last read, when the list of known names is complete; a read added below this
  // line would have its key reported as unknown.
  if (exists) r.Faults(CheckNames(s.ini_path, r.known()));
  // Appended, so faults the caller already holds are kept.
  faults.insert(faults.end(), r.faults().begin(), r.faults().end());
  return s;
}

std::vector<std::string> StartFaults(const Settings& s) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) { faults.push_back(s.ini_path.string() + ": " + what); };
  if (s.initial_password.empty()) fault("[settings] InitialPassword is not set");
  if (s.domain.empty()) fault("[server] domain is not set");
  auto hex64 = [](const std::string& v) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  // One key set without the other fails as well, because the empty one is not 64 digits long.
  if ((!s.public_key.empty() || !s.private_key.empty()) && (!hex64(s.public_key) || !hex64(s.private_key)))
    fault("[server] publickey and privatekey must be 64 hex digits each, or both empty");
  if (s.tls_port >= 0 && !s.tls_certificate.empty() && !s.tls_key.empty()) {
    try {
      // Built only to see whether the pair loads, and discarded at once. Missing paths are left to
      // the loader's own fault.
      http::TlsContext pair({s.tls_certificate, s.tls_key});
    } catch (const http::TlsError& e) {
      fault(std::string("[tls] ") + e.what());
    }
  }
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as not a folder instead of
  // throwing.
  if (s.web_port >= 0 && !s.web_root.empty() && !std::filesystem::is_directory(s.web_root, ec))
    fault("[web] root " + s.web_root.string() + " is not a folder");
  if (!s.ldap_ca_file.empty() && !std::filesystem::is_regular_file(s.ldap_ca_file, ec))
    fault("[ldap] ca_file " + s.ldap_ca_file.string() + " is not a file");
  return faults;
}

void CheckForStart(const Settings& s) {
  if (auto faults = StartFaults(s); !faults.empty()) throw SettingsError(JoinLines(faults));
}

// Kept apart from StartFaults, so CheckForStart does not cover these; a caller has to ask for
// them. The password comes first in the list and is therefore what DemoSecret gives when both
// match.
std::vector<std::string> DemoSecrets(const Settings& s) {
  std::vector<std::string> found;
  if (s.initial_password == "qwertyz")
    found.push_back(s.ini_path.string() +
                    ": [settings] InitialPassword is the published demo password (qwertyz); set your own");
  if (s.token_secret == "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz")
    found.push_back(s.ini_path.string() +
                    ": [settings] TokenSecret is the published demo secret of earlier samples; set your own "
                    "(openssl rand -hex 32)");
  return found;
}

std::optional<std::string> DemoSecret(const Settings& s) {
  auto found = DemoSecrets(s);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The line break goes between entries only, so the text has none at its end and an empty list
// gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace vh::host
