// The HTTP server: Beast over Asio, plain HTTP/1.1 with keep-alive.
//
// It listens on a plain port and, when given a TLS context, on an HTTPS port
// too; both feed the same connections, caps and budget.
//
// The rooms of the HTTP layer, which knows nothing of the application
// behind its Handler (handler.h):
//   server.h      the listeners, the I/O threads, the workers, the sweep, the stop
//   admission.h   the connection caps and who makes room, the body budget
//   connection.h  one connection: reading under the limits, the exchange
//                 with the handler, writing the answer
//   transport.h   the plain socket and TLS (the handshake and its deadline,
//                 close_notify)
//   answer.h      the answer on the wire (status line, CORS, gzip, Date)
//   client_address.h  the peer, or the client a trusted proxy names
// The handler answers on the I/O thread what never blocks (unsigned
// requests included, so they never take a worker) and hands the rest to a
// worker or a thread of its own.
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
// connection. After Stop() a Resume may still be called (the handler's own
// threads end later): its exchange is dropped when the server is destroyed,
// so the handler's threads must end before the destructor runs.
// SetAllowOrigin may be called while serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/options.h"

namespace vh::http {

// Raises the soft descriptor limit to the hard one and returns the default
// connection cap it allows: the limit less a reserve for files, the database
// and peers, at most 16384.
size_t DefaultMaxConnections();

class HttpServer {
 public:
  // `handler` must outlive the server.
  HttpServer(Handler& handler, HttpOptions options);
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

  // Open connections now (those holding a place under the caps: a connection
  // closed or refused counts no more), and bytes of request bodies held now.
  size_t OpenConnections() const;
  // Whether it accepts connections: from the start until Stop() begins.
  bool Listening() const;
  size_t BodyBytesHeld() const;

  // A short description for the log ("HttpServer 0.0.0.0:80, 2 I/O threads, 32 workers").
  std::string Describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh::http
