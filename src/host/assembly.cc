#include "host/assembly.h"

#include <sodium.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <fstream>

#include "accounts/netauth.h"
#include "host/file_owner.h"
#include "host/logging.h"
#include "model/schema.h"
#include "people/calculator.h"
#include "http/tls.h"

namespace vh::host {
namespace {

struct StepFailed {
  int step;
  const char* what;
  std::string message;
};

// Runs one step; turns its exception into StepFailed naming the step.
template <class F>
void Step(int n, const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    throw StepFailed{n, what, e.what()};
  }
}

// A step on the database file: its failure names the file, which SQLite's
// own texts ("file is not a database", "attempt to write a readonly
// database") do not.
template <class F>
void DatabaseStep(int n, const char* what, const std::string& file, F&& fn) {
  Step(n, what, [&] {
    try {
      fn();
    } catch (const model::DatabaseError& e) {
      // A file the server may not write is named with its owner. Asked
      // without opening it: closing any descriptor of the file would drop
      // the locks SQLite holds on it in this process. AT_EACCESS checks as
      // the identity files are opened with (file_owner.h).
      if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        throw std::runtime_error(CannotOpen(file, errno, "be opened for writing"));
      throw std::runtime_error("the database " + file + ": " + e.what());
    }
  });
}

// The admin listener's bearer token: the file's first line, at least 16
// characters. Empty when no file is set; throws when it is set but unusable.
std::string ReadAdminToken(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string token;
  if (!in || !std::getline(in, token)) throw std::runtime_error("admin_token_file " + file.string() + " cannot be read");
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  if (token.size() < 16)
    throw std::runtime_error("the token in admin_token_file " + file.string() +
                             " is shorter than 16 characters (try: openssl rand -hex 32)");
  return token;
}

struct GroupLimit {
  const char* group;
  const char* code;
  int seconds;
};
constexpr GroupLimit kGroupLimits[] = {
    {"Administrator", "0,0,0,0,0", 300}, {"Guest", "0,0,0,0,0", 300},
    {"User", "2,0,0,0,0", 43200},       {"Admin", "0,0,0,0,0", 300},
    {"Supervisor", "0,0,0,0,0", 300},
};

}  // namespace

