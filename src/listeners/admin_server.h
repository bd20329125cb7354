// The admin listener: health and backups for operators, on a port of its own,
// never the main one.
//
//   GET /live     200 {"status":"live"} while the process serves
//   GET /ready    200 when the database answers and the main listener is up
//                 ({"status":"ready"}, or "degraded" when a configured
//                 directory or LDAP server cannot be reached), else 503
//                 ({"status":"down"}); each check is named in the body
//   POST /backup  a consistent copy of the live database (model::Backup);
//                 200 {"path":...,"bytes":n}, or 500 with the reason
//   GET /metrics  the Prometheus text format (util/metrics.h)
//   GET /accounts                   every account: name, group, open sessions,
//                                   last logon since the start
//   DELETE /accounts/NAME           removes it and closes its sessions
//   PUT /accounts/NAME/password     body {"password":"..."}: sets it, closes
//                                   its sessions
//   GET /accounts/NAME/sessions     its open sessions
//   DELETE /accounts/NAME/sessions  closes them
//
// Everything but /live, /ready and /metrics needs "Authorization: Bearer
// TOKEN" when AdminOptions::token is set, and is refused without it (401)
// when the listener is reachable from other hosts (token_required) and no
// token is set: a backup or an account change is never open to the network.
//
// Contract: the constructor binds and listens (std::system_error naming the
// address when it cannot) and serves on one I/O thread of its own, each
// connection closed after its answer. At most kMaxConnections are open; a
// request must arrive within kRequestTime.
//
// Nothing slow runs on the I/O thread, so /live and /metrics are answered at
// once whatever else runs. /ready starts the checks that are not already
// running, each on a thread of its own with its own time-out (a peer's
// setting), and answers when they are done or after kReadyWait, naming a
// check still running as not answering. Backups are made one at a time on a
// thread of their own. Stop() (also run by the destructor) closes everything
// and joins the threads, waiting for a check or backup in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/database.h"
#include "session/sessions.h"
#include "util/metrics.h"

namespace vh::listeners {

struct AdminOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port (tests)
  std::filesystem::path backup_folder;
  int backups_kept = 7;
  size_t min_password_length = 12;  // of a password the operator sets
  std::string token;            // the bearer token; empty: none set
  bool token_required = false;  // bound to an address other hosts reach
};

// What /ready asks beyond the database. Each check returns the trouble, or
// nothing when all is well (a throw counts as the trouble it names); a null
// function is a peer that is not configured.
struct AdminChecks {
  using Check = std::function<std::optional<std::string>()>;
  std::function<bool()> listener_up;
  // Values read at each scrape of /metrics (connections, sessions).
  std::function<std::vector<util::metrics::GaugeValue>()> gauges;
  Check directory;
  Check ldap;
  // The sessions, for the account endpoints (404 without them).
  session::SessionList* sessions = nullptr;
};

class AdminServer {
 public:
  AdminServer(model::Database& db, AdminOptions options, AdminChecks checks);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  uint16_t port() const;
  void Stop();

  static constexpr size_t kMaxConnections = 64;
  static constexpr std::chrono::seconds kRequestTime{5};
  static constexpr std::chrono::milliseconds kReadyWait{800};

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh::listeners
