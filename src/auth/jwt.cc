/*
 * Makes and checks HMAC-signed tokens of three base64url parts joined by dots. Signing and
 * checking run the same MAC over the same text, fixed header through payload, so a change to that
 * text must be made on both sides. The check goes from cheap tests of length and shape to the
 * signature, and only then to the JSON and its claims. Each refusal returns the same default
 * result, with no reason given.
 */
#include "auth/jwt.h"

#include <sodium.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <optional>

namespace vh::auth {
namespace {

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Decoding shrinks text, four characters to three bytes, so text.size() bytes are enough. Given
  // an end pointer, libsodium stops quietly at a foreign character, so end has to be compared with
  // the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

void Hmac(std::string_view secret, std::string_view text, unsigned char out[32]) {
  crypto_auth_hmacsha256_state st;
  // The init, update, final form takes a key of any length; the one-call function has a fixed
  // 32-byte key.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  crypto_auth_hmacsha256_final(&st, out);
}

std::optional<double> Number(const boost::json::value& v) {
  // The parser stores 1700000000 as an integer but 1.7e9 as a double, so each kind is taken.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

bool Empty(const boost::json::value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty());
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  // The length macro counts a closing zero: 32 bytes need 44, and the resize below leaves 43
  // characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string SignHs256(std::string_view payload_json, std::string_view secret) {
  std::string text = std::string(kHs256Header) + Base64UrlEncode(payload_json);
  unsigned char mac[32];
  Hmac(secret, text, mac);
  return text + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), 32));
}

TokenCheck VerifyHs256(std::string_view token, std::string_view secret, int64_t now) {
  TokenCheck result;
  if (secret.empty() || token.size() > kMaxTokenLength || !token.starts_with(kHs256Header))
    return result;
  // The search starts past the header's own dot. A third dot would fall into the signature part,
  // where decoding refuses it.
  const size_t second_dot = token.find('.', kHs256Header.size());
  if (second_dot == std::string_view::npos) return result;
  const std::string_view payload_part =
      token.substr(kHs256Header.size(), second_dot - kHs256Header.size());
  if (payload_part.size() > kMaxPayloadLength) return result;

  auto signature = Base64UrlDecode(token.substr(second_dot + 1));
  if (!signature || signature->size() != 32) return result;
  unsigned char mac[32];
  Hmac(secret, token.substr(0, second_dot), mac);
  // The signature is settled before the payload is decoded, so the JSON parser sees only text
  // signed with the secret.
  if (sodium_memcmp(mac, signature->data(), 32) != 0) return result;

  auto payload = Base64UrlDecode(payload_part);
  if (!payload) return result;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*payload, ec);
  if (ec || !v.is_object() || v.get_object().empty()) return result;
  const auto& claims = v.get_object();
  for (const char* refused : {"sub", "aud", "nbf"})
    if (claims.contains(refused)) return result;
  for (const char* registered : {"iss", "exp", "iat", "jti"})
    if (auto* c = claims.if_contains(registered); c && Empty(*c)) return result;
  const auto* iss = claims.if_contains("iss");
  const auto* exp = claims.if_contains("exp");
  const auto* iat = claims.if_contains("iat");
  if (!iss || !exp || !iat || !iss->is_string()) return result;
  auto exp_value = Number(*exp);
  auto iat_value = Number(*iat);
  if (!exp_value || !iat_value) return result;
  // With now at 1000, an exp of 1000 passes and 999 fails; an iat of 1060 passes and 1061 fails.
  if (*exp_value < static_cast<double>(now)) return result;
  if (*iat_value > static_cast<double>(now + kIssuedAtLeewaySeconds)) return result;
  result.valid = true;
  result.issuer = iss->get_string();
  return result;
}

}  // namespace vh::auth
