/*
 * Turns REST requests into answers from tables, logons and service methods. Prepare sorts a URL
 * into a Route, Admit checks its signature and session, and then Execute, AnswerAtOnce,
 * SubmitWrite or SubmitReady fills the response. Execute does the whole job on the calling thread,
 * while the other three may decline a route, which then goes the usual way. A Route points into
 * the request's URL text and into the registered services, so the request must outlive it. The
 * shutdown flag is read again at each of these steps, as it can change between them.
 */
#include "protocol/rest_server.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <charconv>
#include <stdexcept>

#include "util/ascii.h"
#include "util/json.h"
#include "util/log_throttle.h"
#include "util/metrics.h"
#include "model/records.h"
#include "model/schema.h"
#include "protocol/args.h"
#include "protocol/client_address.h"
#include "protocol/errors.h"
#include "protocol/query.h"

namespace vh::protocol {
namespace {

// Matched with regard to case. Its length, 18, is how far Prepare skips to reach the signature
// itself.
constexpr std::string_view kSignatureParam = "session_signature=";

// The verbs the REST server knows; OPTIONS never reaches it.
bool KnownVerb(std::string_view v) {
  // Compared with regard to case, so "get" is unknown. Being listed only gets a verb past Prepare:
  // Table still answers 400 to LOCK, for one.
  static constexpr std::string_view kVerbs[] = {"GET",   "POST", "PUT",   "DELETE", "HEAD",
                                                "BEGIN", "END",  "ABORT", "LOCK",   "UNLOCK",
                                                "STATE", "OPTIONS"};
  for (auto k : kVerbs)
    if (v == k) return true;
  return false;
}

// Cuts the first segment off `path` and returns it: "a/b/c" returns "a" and leaves "b/c". Without
// a slash the whole text is returned and `path` becomes empty, so a further call yields an empty
// segment and not an error.
std::string_view NextSegment(std::string_view& path) {
  size_t slash = path.find('/');
  std::string_view seg = path.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  return seg;
}

// Name=value parameters of an auth request, names without regard to case.
struct AuthParams {
  // The flags record that a name was seen, whatever its value. Auth chooses between logout, nonce
  // and logon by them, so an empty Session still means logout.
  std::string user_name, password, client_nonce, session, session_hex;
  bool has_user_name = false, has_client_nonce = false, has_session = false,
       has_session_hex = false;

  void Read(std::string_view query) {
    ForEachParam(query, [&](std::string_view key, std::string_view value) {
      if (ascii::IEquals(key, "UserName")) user_name = value, has_user_name = true;
      else if (ascii::IEquals(key, "Password")) password = value;
      else if (ascii::IEquals(key, "ClientNonce")) client_nonce = value, has_client_nonce = true;
      else if (ascii::IEquals(key, "Session")) session = value, has_session = true;
      else if (ascii::IEquals(key, "SessionHex")) session_hex = value, has_session_hex = true;
    });
  }
};

// The JSON form follows the type SQLite reports for this row's value, so one column can give a
// number in one row and null in the next.
void AppendColumnValue(std::string& out, const model::Statement& st, int i) {
  switch (st.ColumnType(i)) {
    case SQLITE_INTEGER: out += std::to_string(st.ColumnInt(i)); break;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st.raw(), i);
      out += boost::json::serialize(boost::json::value(d));
      break;
    }
    case SQLITE_NULL: out += "null"; break;
    default: AppendJsonString(out, st.ColumnText(i));
  }
}

// Takes only a whole decimal number above zero: "12" gives 12, while "", "0", "-3", "12x" and a
// number too large for int64_t give nullopt.
std::optional<int64_t> ParseId(std::string_view s) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

// Replaces status, type and body but leaves the other fields alone. Callers therefore set
// retry_after themselves, and MethodFailed drops a ready answer before calling this.
void SetError(RestResponse& resp, int status, std::string_view text) {
  resp.status = status;
  resp.content_type = kJsonContentType;
  resp.body = ErrorBody(status, text);
}

