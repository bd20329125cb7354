/*
 * Helpers around a service call: they write its result as a JSON body, build kept answers with an
 * optional gzip copy, hold the running call's context per thread, and read one value from a Cookie
 * header. CurrentCall sees a context only on the thread where a CallScope holding it is alive.
 */
#include "protocol/services.h"

#include "util/gzip.h"
#include "util/json.h"

namespace vh::protocol {
namespace {
thread_local const CallContext* current_call = nullptr;
}  // namespace

const char* TypeName(ArgType t) {
  switch (t) {
    case ArgType::RawUTF8: return "RawUTF8";
    case ArgType::String: return "string";
    case ArgType::Boolean: return "Boolean";
  }
  return "";
}

void AppendAnswerBody(std::string& out, const Result& result) {
  out += "{\"result\":[";
  if (auto* text = std::get_if<std::string>(&result))
    AppendJsonString(out, *text);
  else
    out += std::get<bool>(result) ? "true" : "false";
  out += "]}";
}

ReadyAnswer MakeReadyAnswer(const std::string& result) {
  auto body = std::make_shared<ReadyBody>();
  AppendAnswerBody(body->plain, result);
  // An empty gzip means only the plain form exists: the body was below the threshold, or
  // compression failed and its leftovers were dropped.
  if (body->plain.size() >= util::kGzipThreshold && !util::Gzip(body->plain, body->gzip))
    body->gzip.clear();
  return body;
}

const CallContext* CurrentCall() { return current_call; }

// Scopes nest, each restoring the context it found, so they must end in reverse order on the
// thread that began them.
CallScope::CallScope(const CallContext* ctx) : previous_(current_call) { current_call = ctx; }
CallScope::~CallScope() { current_call = previous_; }

// The first match wins and names are case-sensitive. An absent cookie and an empty one look alike;
// the result points into `header`.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != name) continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace vh::protocol
