#include "host/settings.h"

#include <SimpleIni.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "protocol/client_address.h"

namespace vh::host {

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path HomeFolder() {
  const char* env = std::getenv("VARNHOLTSAMPLE_HOME");
  if (env && *env) return std::filesystem::absolute(env);
  return ExecutableFolder();
}

namespace {

class Reader {
 public:
  Reader(const CSimpleIniA& ini, const std::filesystem::path& file) : ini_(ini), file_(file) {}

  void Text(const char* section, const char* key, std::string& out) const {
    if (const char* v = ini_.GetValue(section, key, nullptr)) out = v;
  }

  void Int(const char* section, const char* key, int& out, int min, int max) const {
    const char* v = ini_.GetValue(section, key, nullptr);
    if (!v || !*v) return;
    const std::string s(v);
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < min || value > max)
      throw SettingsError(file_.string() + ": [" + section + "] " + key + " = \"" + s +
                          "\" is not a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max));
    out = value;
  }

  // A byte count: a whole number, optionally followed by K, M or G (1024s).
  void Size(const char* section, const char* key, uint64_t& out, uint64_t min, uint64_t max) const {
    const char* v = ini_.GetValue(section, key, nullptr);
    if (!v || !*v) return;
    const std::string s(v);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    std::string_view unit(end, static_cast<size_t>(s.data() + s.size() - end));
    int shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (!unit.empty()) ec = std::errc::invalid_argument;
    if (ec == std::errc() && value > (max >> shift)) ec = std::errc::result_out_of_range;
    value <<= shift;
    if (ec != std::errc() || end == s.data() || value < min || value > max)
      throw SettingsError(file_.string() + ": [" + section + "] " + key + " = \"" + s +
                          "\" is not a size from " + std::to_string(min) + " to " +
                          std::to_string(max) + " bytes (a whole number, optionally with K, M or G)");
    out = value;
  }

  void Bool(const char* section, const char* key, bool& out) const {
    const char* v = ini_.GetValue(section, key, nullptr);
    if (!v || !*v) return;
    std::string s(v);
    if (s == "1" || s == "true" || s == "yes" || s == "on") {
      out = true;
    } else if (s == "0" || s == "false" || s == "no" || s == "off") {
      out = false;
    } else {
      throw SettingsError(file_.string() + ": [" + section + "] " + key + " = \"" + s +
                          "\" is not true or false");
    }
  }

 private:
  const CSimpleIniA& ini_;
  const std::filesystem::path& file_;
};

}  // namespace

Settings LoadSettings(const std::filesystem::path& home) {
  Settings s;
  s.home = home;
  s.ini_path = home / kSettingsFileName;
  CSimpleIniA ini;
  ini.SetUnicode(true);
  std::error_code ec;
  if (std::filesystem::exists(s.ini_path, ec)) {
    if (ini.LoadFile(s.ini_path.c_str()) < 0)
      throw SettingsError(s.ini_path.string() + ": cannot be read");
  }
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
  r.Text("settings", "trusted_proxy", s.trusted_proxy);
  try {
    protocol::TrustedProxies::Parse(s.trusted_proxy);
  } catch (const std::invalid_argument& e) {
    throw SettingsError(s.ini_path.string() + ": [settings] trusted_proxy: " + e.what());
  }
  r.Size("settings", "log_max_size", s.log_max_size, 64 << 10, 1ull << 40);
  r.Int("settings", "log_max_files", s.log_max_files, 1, 10000);
  r.Int("settings", "stop_drain_seconds", s.stop_drain_seconds, 0, 300);
  auto check_address = [&](const char* section, const char* key, const std::string& value) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(value, ec);
    if (ec)
      throw SettingsError(s.ini_path.string() + ": [" + section + "] " + key + " = \"" + value +
                          "\" is not an IP address");
  };
  r.Text("settings", "bind", s.bind);
  if (s.bind.empty()) s.bind = "::";
  check_address("settings", "bind", s.bind);
  r.Int("settings", "admin_port", s.admin_port, 0, 65535);
  r.Text("settings", "admin_bind", s.admin_bind);
  if (s.admin_bind.empty()) s.admin_bind = "127.0.0.1";
  check_address("settings", "admin_bind", s.admin_bind);
  r.Int("settings", "backups_kept", s.backups_kept, 0, 100000);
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
  r.Text("ldap", "uri", s.ldap_uri);
  r.Text("ldap", "bind", s.ldap_bind);
  if (s.ldap_bind.empty()) s.ldap_bind = "{user}@{domain}";
  r.Int("ldap", "timeout", s.ldap_timeout_seconds, 1, 300);
  r.Bool("ldap", "starttls", s.ldap_starttls);
  {
    std::string ca;
    r.Text("ldap", "ca_file", ca);
    if (!ca.empty()) s.ldap_ca_file = (home / ca).lexically_normal();
  }
  r.Int("tls", "port", s.tls_port, 0, 65535);
  {
    std::string cert, key;
    r.Text("tls", "certificate", cert);
    r.Text("tls", "key", key);
    if (s.tls_port >= 0 && (cert.empty() || key.empty()))
      throw SettingsError(s.ini_path.string() + ": [tls] port is set, so certificate and key must be too");
    if (!cert.empty()) s.tls_certificate = (home / cert).lexically_normal();
    if (!key.empty()) s.tls_key = (home / key).lexically_normal();
  }
  r.Int("web", "port", s.web_port, 0, 65535);
  r.Text("web", "bind", s.web_bind);
  if (s.web_bind.empty()) s.web_bind = s.bind;
  check_address("web", "bind", s.web_bind);
  {
    std::string root;
    r.Text("web", "root", root);
    if (s.web_port != 0 && root.empty())
      throw SettingsError(s.ini_path.string() + ": [web] port is set but root, the folder to serve, is not");
    if (!root.empty()) s.web_root = (home / root).lexically_normal();
  }
  r.Text("directory", "url", s.directory_url);
  return s;
}

}  // namespace vh::host
