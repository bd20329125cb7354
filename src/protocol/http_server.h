// The HTTP server: Beast over Asio, plain HTTP/1.1 with keep-alive.
//
// Threads: one io_context per I/O thread (about one per core) accepts, reads
// and writes; requests that may block (database, directory, network) run on a
// pool of worker threads and post their answer back to the connection's I/O
// thread. Everything else is answered on the I/O thread at once. Idle and
// stalled connections are closed by a sweep of each I/O thread's connections
// four times a second, so no timer is armed per request.
//
// Contract: the constructor binds and listens, and throws std::system_error
// naming the port when it cannot. Stop() (also run by the destructor) stops
// accepting, answers late requests 404, waits for running requests and closes
// every connection. SetAllowOrigin may be called while serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/rest_server.h"

namespace vh::protocol {

struct HttpOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 80;  // 0 picks a free port (tests)
  int io_threads = 0;  // 0: one per core
  int workers = 32;    // requests that may block, running at once
  std::chrono::milliseconds keep_alive{3000};  // idle time of a kept-alive connection
  std::chrono::seconds read_timeout{30};        // to receive a request's body
  size_t header_limit = 16 * 1024;              // larger headers: 431
  size_t body_limit = 4 * 1024 * 1024;          // larger bodies: 413
};

class HttpServer {
 public:
  HttpServer(RestServer& rest, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Allows cross-origin calls from `origin` ("*" for any); empty allows none.
  void SetAllowOrigin(const std::string& origin);

  uint16_t port() const;
  void Stop();

  // A short description for the log ("HttpServer 0.0.0.0:80, 2 I/O threads, 32 workers").
  std::string Describe() const;

  struct Impl;  // opaque; public so the connection class can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh::protocol
