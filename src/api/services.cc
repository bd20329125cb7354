/*
 * Turns method results into JSON answer bodies, with a gzip form for large ones, and keeps a
 * per-thread pointer to the context of the running call.
 */
#include "api/services.h"

#include "util/gzip.h"
#include "util/json.h"

namespace vh::api {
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
  // An empty gzip means there is only the plain form, be it too short or not compressible;
  // clearing drops anything a failed attempt wrote.
  if (body->plain.size() >= util::kGzipThreshold && !util::Gzip(body->plain, body->gzip))
    body->gzip.clear();
  return body;
}

const CallContext* CurrentCall() { return current_call; }

CallScope::CallScope(const CallContext* ctx) : previous_(current_call) { current_call = ctx; }
// Puts back the outer call's context rather than null, so calls may nest.
CallScope::~CallScope() { current_call = previous_; }

}  // namespace vh::api