// Members are initialized in the order the class declares them, whatever the order here. root_
// must come before sessions_, and sessions_ before clock_, or one of them would copy from an
// argument already moved away.
RestServer::RestServer(model::Database& db, std::string root, Clock clock, SessionLimits limits,
                       GuessRules guessing, CallLimits calls)
    : db_(db),
      root_(root),
      sessions_(std::move(root), clock, limits),
      accounts_(db),
      clock_(std::move(clock)),
      logons_(std::move(guessing)),
      calls_(calls),
      writes_(calls.writes_per_second, calls.writes_per_second * 10) {}

// Asks Prepare what the URL names, so the limit follows the same rules as the later routing. The
// made-up POST is needed because an empty verb would end as BadVerb before the table lookup.
// Tables get no limit here; logons, methods and unknown names get max_call_body.
size_t RestServer::MaxBody(std::string_view url) const {
  RestRequest req;
  req.method = "POST";
  req.url = url;
  return Prepare(req).kind == Route::Kind::Table ? SIZE_MAX : calls_.max_call_body;
}

// Returns true when the write may go on. Otherwise it has already filled `resp` with a 429 and the
// seconds to wait, and the caller must just return.
bool RestServer::TakeWrite(std::string_view address, RestResponse& resp) {
  const int64_t wait = writes_.Take(AddressKey(address), clock_());
  if (!wait) return true;
  util::metrics::Add(util::metrics::Get().writes_refused_rate);
  // Only the log line is throttled; the metric and the 429 happen at each refusal.
  static util::LogThrottle throttle;
  if (uint64_t more; throttle.Allow(more))
    spdlog::warn("Write refused: {} is past its write rate; retry in {} s{}", util::Sample(address),
                 wait, util::LeftOut(more));
  SetError(resp, 429, "Too many writes from this address; try again in " + std::to_string(wait) + " s");
  resp.retry_after = static_cast<int>(wait);
  return false;
}

// The count is read and later stored, not incremented in one step, so two calls at once would take
// the same slot: services must be added by one thread at a time. Lookups may run meanwhile.
void RestServer::AddService(ServiceDef def) {
  size_t n = service_count_.load();
  if (n >= kMaxServices) throw std::length_error("too many services");
  services_[n] = std::make_unique<const ServiceDef>(std::move(def));
  // Stored after the slot is filled. The release pairs with the acquire in FindService, so a
  // reader that sees the new count also sees the finished service.
  service_count_.store(n + 1, std::memory_order_release);
}

// Searches in order of adding, without regard to case, so of two services with one name the first
// is found. The pointer stays good while the server lives, since filled slots are not replaced.
const ServiceDef* RestServer::FindService(std::string_view name) const {
  const size_t n = service_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (ascii::IEquals(services_[i]->name, name)) return services_[i].get();
  return nullptr;
}

