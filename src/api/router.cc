// Routing: which part of the API answers a request.
#include <stdexcept>

#include "api/rest_api.h"
#include "model/schema.h"
#include "util/ascii.h"

namespace vh::api {
namespace {

constexpr std::string_view kSignatureParam = "session_signature=";

// The verbs the REST API knows; OPTIONS never reaches it.
bool KnownVerb(std::string_view v) {
  static constexpr std::string_view kVerbs[] = {"GET",   "POST", "PUT",   "DELETE", "HEAD",
                                                "BEGIN", "END",  "ABORT", "LOCK",   "UNLOCK",
                                                "STATE", "OPTIONS"};
  for (auto k : kVerbs)
    if (v == k) return true;
  return false;
}

// Takes the text up to the first slash off path: "T/5/x" returns "T" and leaves "5/x". Without a
// slash path becomes empty, so a further call returns an empty segment.
std::string_view NextSegment(std::string_view& path) {
  size_t slash = path.find('/');
  std::string_view seg = path.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  return seg;
}

}  // namespace

bool RestApi::Serves(std::string_view url) const {
  if (!ascii::IStartsWith(url, root_)) return false;
  // The root must end at a boundary: with root "api", "api/T" and "api?x" match but "apix" does
  // not. The size test comes first to keep the index in range.
  return url.size() == root_.size() || url[root_.size()] == '/' || url[root_.size()] == '?';
}

size_t RestApi::MaxBody(std::string_view url) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  // The POST is only there to pass the verb check; with an empty method Prepare would return
  // BadVerb before it looked for a table.
  return Prepare(req).kind == Route::Kind::Table ? SIZE_MAX : calls_.max_call_body;
}

void RestApi::AddService(ServiceDef def) {
  size_t n = service_count_.load();
  if (n >= kMaxServices) throw std::length_error("too many services");
  // The slot is filled before the release store that reveals it, so FindService, which loads the
  // count with acquire, sees only whole entries. Calls must not overlap, or two would take the
  // same slot.
  services_[n] = std::make_unique<const ServiceDef>(std::move(def));
  service_count_.store(n + 1, std::memory_order_release);
}

const ServiceDef* RestApi::FindService(std::string_view name) const {
  const size_t n = service_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (ascii::IEquals(services_[i]->name, name)) return services_[i].get();
  return nullptr;
}

Route RestApi::Prepare(const http::Request& req) const {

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
      const size_t digits = (at == 0 ? 0 : at + 1) + kSignatureParam.size();
      r.signature = r.params.substr(digits);
      // A shorter tail counts as no signature, but signed_url and params are still cut below.
      if (r.signature.size() < 24) r.signature = {};
      // The signed URL ends before the '?' or '&' that introduces the signature.
      const size_t params_start = static_cast<size_t>(r.params.data() - req.url.data());
      // For "root/Calc?a=1&session_signature=..." params_start is 10 and at is 3, which keeps the
      // 13 characters "root/Calc?a=1". With the signature first, 10 + 0 - 1 drops the '?' as well.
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
  // The order decides between equal names: a table hides a service of the same name in the form
  // "name/method".
  if (auto t = model::FindTable(first)) {
    r.kind = Route::Kind::Table;
    r.table = t->index;
    r.record_id = NextSegment(path);
  } else if (ascii::IEquals(first, "auth")) {
    r.kind = Route::Kind::Auth;
  } else if (ascii::IEquals(first, "timestamp")) {
    r.kind = Route::Kind::Timestamp;
  } else {
    std::string_view service_name = first, method_name;
    // "Calculator.Add" and "Calculator/Add" reach the same method. If the service or method is not
    // found, kind keeps its initial value.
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
        break;
      }
    }
  }
  return r;
}

}  // namespace vh::api
