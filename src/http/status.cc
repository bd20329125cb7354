/*
 * Turns a status code into its phrase and builds JSON error bodies, using that phrase when the
 * caller gives no text.
 */
#include "http/status.h"

#include "util/json.h"

namespace vh::http {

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
  // Any status not listed, such as 502, gets this, so the phrase is never empty.
  return "Error";
}

std::string ErrorBody(int status, std::string_view text) {
  // With 404 and no text, the body carries "Not Found" as its errorText.
  if (text.empty()) text = ReasonPhrase(status);
  std::string out = "{\r\n\"errorCode\":";
  out += std::to_string(status);
  // Only the outer braces are checked, nothing is parsed: such text goes in unescaped, so the
  // caller must pass valid JSON.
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

}  // namespace vh::http