// Splits the URL and looks names up, without checking the session or its rights. The root is cut
// off by its length and not compared, so the caller must have matched it already; the min keeps a
// shorter URL from throwing.
Route RestServer::Prepare(const RestRequest& req) const {
  Route r;
  r.verb = req.method;
  std::string_view rest = req.url.substr(std::min(root_.size(), req.url.size()));
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  size_t q = rest.find('?');
  r.resource = rest.substr(0, q);
  r.signed_url = req.url;
  if (q != std::string_view::npos) {
    r.params = rest.substr(q + 1);
    size_t at = r.params.starts_with(kSignatureParam) ? 0 : r.params.find("&session_signature=");
    if (at != std::string_view::npos) {
      // For "a=1&session_signature=X", `at` is 3 and the signature starts at 4 + 18 = 22. When the
      // signature is the only parameter, `at` is 0 and it starts at 18.
      const size_t digits = (at == 0 ? 0 : at + 1) + kSignatureParam.size();
      // Runs to the end of the URL, so the signature has to be the last parameter; anything after
      // it would be taken as part of it.
      r.signature = r.params.substr(digits);
      // A shorter value counts as no signature, which Admit refuses, but it is still cut from
      // signed_url and params below.
      if (r.signature.size() < 24) r.signature = {};
      // The signed URL ends before the '?' or '&' that introduces the signature.
      const size_t params_start = static_cast<size_t>(r.params.data() - req.url.data());
      // With the URL "api/T?a=1&session_signature=X", params_start is 6 and `at` is 3, which
      // leaves "api/T?a=1". Without "a=1&" it is 6 + 0 - 1 = 5, which leaves "api/T" and drops the
      // '?' too.
      r.signed_url = req.url.substr(0, params_start + at - (at == 0 ? 1 : 0));
      r.params = r.params.substr(0, at);
    }
  }
  if (!KnownVerb(req.method)) {
    r.kind = Route::Kind::BadVerb;
    return r;
  }
  std::string_view path = r.resource;
  std::string_view first = NextSegment(path);
  // Tables are tried first, so a table hides a service of the same name in the "Name/Method" form.
  if (auto t = model::FindTable(first)) {
    r.kind = Route::Kind::Table;
    r.table = t->index;
    r.record_id = NextSegment(path);
    r.blocking = true;
  } else if (ascii::IEquals(first, "auth")) {
    r.kind = Route::Kind::Auth;
    r.blocking = true;
  } else if (ascii::IEquals(first, "timestamp")) {
    r.kind = Route::Kind::Timestamp;
  } else {
    // "Calc.Add" and "Calc/Add" both mean method Add of service Calc. When either name is not
    // found the kind stays as it was, and Execute answers 404, though only to a caller with a
    // session.
    std::string_view service_name = first, method_name;
    if (size_t dot = first.find('.'); dot != std::string_view::npos) {
      service_name = first.substr(0, dot);
      method_name = first.substr(dot + 1);
    } else {
      method_name = NextSegment(path);
    }
    if (const ServiceDef* s = FindService(service_name)) {
      for (const MethodDef& m : s->methods) {
        if (!ascii::IEquals(m.name, method_name)) continue;
        r.kind = Route::Kind::Method;
        r.service = s;
        r.method = &m;
        r.blocking = m.blocking;
        break;
      }
    }
  }
  return r;
}

// Returns false when `resp` already holds the refusal. Without a signature `session` is left as it
// came in, so the caller must pass it null for an unsigned call to be refused.
bool RestServer::Admit(const Route& route, std::shared_ptr<const SessionUser>& session,
                       RestResponse& resp) {
  if (shutting_down_.load(std::memory_order_relaxed)) {
    SetError(resp, 503, "Server is shutting down");
    return false;
  }
  switch (route.kind) {
    // These need no session: Execute owes a bad verb its 400, a logon is how a session is gained,
    // and Auth checks the signature of a logout itself.
    case Route::Kind::BadVerb:
    case Route::Kind::Auth:
    case Route::Kind::Timestamp:
      return true;
    default:
      break;
  }
  if (!route.signature.empty()) session = sessions_.Check(route.signed_url, route.signature);
  if (!session) {
    SetError(resp, 403, AuthFailureText(AuthFailure::InvalidSignature));
    return false;
  }
  // Only the right to call services is checked here. Table rights depend on the verb too, and
  // Table checks them.
  if (route.kind == Route::Kind::Method && !session->rights.AllowsService()) {
    SetError(resp, 403, AuthFailureText(AuthFailure::RemoteServiceExecutionNotAllowed));
    return false;
  }
  return true;
}

