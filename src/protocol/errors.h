// Error answers: the JSON bodies of every error the REST server reports.
//
// Text form:   {CRLF"errorCode":403,CRLF"errorText":"..."CRLF}
// Object form: {CRLF"errorCode":500,CRLF"error":CRLF{...}CRLF}
// The object form is used when the text itself is a JSON object.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vh::protocol {

// The reason phrase of an HTTP status ("Bad Request", "Forbidden", ...).
std::string_view ReasonPhrase(int status);

// The error answer body for `status` and `text`; an empty text is replaced by
// the reason phrase.
std::string ErrorBody(int status, std::string_view text);

// {"<class>":{"ClassName":"<class>","Address":"<address>","Message":"<message>"}}
std::string ExceptionObject(std::string_view class_name, std::string_view address,
                            std::string_view message);

// The class name that an error answer reports for `e`.
std::string ClassNameOf(const std::exception& e);

}  // namespace vh::protocol
