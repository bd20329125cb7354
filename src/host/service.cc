#include "host/service.h"

#include <spdlog/spdlog.h>

#include "util/json.h"

namespace vh::host {

SQLite3HttpService::~SQLite3HttpService() {
  spdlog::trace("SQLite3HttpService destroyed");
  if (running()) DoStop();
  StopServer(parts_);
}

AssemblyResult SQLite3HttpService::DoStart() {
  spdlog::trace("SQLite3HttpService.DoStart");
  if (running()) DoStop();
  // An earlier start that failed before its HTTP server left parts behind.
  StopServer(parts_);
  AssemblyResult r = AssembleServer(settings_, parts_, options_);
  // A start that failed says so (the assembly logged the step), never "started".
  if (r.ok) spdlog::info("Server {} started", "Varnholt");
  else spdlog::error("Server {} not started", "Varnholt");
  return r;
}

void SQLite3HttpService::DoStop() {
  spdlog::trace("SQLite3HttpService.DoStop");
  if (!running()) return;
  const std::string inner = "{\"HttpServer\":" + JsonString(parts_.http->Describe()) + "}";
  const std::string outer = "{\"SQLite3HttpServer\":{\"Root\":\"root\",\"Port\":" +
                            std::to_string(parts_.http->port()) + "}}";
  spdlog::info("Server {} stopped by {}", inner, outer);
  StopServer(parts_);
}

bool SQLite3HttpService::Reload() {
  if (!parts_.http || !parts_.http->tls_port()) {
    spdlog::info("Reload requested: no HTTPS listener, nothing to reload");
    return false;
  }
  return parts_.http->ReloadTls();
}

}  // namespace vh::host