// The path that can answer each kind of route, and may block on the database or on a method.
// `session` may be null only for the kinds that Admit lets through without one.
void RestServer::Execute(const RestRequest& req, const Route& route, const SessionUser* session,
                         RestResponse& resp) {
  try {
    // Checked again because the shutdown may have begun after Admit.
    if (shutting_down_.load(std::memory_order_relaxed)) {
      SetError(resp, 503, "Server is shutting down");
      return;
    }
    switch (route.kind) {
      case Route::Kind::BadVerb:
        SetError(resp, 400, "Unknown Verb " + std::string(req.method));
        return;
      case Route::Kind::Auth:
        // With may_block true, Auth always fills the answer, so its result is not needed.
        Auth(req, route, resp, true);
        return;
      case Route::Kind::Timestamp:
        resp.status = 200;
        resp.content_type = kTextContentType;
        // Whole seconds, rounded down, of the system clock and not of the injected clock_.
        resp.body = std::to_string(SystemClockMs() / 1000);
        return;
      default:
        break;
    }
    if (!session) {  // Admit refuses these; kept so that no caller can skip it
      SetError(resp, 403, AuthFailureText(AuthFailure::InvalidSignature));
      return;
    }
    if (route.kind == Route::Kind::Table) {
      Table(route, *session, req, resp);
    } else if (route.kind == Route::Kind::Method) {
      CallMethod(req, route, *session, resp);
    } else {
      SetError(resp, 404);
    }
  } catch (const std::exception& e) {
    spdlog::error("{} {}: {}", req.method, route.resource, e.what());
    // Drops whatever was half built, such as the rows Table had already written to the body.
    resp = {};
    SetError(resp, 500, ExceptionObject(ClassNameOf(e), route.resource, e.what()));
  }
}

// Answers without waiting where that is possible: logons whose account is in memory, and methods
// whose answer is ready. False means the request must take the usual path. It checks no session,
// so Admit has to come first.
bool RestServer::AnswerAtOnce(const RestRequest& req, const Route& route, RestResponse& resp) {
  if (shutting_down_.load(std::memory_order_relaxed)) return false;
  if (route.kind == Route::Kind::Auth) {
    try {
      return Auth(req, route, resp, false);
    } catch (const std::exception&) {
      return false;  // the usual path reports it
    }
  }
  if (route.kind != Route::Kind::Method || !route.method->ready) return false;
  // Arguments that do not decode get their error answer on the usual path.
  Args args;
  DecodeFailure fail;
  // The decoded values go nowhere, as `ready` takes no arguments; decoding only makes sure that a
  // malformed call is not answered with 200.
  if (!DecodeArgs(*route.service, *route.method, req.body, route.params, args, fail)) return false;
  try {
    // The false allows the method to have no answer yet, which is tested below. CallMethod passes
    // true and takes what it gets.
    resp.ready = route.method->ready(false);
  } catch (const std::exception&) {
    return false;  // the usual path reports it
  }
  if (!resp.ready) return false;
  resp.status = 200;
  resp.content_type = kJsonContentType;
  resp.body.clear();
  return true;
}

// Runs the method on the calling thread. Its exceptions are caught here and not in Execute, so
// that the error names the service and method instead of the URL's resource.
void RestServer::CallMethod(const RestRequest& req, const Route& route,
                            const SessionUser& session, RestResponse& resp) {
  Args args;
  DecodeFailure fail;
  if (!DecodeArgs(*route.service, *route.method, req.body, route.params, args, fail)) {
    SetError(resp, fail.status, fail.text);
    return;
  }
  CallContext ctx{session.user.LogonName, req.cookie, session.session_id, req.client_address};
  // Holds a pointer to `ctx`, so `ctx` is declared first and destroyed last.
  CallScope scope(&ctx);
  try {
    if (route.method->ready) {
      resp.ready = route.method->ready(true);
      resp.body.clear();
    } else {
      Result result = route.method->call(args);
      // AppendAnswerBody adds to the body, so old text has to go first.
      resp.body.clear();
      AppendAnswerBody(resp.body, result);
    }
    resp.status = 200;
    resp.content_type = kJsonContentType;
  } catch (const std::exception&) {
    MethodFailed(route, std::current_exception(), resp);
  }
}

// Takes the error as an exception_ptr because it may come from a callback as well as from a catch
// block; rethrowing it gives back its type. An exception not derived from std::exception gets a
// 500 without details.
void RestServer::MethodFailed(const Route& route, std::exception_ptr error, RestResponse& resp) {
  const std::string where = route.service->name + "." + route.method->name;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string cls = ClassNameOf(e);
    spdlog::error("{} raised {}: {}", where, cls, e.what());
    // `ready` may have been set before the failure, and the error now stands in the body.
    resp.ready.reset();
    SetError(resp, 500, ExceptionObject(cls, where, e.what()));
  } catch (...) {
    spdlog::error("{} raised an unknown exception", where);
    resp.ready.reset();
    SetError(resp, 500);
  }
}

