// The application behind the HTTP server: one interface, called once to
// begin an exchange and, when the answer needs blocking work, once more to
// finish it.
//
// Contract:
// - The HTTP layer reads a request under its limits, then calls Begin on the
//   connection's I/O thread. Begin must not block. It returns what happens
//   next (a small result type):
//     Answered  `ex.answer` holds the answer; it is written at once.
//     Worker    Finish(ex) runs on a worker thread, then the answer is written.
//     Queued    the handler has handed the exchange to a thread of its own
//               (a writer, a maker of a kept answer) and calls `resume`
//               exactly once when `ex.answer` holds the answer; it may call it
//               before Begin returns, from any thread.
//   Until the answer is written, nothing of the connection touches `ex`: one
//   owner at a time.
// - What Begin learned (the route, the session, decoded arguments) goes to
//   Finish in `ex.work`, which the handler owns and keeps from request to
//   request on a connection, so it is made once per connection.
// - Neither call throws: every failure becomes an error answer.
// - Calls come from many threads at once; the handler is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/metrics.h"

namespace vh::http {

// A finished answer body kept for reuse by every request that asks for it:
// the whole text, and its gzip form (empty when too short to compress, or
// zlib failed). Immutable once made, but for `revoked`: its maker sets it
// when a newer one replaces it and its memory must go; a connection still
// sending it is then closed.
struct SharedBody {
  std::string plain;
  std::string gzip;
  mutable std::atomic<bool> revoked{false};
};
using SharedBodyPtr = std::shared_ptr<const SharedBody>;

// The body of an answer too large to hold, made a piece at a time as the
// client takes it: the HTTP layer asks for the next piece only once the one
// before is written, on a worker thread (a piece may block on storage), one
// call at a time. It is destroyed when the body is complete, the client
// goes, or the stream stalls (HttpOptions::stream_stall), on any thread.
struct BodySource {
  virtual ~BodySource() = default;
  // Appends the next piece of the body to `out`; false when that was the
  // last. A throw ends the answer unfinished: the connection is closed
  // without the body's end, so the client cannot take it as whole.
  virtual bool Next(std::string& out) = 0;
};

// The request as the application sees it. The views point into the
// connection's request, which stays unchanged until the answer is written.
struct Request {
  std::string_view method;          // the verb as sent
  std::string_view url;             // the target without its leading '/'
  std::string_view body;
  std::string_view cookie;          // the Cookie header, raw
  std::string_view content_type;
  std::string_view client_address;  // the peer's, or the one a trusted proxy names
};

struct Answer {
  int status = 200;
  int retry_after = 0;            // seconds for a Retry-After header; 0: none
  std::string_view content_type;  // empty: no Content-Type header
  std::string body;               // unused when `shared` is set
  std::string location;           // a Location header, when not empty
  SharedBodyPtr shared;           // a kept body, sent without a copy
  // A body made as it is sent (unused when `shared` is set); its content
  // type must be compressible: it goes gzip-compressed to a client that
  // accepts it, since it is large.
  std::unique_ptr<BodySource> stream;
  // For the request metrics and the access line.
  util::metrics::RequestKind kind = util::metrics::RequestKind::Other;
  bool signed_in = false;      // asked by a signed session: its access line is not throttled
  std::string_view resource;   // what the access line names
};

// What a handler keeps of an exchange between Begin and Finish.
struct Work {
  virtual ~Work() = default;
};

struct Exchange {
  Request request;
  Answer answer;
  std::unique_ptr<Work> work;  // the handler's
};

enum class Step { Answered, Worker, Queued };

// How a handler hands back a Queued exchange: calling it once says the
// answer is ready. Copying it is cheap (no allocation); calls after the
// first do nothing.
class Resume {
 public:
  struct Target {
    virtual ~Target() = default;
    virtual void Resumed() = 0;
  };
  Resume() = default;
  explicit Resume(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  void operator()() {
    if (auto t = std::move(target_)) t->Resumed();
  }

 private:
  std::shared_ptr<Target> target_;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // Whether `url` (without its leading '/') is the application's; others
  // are answered 404 by the HTTP layer.
  virtual bool Serves(std::string_view url) const = 0;

  // The largest body a request for `url` may have. Asked before the body is read.
  virtual size_t MaxBody(std::string_view url) const = 0;

  virtual Step Begin(Exchange& ex, Resume resume) = 0;
  virtual void Finish(Exchange& ex) = 0;

  // A number that changes whenever the application's stored state does,
  // sent with every answer (0: none).
  virtual uint64_t StateCounter() const = 0;
};

}  // namespace vh::http
