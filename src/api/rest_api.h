// The REST API: everything below the root URI, behind the HTTP server's
// Handler (http/handler.h).
//
// Routing (router.cc; names without regard to ASCII case, first match
// wins): a stored table, then the built-in `auth` and `timestamp`, then
// `Service.Method`, then `Service/Method` (a further segment names an
// instance and is ignored). Every request except auth and timestamp needs a
// signed session.
//
// Where each part of an answer is made:
//   rest_api.cc       Begin and Finish: the session check, and which thread
//                     makes the answer
//   auth_resource.cc  nonces, the logon and its refusals (the 429 of the
//                     guessing limits), logout
//   tables.cc         table access
//   methods.cc        method calls: at once, on a worker, through the group
//                     commit, or from a kept answer (the ready answer)
//   args.h, errors.h  argument decoding; the error answers
// Sessions, rights and the guessing windows are session/'s.
//
// Begin runs on the I/O thread and never blocks; what it learned (the
// route, the session, decoded arguments, a logon under way) travels with
// the exchange to Finish, so nothing is done twice.
//
// Errors: a step that can refuse returns std::optional<Refusal> (errors.h);
// "not found" is std::optional or a null pointer; failures are exceptions,
// caught in Begin and Finish where the answer is made (500, or 503 while
// shutting down).
//
// Contract: one RestApi serves all threads at once. Services may be added
// while requests run (the assembly publishes them after the HTTP server is
// listening); they are never removed.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/services.h"
#include "http/handler.h"
#include "model/database.h"
#include "session/account_cache.h"
#include "session/guessing.h"
#include "session/rate_limit.h"
#include "session/sessions.h"

namespace vh::api {

using session::Clock;
using session::SessionUser;

// What routing learned of a request; cheap to make.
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

// Answers `resp` with the error answer for `status` and `text`.
void SetError(http::Answer& resp, int status, std::string_view text = {});
// Answers `resp` with the error answer of `refusal`.
void SetError(http::Answer& resp, const Refusal& refusal);

class RestApi : public http::Handler {
 public:
  // `db` must outlive the API. `clock` drives sessions, nonces and the
  // guessing windows. `guessing` holds for logons (session/guessing.h).
  RestApi(model::Database& db, std::string root, Clock clock = session::SystemClockMs,
          session::SessionLimits limits = {}, session::GuessRules guessing = {}, CallLimits calls = {});
  ~RestApi() override;

  // Publishes a service. At most kMaxServices; throws std::length_error past that.
  void AddService(ServiceDef def);

  Route Prepare(const http::Request& req) const;

  // http::Handler
  bool Serves(std::string_view url) const override;
  // CallLimits::max_call_body, or no limit of the API's for table requests.
  size_t MaxBody(std::string_view url) const override;
  http::Step Begin(http::Exchange& ex, http::Resume resume) override;
  void Finish(http::Exchange& ex) override;
  uint64_t StateCounter() const override { return db_.ChangeCount(); }

  // Begin and, when needed, Finish or the queued answer, waiting for it
  // (tests, tools).
  void Handle(const http::Request& req, http::Answer& resp);

  // From now on every request is answered 503 "Server is shutting down".
  void BeginShutdown() { shutting_down_.store(true); }

  const std::string& root() const { return root_; }
  model::Database& database() { return db_; }
  session::SessionList& sessions() { return sessions_; }
  // Logon attempts answered 429 without a password check, since start.
  uint64_t LogonsRefusedForGuessing() const { return guessing_refused_.load(); }

  static constexpr size_t kMaxServices = 16;

  struct Work;  // what Begin hands to Finish (rest_api.cc)

 private:
  // The session a route needs, or the refusal: 403 without a valid signed
  // session, or for a group that may not call services.
  std::optional<Refusal> Admit(const Route& route, std::shared_ptr<const SessionUser>& session);
  // auth_resource.cc. AuthBegin answers, or returns Worker when the account
  // must be loaded from the database; AuthFinish then completes the logon.
  http::Step AuthBegin(http::Exchange& ex, Work& w);
  void AuthFinish(http::Exchange& ex, Work& w);
  void CompleteLogon(http::Exchange& ex, Work& w);
  // tables.cc
  void Table(http::Exchange& ex, Work& w);
  // methods.cc
  http::Step MethodBegin(http::Exchange& ex, Work& w, http::Resume& resume);
  void CallMethod(http::Exchange& ex, Work& w);
  // The answer of a method that threw `e`.
  static void MethodFailed(const Route& route, std::exception_ptr e, http::Answer& resp);
  // The 500 answer of a request whose handling threw `e`.
  static void Failed(const http::Request& req, const Route& route, const std::exception& e,
                     http::Answer& resp);
  // The refusal when `address` is past its write rate.
  std::optional<Refusal> TakeWrite(std::string_view address);
  const ServiceDef* FindService(std::string_view name) const;

  model::Database& db_;
  const std::string root_;
  session::SessionList sessions_;
  session::AccountCache accounts_;
  const Clock clock_;
  session::PasswordGuard logons_;
  const CallLimits calls_;
  session::RateLimit writes_;  // per client address
  std::atomic<uint64_t> guessing_refused_{0};
  std::array<std::unique_ptr<const ServiceDef>, kMaxServices> services_;
  std::atomic<size_t> service_count_{0};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace vh::api
