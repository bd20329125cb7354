/*
 * Builds the JSON text of error answers by appending to a string, leaving the quoting of variable
 * text to AppendJsonString(). An object from ExceptionObject() can be passed to ErrorBody() as its
 * text, which then embeds it instead of quoting it.
 */
#include "protocol/errors.h"

#include "model/database.h"
#include "util/json.h"
#include "protocol/services.h"

namespace vh::protocol {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  // Reached for a status not listed above, such as 502.
  return "Error";
}

std::string ErrorBody(int status, std::string_view text) {
  if (text.empty()) text = ReasonPhrase(status);
  std::string out = "{\r\n\"errorCode\":";
  out += std::to_string(status);
  // Only the outer braces are tested and the text goes in unquoted, so a caller passing text in
  // braces must pass valid JSON. An empty text with 403 has become "Forbidden" by now and takes
  // the other branch.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    out += ",\r\n\"error\":\r\n";
    out += text;
  } else {
    out += ",\r\n\"errorText\":";
    AppendJsonString(out, text);
  }
  out += "\r\n}";
  return out;
}

std::string ExceptionObject(std::string_view class_name, std::string_view address,
                            std::string_view message) {
  std::string out = "{";
  AppendJsonString(out, class_name);
  out += ":{\"ClassName\":";
  AppendJsonString(out, class_name);
  out += ",\"Address\":";
  AppendJsonString(out, address);
  out += ",\"Message\":";
  AppendJsonString(out, message);
  out += "}}";
  return out;
}

std::string ClassNameOf(const std::exception& e) {
  // The casts also match derived classes; a ServiceError supplies its own name, and an unmatched
  // type falls through to "Exception".
  if (auto* s = dynamic_cast<const ServiceError*>(&e)) return s->class_name();
  if (dynamic_cast<const model::DatabaseError*>(&e)) return "EDatabaseError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

}  // namespace vh::protocol
