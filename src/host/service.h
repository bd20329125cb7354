// The service object: starts and stops the server for systemd or the console.
//
// DoStart builds the server through the assembly (stopping a running one
// first) and logs "Server Varnholt started", or "not started" when a step
// failed; DoStop frees it and logs
// "Server <http> stopped by <server>" once. Not thread-safe: the entry calls
// both handlers from one thread, one at a time.
#pragma once

#include <string>

#include "host/assembly.h"
#include "host/settings.h"

namespace vh::host {

inline constexpr const char* kServiceName = "VarnholtSample";
inline constexpr const char* kDisplayName = "Sample Varnholt Http Server Service";

class SQLite3HttpService {
 public:
  SQLite3HttpService(Settings settings, AssemblyOptions options = {})
      : settings_(std::move(settings)), options_(std::move(options)) {}
  ~SQLite3HttpService();
  SQLite3HttpService(const SQLite3HttpService&) = delete;
  SQLite3HttpService& operator=(const SQLite3HttpService&) = delete;

  // Builds the server. Returns the assembly's result (logged already).
  AssemblyResult DoStart();
  // Stops a running server; nothing when none runs.
  void DoStop();
  // SIGHUP: loads the TLS certificate and key again (open connections keep
  // theirs; a pair that fails to load leaves the one in use). False when no
  // HTTPS runs or the reload failed; the log says which.
  bool Reload();

  bool running() const { return parts_.running(); }
  const ServerParts& parts() const { return parts_; }

 private:
  Settings settings_;
  AssemblyOptions options_;
  ServerParts parts_;
};

}  // namespace vh::host