// Hands a write method to the database's queue. No means the call is not for this path, Answered
// means `resp` is filled and `done` will not be called, and Queued means `done` reports the end.
// The queued work refers to req, route, session and resp, so the caller must keep all four alive
// until then.
RestServer::Submitted RestServer::SubmitWrite(const RestRequest& req, const Route& route,
                                              const SessionUser* session, RestResponse& resp,
                                              std::function<void()> done) {
  if (route.kind != Route::Kind::Method || !route.method->write || !session ||
      shutting_down_.load(std::memory_order_relaxed))
    return Submitted::No;
  // Taken before the arguments are decoded, so malformed calls use up the address's write rate as
  // well.
  if (!TakeWrite(req.client_address, resp)) return Submitted::Answered;
  // Shared with the queued write, which may run after this function has returned.
  auto args = std::make_shared<Args>();
  DecodeFailure fail;
  if (!DecodeArgs(*route.service, *route.method, req.body, route.params, *args, fail)) {
    SetError(resp, fail.status, fail.text);
    return Submitted::Answered;
  }
  const size_t bytes = req.body.size() + route.params.size();
  db_.SubmitWrite(
      [&req, &route, session, &resp, args](model::Connection& c) {
        // Built inside the write and not outside it, since a local of SubmitWrite could be gone by
        // the time this runs.
        CallContext ctx{session->user.LogonName, req.cookie, session->session_id,
                        req.client_address};
        CallScope scope(&ctx);
        Result result = route.method->write(c, *args);
        resp.body.clear();
        AppendAnswerBody(resp.body, result);
        resp.status = 200;
        resp.content_type = kJsonContentType;
      },
      [&route, &resp, done = std::move(done)](std::exception_ptr error) {
        // A commit that failed after the write ran takes its answer back.
        if (error) MethodFailed(route, error, resp);
        // Comes last, because the caller may let go of the request and response once it is called.
        done();
      },
      bytes);
  return Submitted::Queued;
}

// The counterpart of SubmitWrite for methods that deliver their answer later through a callback:
// same results, and route and resp must live until `done` is called. It takes no write rate, and
// the arguments are decoded only to refuse malformed ones.
RestServer::Submitted RestServer::SubmitReady(const RestRequest& req, const Route& route,
                                              RestResponse& resp, std::function<void()> done) {
  if (route.kind != Route::Kind::Method || !route.method->when_ready ||
      shutting_down_.load(std::memory_order_relaxed))
    return Submitted::No;
  Args args;
  DecodeFailure fail;
  if (!DecodeArgs(*route.service, *route.method, req.body, route.params, args, fail)) {
    SetError(resp, fail.status, fail.text);
    return Submitted::Answered;
  }
  route.method->when_ready(
      [&route, &resp, done = std::move(done)](ReadyAnswer answer, std::exception_ptr error) {
        // Either the error or the answer fills `resp`, and `done` follows in both cases, so a
        // failed method does not leave the caller waiting.
        if (error) {
          MethodFailed(route, error, resp);
        } else {
          resp.ready = std::move(answer);
          resp.body.clear();
          resp.status = 200;
          resp.content_type = kJsonContentType;
        }
        done();
      });
  return Submitted::Queued;
}

