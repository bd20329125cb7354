// Argument decoding for service calls.
//
// Sources, first present wins: a non-empty body (JSON array in declaration
// order, JSON object by name without regard to ASCII case, or null), then the
// URL parameters (a JSON array, plain or percent-encoded, or name=value pairs),
// else every argument takes its default ("" or false). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "protocol/services.h"

namespace vh::protocol {

// The most name=value URL parameters a call may carry.
inline constexpr size_t kMaxUrlParameters = 128;

struct DecodeFailure {
  int status = 0;    // 406, or 500 for the parameter limit
  std::string text;  // errorText, or a JSON object for the object form
};

// Decodes the arguments of `method` of `service` into `out`. `params` is the
// URL's parameter string after '?', up to the session_signature parameter (a
// session_signature pair among name=value pairs is skipped all the same).
// Returns false and fills `fail` when the arguments cannot be decoded.
bool DecodeArgs(const ServiceDef& service, const MethodDef& method, std::string_view body,
                std::string_view params, Args& out, DecodeFailure& fail);

}  // namespace vh::protocol
