/*
 * Takes each request through routing, the shutdown test and the session check, then answers it at
 * once or passes it on. Begin stores what it learns in the exchange's Work, and Finish resumes
 * from there on a worker, so Finish must follow a Begin on the same exchange. Exceptions in either
 * become a 500 through Failed, while Handle drives the same steps synchronously.
 */
#include "api/rest_api.h"

#include <spdlog/spdlog.h>

#include <future>

#include "api/work.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::api {
namespace {

util::metrics::RequestKind MetricKind(Route::Kind k) {
  using util::metrics::RequestKind;
  switch (k) {
    case Route::Kind::Auth: return RequestKind::Auth;
    case Route::Kind::Timestamp: return RequestKind::Timestamp;
    case Route::Kind::Method: return RequestKind::Method;
    case Route::Kind::Table: return RequestKind::Table;
    default: return RequestKind::Other;
  }
}

}  // namespace

// Drops a kept answer already attached, so only the error body remains. The retry time is left as
// it was; the overload for a Refusal sets it afterwards.
void SetError(http::Answer& resp, int status, std::string_view text) {
  resp.status = status;
  resp.content_type = kJsonContentType;
  resp.shared.reset();
  resp.body = ErrorBody(status, text);
}

void SetError(http::Answer& resp, const Refusal& refusal) {
  SetError(resp, refusal.status, refusal.text);
  resp.retry_after = refusal.retry_after;
}

// Members are initialized in the order the class declares them: root_ and sessions_ copy root and
// clock before the moves empty them, so reordering the declarations could leave a member with a
// moved-from value. The burst is ten times the rate: 50 writes per second allow 500 at once.
RestApi::RestApi(model::Database& db, std::string root, Clock clock, session::SessionLimits limits,
                 session::GuessRules guessing, CallLimits calls)
    : db_(db),
      root_(root),
      sessions_(std::move(root), clock, limits),
      accounts_(db),
      clock_(std::move(clock)),
      logons_(std::move(guessing)),
      calls_(calls),
      writes_(calls.writes_per_second, calls.writes_per_second * 10) {}

RestApi::~RestApi() = default;

// NotFound takes the default path too, so an unsigned request for an unknown resource gets 403,
// not 404. The session is filled in even when the rights test then refuses the call.
std::optional<Refusal> RestApi::Admit(const Route& route, std::shared_ptr<const SessionUser>& session) {
  switch (route.kind) {
    case Route::Kind::BadVerb:
    case Route::Kind::Auth:
    case Route::Kind::Timestamp:
      return std::nullopt;
    default:
      break;
  }
  if (!route.signature.empty()) session = sessions_.Check(route.signed_url, route.signature);
  if (!session) return Refusal{403, session::AuthFailureText(session::AuthFailure::InvalidSignature)};
  if (route.kind == Route::Kind::Method && !session->rights.AllowsService())
    return Refusal{403, session::AuthFailureText(session::AuthFailure::RemoteServiceExecutionNotAllowed)};
  return std::nullopt;
}

// The session is checked here, on the I/O thread, so an unsigned request
// never takes a worker.
http::Step RestApi::Begin(http::Exchange& ex, http::Resume resume) {
  Work& w = WorkOf(ex);
  w.Reset();
  const http::Request& req = ex.request;
  http::Answer& resp = ex.answer;
  try {
    w.route = Prepare(req);
    resp.kind = MetricKind(w.route.kind);
    resp.resource = w.route.resource;
    if (shutting_down_.load(std::memory_order_relaxed)) {
      SetError(resp, 503, "Server is shutting down");
      return http::Step::Answered;
    }
    auto refusal = Admit(w.route, w.session);
    // Set before the refusal is handled, so a valid session without service rights still counts as
    // signed in.
    resp.signed_in = w.session != nullptr;
    if (refusal) {
      SetError(resp, *refusal);
      return http::Step::Answered;
    }
    switch (w.route.kind) {
      case Route::Kind::BadVerb:
        SetError(resp, 400, "Unknown Verb " + std::string(req.method));
        return http::Step::Answered;
      case Route::Kind::Timestamp:
        resp.status = 200;
        resp.content_type = kTextContentType;
        resp.body = std::to_string(session::SystemClockMs() / 1000);
        return http::Step::Answered;
      case Route::Kind::Auth:
        return AuthBegin(ex, w);
      case Route::Kind::Table:
        return http::Step::Worker;
      case Route::Kind::Method:
        return MethodBegin(ex, w, resume);
      case Route::Kind::NotFound:
        break;
    }
    SetError(resp, 404);
  } catch (const std::exception& e) {
    Failed(req, w.route, e, resp);
  }
  return http::Step::Answered;
}

void RestApi::Finish(http::Exchange& ex) {
  Work& w = WorkOf(ex);
  http::Answer& resp = ex.answer;
  try {
    // Tested again because shutdown may have begun after Begin handed the request over.
    if (shutting_down_.load(std::memory_order_relaxed)) return SetError(resp, 503, "Server is shutting down");
    if (w.route.kind == Route::Kind::Auth) return AuthFinish(ex, w);
    // Begin sends no other request here without its session; checked again
    // so that no path can skip it.
    if (!w.session) return SetError(resp, 403, session::AuthFailureText(session::AuthFailure::InvalidSignature));
    if (w.route.kind == Route::Kind::Table) return Table(ex, w);
    if (w.route.kind == Route::Kind::Method) return CallMethod(ex, w);
    SetError(resp, 404);
  } catch (const std::exception& e) {
    Failed(ex.request, w.route, e, resp);
  }
}

void RestApi::Failed(const http::Request& req, const Route& route, const std::exception& e,
                     http::Answer& resp) {
  // As a method's errors: one line a second per verb, table and error class.
  static util::KeyedLogThrottle throttle;
  const std::string cls = ClassNameOf(e);
  if (uint64_t more;
      throttle.Allow(std::string(route.verb) + " " + std::to_string(route.table) + " " + cls, more))
    spdlog::error("{} {}: {}{}", req.method, util::Sample(route.resource), e.what(), util::LeftOut(more));
  // SetError with a plain status touches neither of these, so values from a half-made answer would
  // otherwise go out with the 500.
  resp.retry_after = 0;
  resp.location.clear();
  SetError(resp, 500, ExceptionObject(cls, route.resource, ShownMessageOf(e)));
}

void RestApi::Handle(const http::Request& req, http::Answer& resp) {
  struct Waiter : http::Resume::Target {
    std::promise<void> done;
    void Resumed() override { done.set_value(); }
  };
  // Shared ownership lets the Resume keep the waiter alive by itself. The future is taken before
  // Begin, so a completion that arrives before the wait is not lost.
  auto waiter = std::make_shared<Waiter>();
  auto ready = waiter->done.get_future();
  http::Exchange ex;
  ex.request = req;
  switch (Begin(ex, http::Resume(waiter))) {
    case http::Step::Answered:
      break;
    case http::Step::Worker:
      // The calling thread plays the worker here, so it may block on the database.
      Finish(ex);
      break;
    case http::Step::Queued:
      // Queued callbacks hold references to ex, which lives on this stack; returning before they
      // resume would leave them dangling.
      ready.wait();
      break;
  }
  resp = std::move(ex.answer);
}

}  // namespace vh::api
