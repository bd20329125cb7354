// Status lines and the error answer's body, shared by the HTTP layer's own
// refusals and the application's errors.
//
// Text form:   {CRLF"errorCode":403,CRLF"errorText":"..."CRLF}
// Object form: {CRLF"errorCode":500,CRLF"error":CRLF{...}CRLF}
// The object form is used when the text itself is a JSON object.
#pragma once

#include <string>
#include <string_view>

namespace vh::http {

// The reason phrase of an HTTP status ("Bad Request", "Forbidden", ...).
std::string_view ReasonPhrase(int status);

// The error answer body for `status` and `text`; an empty text is replaced by
// the reason phrase.
std::string ErrorBody(int status, std::string_view text);

}  // namespace vh::http
