// HS256 JSON Web Tokens as the "davudev" cookie carries them.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vh::auth {

// The base64url form of {"alg":"HS256","typ":"JWT"} and its dot: every
// accepted token begins with exactly this text.
inline constexpr std::string_view kHs256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";

inline constexpr size_t kMaxTokenLength = 4096;
inline constexpr size_t kMaxPayloadLength = 2699;
inline constexpr int64_t kIssuedAtLeewaySeconds = 60;

struct TokenCheck {
  bool valid = false;
  std::string issuer;  // the "iss" claim when valid
};

// Verifies `token` with `secret` (its bytes are the HMAC key; an empty secret
// passes nothing) at Unix time `now`. Rules: the exact header above; at most
// 4096 characters, payload at most 2699; the payload a JSON object with at
// least one member; of the registered claims only iss, exp, iat, jti, and
// iss, exp, iat required; no registered claim empty; exp >= now; iat <= now +
// 60; the signature the HMAC-SHA256 of the text before the second dot,
// compared in constant time.
TokenCheck VerifyHs256(std::string_view token, std::string_view secret, int64_t now);

// Makes a token for `payload_json` (tests and tools).
std::string SignHs256(std::string_view payload_json, std::string_view secret);

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace vh::auth