AssemblyResult AssembleServer(const Settings& settings, ServerParts& parts,
                              AssemblyOptions options) {
  // The working folder; a missing one changes nothing else.
  if (!settings.workdir.empty() && ::chdir(settings.workdir.c_str()) != 0)
    spdlog::warn("Working folder {} not entered; staying in {}", settings.workdir,
                 std::filesystem::current_path().string());
  // The random generator (libsodium seeds itself from the system).
  if (sodium_init() < 0) spdlog::error("libsodium could not be initialised");
  // Echo every level from here on.
  if (options.echo_everything) SetEcho(spdlog::level::trace);

  AssemblyResult result;
  try {
    Step(4, "bridge object", [&] {
      if (settings.initial_password.empty())
        throw std::runtime_error("InitialPassword is not set in [settings] of " +
                                 settings.ini_path.string());
      auto bridge = std::make_shared<accounts::AccountBridge>();
      bridge->initial_password = settings.initial_password;
      bridge->domain_checker = std::make_shared<auth::DomainChecker>(
          auth::LdapOptions{settings.ldap_uri, settings.ldap_bind, settings.ldap_timeout_seconds,
                            settings.ldap_starttls, settings.ldap_ca_file.string()});
      if (!settings.ldap_uri.empty() && !bridge->domain_checker->UsesTls())
        spdlog::warn("[ldap] uri {} is plain LDAP without starttls: domain passwords would cross "
                     "the network in clear; use ldaps:// or starttls = true",
                     settings.ldap_uri);
      parts.bridge = std::move(bridge);
    });
    Step(5, "key setup", [&] { parts.bridge->LibSodiumKeySetup(settings.ini_path); });
    // The model is the fixed table list of model/schema.h: nothing to build.
    const std::string db_file = (settings.home / kDatabaseFileName).string();
    DatabaseStep(8, "REST server", db_file, [&] {
      parts.database = model::Database::Open(db_file);
      parts.database->SetMaxSize(settings.max_database_size);
      session::GuessRules logons{static_cast<size_t>(settings.logon_failures_per_address),
                                 static_cast<size_t>(settings.logon_failures_per_name),
                                 static_cast<size_t>(settings.logon_failures_per_account),
                                 settings.guessing_window_seconds, "REVeduro"};
      // Device tokens are signed under a key drawn from the server's secret
      // key: they survive a restart, and a new key pair ends them all.
      logons.device_key = session::DeviceTokens::DeriveKey(parts.bridge->keys.server_sk_bytes);
      parts.rest = std::make_unique<api::RestApi>(
          *parts.database, "root", session::SystemClockMs,
          session::SessionLimits{static_cast<size_t>(settings.max_sessions),
                                  static_cast<size_t>(settings.max_sessions_per_address),
                                  static_cast<size_t>(settings.max_new_sessions)},
          std::move(logons),
          api::CallLimits{static_cast<double>(settings.writes_per_second_per_address),
                               static_cast<size_t>(settings.max_call_body)});
    });
    Step(9, "HTTP server", [&] {
      http::HttpOptions http = options.http;
      http.address = settings.bind;
      http.port = static_cast<uint16_t>(settings.port);
      http.max_connections = static_cast<size_t>(settings.max_connections);
      http.max_connections_per_address = static_cast<size_t>(settings.max_connections_per_address);
      http.body_budget = settings.body_budget;
      http.trusted_proxy = settings.trusted_proxy;
      http.drain = std::chrono::seconds(settings.stop_drain_seconds);
      http.stream_stall = std::chrono::seconds(settings.stream_stall_seconds);
      if (settings.tls_port >= 0) {
        // A pair that does not load (or a key others may read) stops the start here.
        http.tls = std::make_shared<http::TlsContext>(
            http::TlsFiles{settings.tls_certificate, settings.tls_key});
        http.tls_port = static_cast<uint16_t>(settings.tls_port);
        auto cert = http.tls->Current();
        spdlog::info("TLS certificate {}: {}, valid until {}", settings.tls_certificate.string(),
                     cert->subject, cert->not_after);
      }
      parts.http = std::make_unique<http::HttpServer>(*parts.rest, http);
      spdlog::info("{} serving {} under /root", parts.http->Describe(), db_file);
    });
    DatabaseStep(10, "missing tables", db_file,
         [&] { model::CreateMissingTables(*parts.database, settings.initial_password); });
    DatabaseStep(11, "special accounts", db_file, [&] { parts.bridge->CreateSpecialAccounts(*parts.database); });
    DatabaseStep(12, "group limits", db_file, [&] {
      for (const GroupLimit& g : kGroupLimits) parts.bridge->LimitAccess(g.group, g.code, g.seconds);
    });
    // The file's ceiling holds for what clients write, from here on: the
    // start's own few writes above must not stop a server whose file is full.
    DatabaseStep(12, "database ceiling", db_file, [&] { parts.database->SetMaxSize(settings.max_database_size); });
    Step(13, "Calculator service", [&] {
      if (!settings.directory_url.empty()) {
        try {
          parts.directory = people::OpenDirectory(settings.directory_url, settings.home.string());
        } catch (const std::exception& e) {
          // Searches then answer that no directory is configured; nothing else is affected.
          spdlog::error("Staff directory not opened: {}", e.what());
        }
      }
      parts.calculator = std::make_shared<people::ServiceCalculator>(
          *parts.database, parts.directory,
          people::PeopleLimits{static_cast<size_t>(settings.people_ready_max),
                               static_cast<size_t>(settings.people_streams)});
      parts.rest->AddService(people::DefineCalculator(parts.calculator));
    });
    Step(14, "NetAuth service", [&] {
      if (settings.token_secret.empty())
        spdlog::warn("TokenSecret is not set in [settings] of {}: no token will pass WhoAmI",
                     settings.ini_path.string());
      auto svc = std::make_shared<accounts::ServiceAuth>(parts.bridge, settings.token_secret);
      svc->LimitSubmitPass(
          session::GuessRules{static_cast<size_t>(settings.logon_failures_per_address),
                               static_cast<size_t>(settings.submitpass_failures_per_user),
                               static_cast<size_t>(settings.submitpass_failures_per_account),
                               settings.guessing_window_seconds, ""});
      parts.rest->AddService(accounts::DefineNetAuth(std::move(svc)));
    });
    Step(15, "automatic accounts", [&] { parts.bridge->autoadduserids = true; });
    Step(16, "cross-origin setting", [&] { parts.http->SetAllowOrigin("*"); });
    Step(17, "heartbeat",
         [&] { parts.heartbeat = std::make_unique<people::HeartBeat>(parts.directory); });
    if (settings.admin_port >= 0) {
      // Not a step of the fixed sequence: a failure here is logged, and the
      // server serves on without it.
      try {
        listeners::AdminChecks checks;
        http::HttpServer* http = parts.http.get();
        checks.listener_up = [http] { return http->Listening(); };
        api::RestApi* rest = parts.rest.get();
        checks.gauges = [http, rest] {
          return std::vector<util::metrics::GaugeValue>{
              {"varnholtsample_open_connections", "Open connections on the main port",
               static_cast<double>(http->OpenConnections())},
              {"varnholtsample_request_body_bytes", "Bytes of request bodies held now",
               static_cast<double>(http->BodyBytesHeld())},
              {"varnholtsample_sessions", "Open sessions",
               static_cast<double>(rest->sessions().Count())},
              {"varnholtsample_sessions_evicted_total", "Sessions closed to make room",
               static_cast<double>(rest->sessions().Evicted()), true}};
        };
        if (auto dir = parts.directory) {
          checks.directory = [dir]() -> std::optional<std::string> {
            dir->KeepAlive();  // what it throws is the trouble
            return std::nullopt;
          };
        }
        if (!settings.ldap_uri.empty()) {
          auto ldap = parts.bridge->domain_checker;
          checks.ldap = [ldap]() -> std::optional<std::string> {
            std::string why = ldap->Unreachable();
            if (why.empty()) return std::nullopt;
            return why;
          };
        }
        checks.sessions = &rest->sessions();
        listeners::AdminOptions admin{settings.admin_bind, static_cast<uint16_t>(settings.admin_port),
                                     settings.backups_dir, settings.backups_kept};
        admin.min_password_length = static_cast<size_t>(settings.min_password_length);
        admin.token = ReadAdminToken(settings.admin_token_file);
        admin.token_required = !boost::asio::ip::make_address(settings.admin_bind).is_loopback();
        if (admin.token_required && admin.token.empty())
          spdlog::warn("The admin listener on {} is reachable from other hosts and admin_token_file is not "
                       "set: only /live, /ready and /metrics are answered there",
                       settings.admin_bind);
        // What it answers here: without a token off loopback, the three
        // read-only paths only.
        const bool open_to_operators = !admin.token_required || !admin.token.empty();
        parts.admin = std::make_unique<listeners::AdminServer>(*parts.database, std::move(admin), std::move(checks));
        spdlog::info("Admin listener on {}:{} ({})", settings.admin_bind, parts.admin->port(),
                     open_to_operators ? "/live, /ready, /metrics, /backup, /accounts" : "/live, /ready, /metrics");
      } catch (const std::exception& e) {
        // A service whose health port is gone would look healthy to nobody.
        if (options.listeners_required) throw StepFailed{18, "admin listener", e.what()};
        spdlog::error("Admin listener not started: {}", e.what());
      }
    }
    if (settings.web_port >= 0) {
      // Like the admin listener: a failure is logged, and the API serves on.
      try {
        parts.pages = std::make_unique<listeners::StaticServer>(listeners::StaticOptions{
            settings.web_bind, static_cast<uint16_t>(settings.web_port), settings.web_root});
        spdlog::info("Page listener on {}:{} serving {}", settings.web_bind, parts.pages->port(),
                     parts.pages->root().string());
      } catch (const std::exception& e) {
        if (options.listeners_required) throw StepFailed{19, "page listener", e.what()};
        spdlog::error("Page listener not started: {}", e.what());
      }
    }
  } catch (const StepFailed& f) {
    result = {false, f.step, f.what, f.message};
    spdlog::error("Server assembly stopped at step {} ({}): {}", f.step, f.what, f.message);
  }
  return result;
}

void StopServer(ServerParts& parts) {
  // The main listener first, so that /ready says "down" while its
  // connections drain; the admin listener last of the listeners.
  if (parts.rest) parts.rest->BeginShutdown();
  if (parts.http) parts.http->Stop();
  parts.pages.reset();
  parts.admin.reset();
  if (parts.heartbeat) parts.heartbeat->Stop();
  parts.heartbeat.reset();
  // The writes still queued run now: their jobs call into the services that
  // queued them, which are freed below.
  if (parts.database) parts.database->FinishWrites();
  if (parts.rest) parts.rest->sessions().Clear();
  parts.calculator.reset();
  parts.rest.reset();
  parts.database.reset();
  // Last: the writer and the ready-answer maker, ended above, may have handed
  // answers back to the stopped HTTP server after its drain time.
  parts.http.reset();
}

}  // namespace vh::host
