// Error answers: the JSON bodies of every error the REST API reports.
//
// Text form:   {CRLF"errorCode":403,CRLF"errorText":"..."CRLF}
// Object form: {CRLF"errorCode":500,CRLF"error":CRLF{...}CRLF}
// The object form is used when the text itself is a JSON object.
#pragma once

#include "http/status.h"

#include <exception>
#include <string>
#include <string_view>

namespace vh::api {

using http::ErrorBody;
using http::ReasonPhrase;

// Why a step refused a request: the status and text of its error answer
// (errors.h's forms), and the seconds for a Retry-After header (0: none).
// A step that can refuse returns std::optional<Refusal>: empty goes on.
struct Refusal {
  int status = 0;
  std::string text;
  int retry_after = 0;
};

// {"<class>":{"ClassName":"<class>","Address":"<address>","Message":"<message>"}}
std::string ExceptionObject(std::string_view class_name, std::string_view address,
                            std::string_view message);

// The class name that an error answer reports for `e`.
std::string ClassNameOf(const std::exception& e);

// The message that an error answer reports for `e`: for a database error
// other than a full file, a fixed text (its own names the statement or the
// file, which go to the log only).
std::string ShownMessageOf(const std::exception& e);

}  // namespace vh::api