// Serves logout, nonce and logon, told apart by the parameters present. It returns false only when
// may_block is false and the account is not in memory; `resp` is then untouched, and the usual
// path starts again from the top.
bool RestServer::Auth(const RestRequest& req, const Route& route, RestResponse& resp,
                      bool may_block) {
  AuthParams p;
  p.Read(route.params);
  // Read after the URL, so for a name given in both places the body's value wins.
  if (!req.body.empty() && req.method == "POST") p.Read(req.body);

  // Logout: a signed request naming its own session.
  if (p.has_session || p.has_session_hex) {
    std::shared_ptr<const SessionUser> session;
    if (!route.signature.empty()) session = sessions_.Check(route.signed_url, route.signature);
    uint32_t id = 0;
    bool parsed = false;
    // Session is decimal and SessionHex is base 16: "255" and "ff" name the same session. Session
    // wins when both are given, and trailing characters make either invalid.
    if (p.has_session) {
      auto [e, ec] = std::from_chars(p.session.data(), p.session.data() + p.session.size(), id);
      parsed = ec == std::errc() && e == p.session.data() + p.session.size();
    } else {
      auto [e, ec] = std::from_chars(p.session_hex.data(),
                                     p.session_hex.data() + p.session_hex.size(), id, 16);
      parsed = ec == std::errc() && e == p.session_hex.data() + p.session_hex.size();
    }
    // The id must be that of the session that signed the request, so a session can close only
    // itself.
    if (session && parsed && id == session->session_id &&
        sessions_.Logout(id, p.user_name)) {
      spdlog::info("Session {} of {} closed by logout", id, session->user.LogonName);
      resp.status = 200;
      resp.content_type = {};
      resp.body.clear();
      return true;
    }
    SetError(resp, 400);
    return true;
  }
  if (!p.has_user_name) {
    SetError(resp, 400);
    return true;
  }
  // Nonce request.
  if (!p.has_client_nonce || p.client_nonce.size() <= 32) {
    // A ClientNonce of 32 characters or fewer counts as none. The client gets the server's nonce
    // and logs on with a second request that carries a longer one. The name is not looked up here,
    // so an unknown one gets a nonce too.
    resp.status = 200;
    resp.content_type = kJsonContentType;
    resp.body = "{\"result\":\"" + sessions_.Nonce() + "\"}";
    return true;
  }
  // Logon. A name or an address past its guessing limits is refused before
  // any check, until the window has room again (guessing.h says whom each
  // limit refuses). Every line a refusal writes is throttled: any client can
  // cause them.
  const int64_t now = clock_();
  const std::string_view address = req.client_address;
  // Zero means the logon may go on; otherwise it is the number of seconds until a new try.
  if (const int64_t wait = logons_.RetryAfter(address, p.user_name, now)) {
    guessing_refused_.fetch_add(1, std::memory_order_relaxed);
    util::metrics::Add(util::metrics::Get().logons_guessing);
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused without a check: too many failed logons from {} (for {}); "
                   "retry in {} s{}",
                   address.empty() ? "an unknown address" : util::Sample(address),
                   util::Sample(p.user_name), wait, util::LeftOut(more));
    SetError(resp, 429, "Too many failed logons; try again in " + std::to_string(wait) + " s");
    resp.retry_after = static_cast<int>(wait);
    return true;
  }
  // The account comes from memory when it is current there.
  AccountCache::AccountPtr account = accounts_.Find(p.user_name);
  // Only a miss in memory leads to the database, which is why a caller that must not block is sent
  // back here.
  if (!account) {
    if (!may_block) return false;
    account = accounts_.Load(p.user_name);
  }
  if (!account) {
    // Not counted: a name that does not exist guards no password, and
    // counting it would let made-up names refuse a lab's real ones.
    util::metrics::Add(util::metrics::Get().logons_unknown_user);
    // Each kind of refusal has a throttle of its own, so a flood of unknown names does not silence
    // the lines about wrong passwords.
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused: unknown user {}{}", util::Sample(p.user_name), util::LeftOut(more));
    SetError(resp, 403, AuthFailureText(AuthFailure::UnknownUser));
    return true;
  }
  // Both refer into `account`, which therefore has to stay in scope until the answer is built.
  const model::AuthUser& user = account->user;
  const model::AuthGroup& group = account->group;
  auto logon = sessions_.Logon(user, group, p.client_nonce, p.password, AddressKey(address));
  if (!logon) {
    // Counted under the account's own LogonName, not the text the client sent.
    logons_.Failed(address, user.LogonName, now);
    util::metrics::Add(util::metrics::Get().logons_invalid_password);
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused: invalid password for {}{}", util::Sample(user.LogonName),
                   util::LeftOut(more));
    SetError(resp, 403, AuthFailureText(AuthFailure::InvalidPassword));
    return true;
  }
  logons_.Succeeded(address, user.LogonName);
  util::metrics::Add(util::metrics::Get().logons_accepted);
  if (logons_.Exempt(user.LogonName)) {
    // The shared account's password is public: its logons are anyone's to make.
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::info("Session {} opened for {} (group {}){}", logon->session->session_id,
                   user.LogonName, group.Ident, util::LeftOut(more));
  } else {
    spdlog::info("Session {} opened for {} (group {})", logon->session->session_id,
                 user.LogonName, group.Ident);
  }
  std::string& b = resp.body;
  // Assigning replaces any older body. Text values go through AppendJsonString because they may
  // hold quotes; the numbers need no escaping.
  b = "{\"result\":";
  AppendJsonString(b, logon->key_text);
  b += ",\"logonid\":" + std::to_string(user.ID);
  b += ",\"logonname\":";
  AppendJsonString(b, user.LogonName);
  b += ",\"logondisplay\":";
  AppendJsonString(b, user.DisplayName);
  b += ",\"logongroup\":" + std::to_string(group.ID);
  b += ",\"timeout\":" + std::to_string(group.SessionTimeout);
  b += ",\"server\":\"varnholtsample\",\"version\":\"\"}";
  resp.status = 200;
  resp.content_type = kJsonContentType;
  return true;
}

