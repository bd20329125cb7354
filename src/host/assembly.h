// The server assembly: builds the whole server at start, in a fixed order:
// working folder, random seed, log echo, bridge object, key setup, database
// and REST API, HTTP server, missing tables, special accounts, group
// limits, the Calculator and NetAuth services, automatic accounts, the
// cross-origin setting, heartbeat; then, outside that sequence, the admin and
// page listeners when they are set.
//
// A failing step ends the assembly there and keeps what the earlier steps
// built. The failure is logged at error level with the step's number and
// name, and returned, so the caller can report it (to systemd, to the console). Runs on one thread; the parts it fills are read
// by the workers once the HTTP server listens.
#pragma once

#include <memory>
#include <string>

#include "accounts/bridge.h"
#include "host/settings.h"
#include "model/database.h"
#include "people/calculator.h"
#include "people/directory.h"
#include "people/heartbeat.h"
#include "listeners/admin_server.h"
#include "http/server.h"
#include "api/rest_api.h"
#include "listeners/page_server.h"

namespace vh::host {

// The running server: what the stop frees, in reverse order of creation.
struct ServerParts {
  std::shared_ptr<accounts::AccountBridge> bridge;
  std::unique_ptr<model::Database> database;
  std::unique_ptr<api::RestApi> rest;
  std::unique_ptr<http::HttpServer> http;
  std::unique_ptr<listeners::AdminServer> admin;  // when [settings] admin_port is set
  std::unique_ptr<listeners::StaticServer> pages;  // when [web] port is set
  std::shared_ptr<people::Directory> directory;
  std::shared_ptr<people::ServiceCalculator> calculator;  // also held by its service definition
  std::unique_ptr<people::HeartBeat> heartbeat;

  // The server counts as running while the HTTP server exists.
  bool running() const { return http != nullptr; }
};

struct AssemblyResult {
  bool ok = true;
  int step = 0;          // the failing step, 0 when ok
  std::string what;      // the failing step's name
  std::string message;   // the error
};

struct AssemblyOptions {
  http::HttpOptions http;  // address and threads; port and limits come from the settings
  bool echo_everything = true;  // step 3: echo every level to the console
  // Service mode: a configured admin or page listener that cannot open fails
  // the start, as the main port does; otherwise it is logged and the API
  // serves on without it.
  bool listeners_required = false;
};

// Builds the server into `parts`. Never throws.
AssemblyResult AssembleServer(const Settings& settings, ServerParts& parts,
                              AssemblyOptions options = {});

// Stops the HTTP server (no new requests, the drain time for running ones),
// the listeners and the heartbeat; runs the writes still queued while the
// services they call exist; frees the REST API and the database; and frees
// the HTTP server last: the database's writer and the ready-answer maker may
// hand answers back to it until they have ended. Safe on a server that is
// not running.
void StopServer(ServerParts& parts);

}  // namespace vh::host
