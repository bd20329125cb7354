// The settings of the HTTP server: addresses, threads, time-outs and the
// bounds of what one client can make it hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vh::http {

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
  // A streamed answer (Answer::stream) whose client takes no piece of it for
  // this long is ended: what it holds (a read snapshot) goes.
  std::chrono::seconds stream_stall{10};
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

}  // namespace vh::http