// Maps a verb to one SQL statement on one table. Table and column names in the SQL come from the
// model, and values from the request are bound as parameters; keep it so when adding statements.
void RestServer::Table(const Route& route, const SessionUser& session, const RestRequest& req,
                       RestResponse& resp) {
  TableAccess access;
  const std::string_view v = route.verb;
  if (v == "GET" || v == "HEAD") access = TableAccess::Read;
  else if (v == "POST") access = TableAccess::Add;
  else if (v == "PUT") access = TableAccess::Change;
  else if (v == "DELETE") access = TableAccess::Delete;
  else return SetError(resp, 400);
  // Rights come before the write rate, so a call refused for its rights uses none of it. A bad id
  // or body is found later and does.
  if (!session.rights.Allows(access, route.table)) return SetError(resp, 403);
  if (access != TableAccess::Read && !TakeWrite(req.client_address, resp)) return;

  const model::TableDef& def = model::Model()[static_cast<size_t>(route.table)];
  std::optional<int64_t> id;
  // Without an id, GET reads the whole table, POST adds a row, and PUT and DELETE are refused
  // below.
  if (!route.record_id.empty()) {
    id = ParseId(route.record_id);
    if (!id) return SetError(resp, 400);
  }
  // Blob columns are left out of reads here and of writes below. A table with Name and a blob
  // Photo gives "ID,Name".
  std::string columns = "ID";
  for (const auto& col : def.columns)
    if (!col.blob) columns += std::string(",") + col.name;

  resp.content_type = kJsonContentType;
  if (access == TableAccess::Read) {
    auto c = db_.Acquire();
    std::string sql = "SELECT " + columns + " FROM " + def.name;
    sql += id ? " WHERE ID=?" : " ORDER BY ID";
    auto st = c->Prepare(sql);
    if (id) st.Bind(1, *id);
    std::string& out = resp.body;
    // One record is a bare object and a list is an array, so an empty table gives "[]".
    out = id ? "" : "[";
    bool any = false;
    while (st.Step()) {
      if (any) out += ',';
      any = true;
      out += '{';
      for (int i = 0; i < st.ColumnCount(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, st.ColumnName(i));
        out += ':';
        AppendColumnValue(out, st, i);
      }
      out += '}';
    }
    if (!id) out += ']';
    // Known only after stepping. SetError replaces the empty body and the status.
    if (id && !any) return SetError(resp, 404);
    resp.status = 200;
    return;
  }
  if (access == TableAccess::Delete) {
    // Without this check a DELETE on the bare table name would reach the transaction with no id to
    // bind.
    if (!id) return SetError(resp, 400);
    const bool deleted = model::WriteTransaction(db_, [&](model::Connection& c) {
      auto st = c.Prepare(std::string("DELETE FROM ") + def.name + " WHERE ID=?");
      st.Bind(1, *id);
      st.Step();
      return c.Changes() != 0;
    });
    if (!deleted) return SetError(resp, 404);
    // Reached only after the transaction has returned and a row is gone.
    db_.NoteChange();
    resp.status = 200;
    resp.content_type = {};
    resp.body.clear();
    return;
  }
  // Add or change: a JSON object whose members name columns (others ignored).
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.body, ec);
  if (ec || !body.is_object()) return SetError(resp, 400);
  if (access == TableAccess::Change && !id) return SetError(resp, 400);
  // Points into `body` and the model's column names, so `body` must live until the values are
  // bound.
  std::vector<std::pair<const char*, const boost::json::value*>> values;
  // Going by the model's columns fixes the order of the values and drops members that name no
  // column.
  for (const auto& col : def.columns) {
    if (col.blob) continue;
    for (const auto& m : body.get_object())
      if (ascii::IEquals(m.key(), col.name)) {
        const boost::json::value& jv = m.value();
        if (jv.is_array() || jv.is_object()) return SetError(resp, 400);
        values.emplace_back(col.name, &jv);
      }
  }
  std::string sql;
  if (access == TableAccess::Add) {
    std::string names, marks;
    for (auto& [name, _] : values) {
      names += names.empty() ? "" : ",";
      names += name;
      marks += marks.empty() ? "?" : ",?";
    }
    // Name and Age give "INSERT INTO T (Name,Age) VALUES (?,?)". An empty object is valid and adds
    // a row of defaults.
    sql = values.empty() ? std::string("INSERT INTO ") + def.name + " DEFAULT VALUES"
                         : std::string("INSERT INTO ") + def.name + " (" + names +
                               ") VALUES (" + marks + ")";
  } else {
    if (values.empty()) return SetError(resp, 400);
    sql = std::string("UPDATE ") + def.name + " SET ";
    // Name and Age give "UPDATE T SET Name=?,Age=? WHERE ID=?". The loop that binds must go
    // through `values` in this same order.
    for (size_t i = 0; i < values.size(); ++i)
      sql += std::string(i ? "," : "") + values[i].first + "=?";
    sql += " WHERE ID=?";
  }
  // 0 when the row was written, else the error status.
  int64_t new_id = 0;
  const int refused = model::WriteTransaction(db_, [&](model::Connection& c) {
    auto st = c.Prepare(sql);
    // SQLite numbers its parameters from 1.
    int i = 1;
    for (auto& [name, value] : values) {
      const boost::json::value& jv = *value;
      if (jv.is_string()) st.Bind(i, std::string_view(jv.get_string()));
      else if (jv.is_int64()) st.Bind(i, jv.get_int64());
      else if (jv.is_uint64()) st.Bind(i, static_cast<int64_t>(jv.get_uint64()));
      else if (jv.is_bool()) st.Bind(i, static_cast<int64_t>(jv.get_bool()));
      else if (jv.is_double()) sqlite3_bind_double(st.raw(), i, jv.get_double());
      else sqlite3_bind_null(st.raw(), i);
      ++i;
    }
    // The loop leaves `i` one past the last value, which is the marker in WHERE: 3 after two
    // values.
    if (access == TableAccess::Change) st.Bind(i, *id);
    try {
      st.Step();
    } catch (const model::ConstraintError&) {
      return 409;
    }
    if (access == TableAccess::Change && c.Changes() == 0) return 404;
    // Read on the same connection before the transaction ends, so a later insert cannot change it.
    // Only Add uses it.
    new_id = c.LastInsertId();
    return 0;
  });
  if (refused) return SetError(resp, refused);
  db_.NoteChange();
  resp.content_type = {};
  resp.body.clear();
  if (access == TableAccess::Add) {
    resp.status = 201;
    // Has the form Prepare reads, so the client can use it as the new record's URL.
    resp.location = root_ + "/" + def.name + "/" + std::to_string(new_id);
  } else {
    resp.status = 200;
  }
}

}  // namespace vh::protocol
