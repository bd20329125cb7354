// The REST server: everything below the root URI.
//
// Routing (names without regard to ASCII case, first match wins): a stored
// table, then the built-in `auth` and `timestamp`, then `Service.Method`, then
// `Service/Method` (a further segment names an instance and is ignored).
// Every request except auth and timestamp needs a signed session.
//
// A request goes Prepare (route it), Admit (check its session; cheap, so the
// HTTP layer runs it on its I/O thread and an unsigned request never takes a
// worker), then Execute.
//
// Contract: one RestServer serves all threads at once; Prepare, Admit and
// Execute are thread-safe. Services may be added while requests run (the
// assembly publishes them after the HTTP server is listening); they are never
// removed. Admit and Execute never throw: every failure becomes an error answer.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "model/database.h"
#include "protocol/account_cache.h"
#include "protocol/guessing.h"
#include "protocol/rate_limit.h"
#include "protocol/services.h"
#include "protocol/sessions.h"

namespace vh::protocol {

struct RestRequest {
  std::string_view method;  // the verb as sent
  std::string_view url;     // without its leading '/', beginning with the root
  std::string_view body;
  std::string_view cookie;  // the Cookie header, raw
  std::string_view content_type;
  std::string_view client_address;  // the peer's, or the one a trusted proxy names
};

struct RestResponse {
  int status = 200;
  int retry_after = 0;  // seconds for a Retry-After header; 0: none
  std::string_view content_type;  // empty: no Content-Type header
  std::string body;               // unused when `ready` is set
  std::string location;  // Location header of a created record
  ReadyAnswer ready;     // a kept body, shared with other answers
};

// What Prepare learned of a request; cheap to make, used by Execute.
struct Route {
  enum class Kind { BadVerb, NotFound, Table, Auth, Timestamp, Method } kind = Kind::NotFound;
  std::string_view verb;
  std::string_view resource;  // path after the root, before '?'
  std::string_view params;    // after '?', up to the session_signature parameter
  std::string_view signed_url;  // what the signature covers
  std::string_view signature;   // the digits after session_signature=, or empty
  int table = -1;               // model index
  std::string_view record_id;   // root/<table>/<id>
  const ServiceDef* service = nullptr;
  const MethodDef* method = nullptr;
  // True when executing may block (database, directory, network): the HTTP
  // layer then hands the request to a worker instead of its I/O thread.
  bool blocking = false;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=UTF-8";

// What one client's calls may cost: writes (SavePerson, table changes) per
// second from one address, sustained, with bursts of ten seconds' worth (0:
// no limit), and the largest body of a method call or auth request.
struct CallLimits {
  double writes_per_second = 50;
  size_t max_call_body = 64 * 1024;
};

class RestServer {
 public:
  // `db` must outlive the server. `clock` drives sessions, nonces and the
  // guessing windows. `guessing` holds for logons (guessing.h).
  RestServer(model::Database& db, std::string root, Clock clock = SystemClockMs,
             SessionLimits limits = {}, GuessRules guessing = {}, CallLimits calls = {});

  // Publishes a service. At most kMaxServices; throws std::length_error past that.
  void AddService(ServiceDef def);

  Route Prepare(const RestRequest& req) const;

  // The largest request body the request for `url` (without its leading
  // '/') may have: CallLimits::max_call_body, or no limit of the REST
  // server's for table requests. Asked before the body is read.
  size_t MaxBody(std::string_view url) const;

  // True when the request may go on to Execute, with `session` set when its
  // route needs one. Otherwise `resp` holds the refusal: 503 while shutting
  // down, 403 without a valid signed session, or 403 for a group that may not
  // call services.
  bool Admit(const Route& route, std::shared_ptr<const SessionUser>& session, RestResponse& resp);

  // Answers an admitted request that needs no blocking work now (a nonce, a
  // logon of an account kept in memory, a method's ready answer that is
  // current) and returns true. Otherwise returns false with `resp` untouched
  // apart from its body's capacity, and the request goes to Execute on a worker.
  bool AnswerAtOnce(const RestRequest& req, const Route& route, RestResponse& resp);

  // For an admitted call of a method that is one database write (its
  // MethodDef::write): decodes its arguments and queues the write on the
  // group commit, without blocking. Queued: `done` runs on the writer thread
  // once `resp` holds the answer; until then the caller keeps `req`, `route`,
  // `session` and `resp` alive and untouched. Answered: `resp` holds the
  // argument error, and `done` is never called. No: not such a method, or
  // shutting down; nothing was done.
  enum class Submitted { No, Answered, Queued };
  Submitted SubmitWrite(const RestRequest& req, const Route& route, const SessionUser* session,
                        RestResponse& resp, std::function<void()> done);

  // For an admitted call of a method with a kept answer (MethodDef::
  // when_ready) that AnswerAtOnce could not give: decodes its arguments and
  // asks for the answer without blocking. Queued: `done` runs (at once, or
  // on the service's own thread) once `resp` holds the answer; until then
  // the caller keeps `req`, `route` and `resp` alive and untouched.
  // Answered: `resp` holds the argument error and `done` is never called.
  // No: not such a method, or shutting down; nothing was done.
  Submitted SubmitReady(const RestRequest& req, const Route& route, RestResponse& resp,
                        std::function<void()> done);

  // Answers an admitted request. `session` is what Admit gave.
  void Execute(const RestRequest& req, const Route& route, const SessionUser* session,
               RestResponse& resp);

  // All three steps at once (tests, tools).
  void Handle(const RestRequest& req, RestResponse& resp) {
    Route route = Prepare(req);
    std::shared_ptr<const SessionUser> session;
    if (Admit(route, session, resp)) Execute(req, route, session.get(), resp);
  }

  // From now on every request is answered 503 "Server is shutting down".
  void BeginShutdown() { shutting_down_.store(true); }

  const std::string& root() const { return root_; }
  model::Database& database() { return db_; }
  SessionList& sessions() { return sessions_; }
  // Logon attempts answered 429 without a password check, since start.
  uint64_t LogonsRefusedForGuessing() const { return guessing_refused_.load(); }

  static constexpr size_t kMaxServices = 16;

 private:
  // False only when it would have to block and may not.
  bool Auth(const RestRequest& req, const Route& route, RestResponse& resp, bool may_block);
  void Table(const Route& route, const SessionUser& session, const RestRequest& req,
             RestResponse& resp);
  void CallMethod(const RestRequest& req, const Route& route, const SessionUser& session,
                  RestResponse& resp);
  // The answer of a method that threw `e`.
  static void MethodFailed(const Route& route, std::exception_ptr e, RestResponse& resp);
  const ServiceDef* FindService(std::string_view name) const;

  model::Database& db_;
  const std::string root_;
  SessionList sessions_;
  AccountCache accounts_;
  const Clock clock_;
  PasswordGuard logons_;
  const CallLimits calls_;
  RateLimit writes_;  // per client address
  // False after answering `resp` 429 when `address` is past its write rate.
  bool TakeWrite(std::string_view address, RestResponse& resp);
  std::atomic<uint64_t> guessing_refused_{0};
  std::array<std::unique_ptr<const ServiceDef>, kMaxServices> services_;
  std::atomic<size_t> service_count_{0};
  std::atomic<bool> shutting_down_{false};
};

// Answers `resp` with the error answer for `status` and `text`.
void SetError(RestResponse& resp, int status, std::string_view text = {});

}  // namespace vh::protocol
