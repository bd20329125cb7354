// The HTTP server: Beast over Asio, plain HTTP/1.1 with keep-alive.
//
// It listens on a plain port and, when given a TLS context, on an HTTPS port
// too; both feed the same connections, caps and budget.
//
// Two parts. The listener admits: it holds open connections under a cap,
// backs off when accept fails, and at the cap closes the connection that has
// waited longest for its next request (or refuses the newcomer with 503).
// Each connection owns its exchange (request, route, session, answer) and
// hands that one object to a worker for requests that may block (database,
// directory, network), getting it back to write the answer: nothing of a
// connection is touched by two threads. Everything else, unsigned requests
// included, is answered on the I/O thread, so they never take a worker.
//
// What one client can make the server hold is bounded: connections by the cap,
// request bodies by one shared budget (a body that would overflow it is
// answered 503 before it is read), headers by a size and the keep-alive time,
// bodies by a size, a total time and a minimum rate after their first
// seconds. Idle and stalled connections are closed by a sweep of each I/O
// thread's connections four times a second, so no timer is armed per request.
//
// Contract: the constructor binds and listens, and throws std::system_error
// naming the address when it cannot. Stop() (also run by the destructor)
// stops accepting, answers late requests 404, lets running requests finish
// and their answers be written for up to `drain`, then closes every
// connection. SetAllowOrigin may be called while serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/rest_server.h"

namespace vh::protocol {

class TlsContext;

struct HttpOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 80;  // 0 picks a free port (tests)
  int io_threads = 0;  // 0: one per core
  int workers = 32;    // requests that may block, running at once
  std::chrono::milliseconds keep_alive{3000};  // idle time, and the time a request's headers may take
  std::chrono::seconds read_timeout{30};        // to receive a request's body in all
  std::chrono::seconds body_grace{5};           // a body may start slowly for this long...
  size_t body_min_rate = 8 * 1024;              // ...then must average this many bytes a second
  size_t header_limit = 16 * 1024;              // larger headers: 431
  size_t body_limit = 4 * 1024 * 1024;          // larger bodies: 413
  size_t max_connections = 0;                   // 0: DefaultMaxConnections()
  size_t max_connections_per_address = 1024;    // from one client address (trusted proxies: no limit)
  size_t body_budget = 64 * 1024 * 1024;        // bytes of bodies held at once, all connections
  std::string trusted_proxy;  // proxies (addresses, networks) whose X-Forwarded-For is believed
  std::chrono::milliseconds drain{10000};       // at stop: how long requests in flight may take
  // HTTPS: with a context, a second listener on tls_port (0 picks a free
  // one), sharing the threads, caps and budget of the plain one.
  std::shared_ptr<TlsContext> tls;
  uint16_t tls_port = 0;
  std::chrono::milliseconds handshake_timeout{5000};  // for a TLS handshake to complete
};

// Raises the soft descriptor limit to the hard one and returns the default
// connection cap it allows: the limit less a reserve for files, the database
// and peers, at most 16384.
size_t DefaultMaxConnections();

// Whether an Accept-Encoding value accepts gzip: listed with a q above 0, or
// not listed while "*" is, with a q above 0.
bool AcceptsGzip(std::string_view accept_encoding);

class HttpServer {
 public:
  HttpServer(RestServer& rest, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Allows cross-origin calls from `origin` ("*" for any); empty allows none.
  void SetAllowOrigin(const std::string& origin);

  uint16_t port() const;
  uint16_t tls_port() const;  // 0 without HTTPS
  void Stop();

  // Loads the TLS certificate and key again for new connections; open ones
  // keep theirs. Logs the outcome; on failure the pair in use stays.
  // False without HTTPS or on failure. Safe while serving.
  bool ReloadTls();
  // The HTTPS context (null without HTTPS); the server keeps ownership.
  TlsContext* tls() const;

  // Open connections now, and bytes of request bodies held now.
  size_t OpenConnections() const;
  // Whether it accepts connections: from the start until Stop() begins.
  bool Listening() const;
  size_t BodyBytesHeld() const;

  // A short description for the log ("HttpServer 0.0.0.0:80, 2 I/O threads, 32 workers").
  std::string Describe() const;

  struct Impl;  // opaque; public so the connection class can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh::protocol
