// Argument decoding for service calls.
//
// Sources, first present wins: a non-empty body (JSON array in declaration
// order, JSON object by name without regard to ASCII case, or null), then the
// URL parameters (a JSON array, plain or percent-encoded, or name=value pairs),
// else every argument takes its default ("" or false). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/services.h"

namespace vh::api {

// The most name=value URL parameters a call may carry.
inline constexpr size_t kMaxUrlParameters = 128;

// Decodes the arguments of `method` of `service` into `out`. `params` is the
// URL's parameter string after '?', up to the session_signature parameter (a
// session_signature pair among name=value pairs is skipped all the same).
// When they cannot be decoded, returns the refusal: 406, or 500 for the
// parameter limit, with an errorText or a JSON object for the object form.
std::optional<Refusal> DecodeArgs(const ServiceDef& service, const MethodDef& method,
                                  std::string_view body, std::string_view params, Args& out);

}  // namespace vh::api
