// The auth resource: nonces, the logon and its refusals, logout.
//
// A logon of an account kept in memory is answered on the I/O thread; one
// whose account must be read from the database goes to a worker, which
// goes on from where the I/O thread stopped (AuthFinish): the parameters,
// the guessing windows and the memory lookup are done once.
#include <spdlog/spdlog.h>

#include <charconv>

#include "api/query.h"
#include "api/rest_api.h"
#include "api/work.h"
#include "util/address.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::api {

void AuthParams::Read(std::string_view query) {
  ForEachParam(query, [&](std::string_view key, std::string_view value) {
    if (ascii::IEquals(key, "UserName")) user_name = value, has_user_name = true;
    else if (ascii::IEquals(key, "Password")) password = value;
    else if (ascii::IEquals(key, "ClientNonce")) client_nonce = value, has_client_nonce = true;
    else if (ascii::IEquals(key, "Session")) session = value, has_session = true;
    else if (ascii::IEquals(key, "SessionHex")) session_hex = value, has_session_hex = true;
    else if (ascii::IEquals(key, "DeviceToken")) device_token = value, has_device_token = true;
  });
}

http::Step RestApi::AuthBegin(http::Exchange& ex, Work& w) {
  const http::Request& req = ex.request;
  const Route& route = w.route;
  http::Answer& resp = ex.answer;
  AuthParams& p = w.auth;
  p = {};
  p.Read(route.params);
  if (!req.body.empty() && req.method == "POST") p.Read(req.body);

  // Logout: a signed request naming its own session.
  if (p.has_session || p.has_session_hex) {
    std::shared_ptr<const SessionUser> session;
    if (!route.signature.empty()) session = sessions_.Check(route.signed_url, route.signature);
    uint32_t id = 0;
    bool parsed = false;
    if (p.has_session) {
      auto [e, ec] = std::from_chars(p.session.data(), p.session.data() + p.session.size(), id);
      parsed = ec == std::errc() && e == p.session.data() + p.session.size();
    } else {
      auto [e, ec] = std::from_chars(p.session_hex.data(),
                                     p.session_hex.data() + p.session_hex.size(), id, 16);
      parsed = ec == std::errc() && e == p.session_hex.data() + p.session_hex.size();
    }
    if (session && parsed && id == session->session_id &&
        sessions_.Logout(id, p.user_name)) {
      if (logons_.Exempt(session->user.LogonName)) {
        // As its logons: the shared account's logouts are anyone's to make.
        static util::LogThrottle throttle;
        if (uint64_t more; throttle.Allow(more))
          spdlog::info("Session {} of {} closed by logout{}", id, session->user.LogonName, util::LeftOut(more));
      } else {
        spdlog::info("Session {} of {} closed by logout", id, session->user.LogonName);
      }
      resp.status = 200;
      resp.content_type = {};
      resp.body.clear();
      return http::Step::Answered;
    }
    SetError(resp, 400);
    return http::Step::Answered;
  }
  if (!p.has_user_name) {
    SetError(resp, 400);
    return http::Step::Answered;
  }
  // Nonce request.
  if (!p.has_client_nonce || p.client_nonce.size() <= 32) {
    resp.status = 200;
    resp.content_type = kJsonContentType;
    resp.body = "{\"result\":\"" + sessions_.Nonce() + "\"}";
    return http::Step::Answered;
  }
  // Logon. A name or an address past its guessing limits is refused before
  // any check, until the window has room again (session/guessing.h says whom
  // each limit refuses); a client showing its device token for the name is
  // held only to that token's own failures. Every line a refusal writes is
  // throttled: any client can cause them.
  w.now = clock_();
  const std::string_view address = req.client_address;
  w.device = logons_.TrustedDevice(p.device_token, p.user_name, w.now);
  if (const int64_t wait = logons_.RetryAfter(address, p.user_name, w.now, w.device)) {
    guessing_refused_.fetch_add(1, std::memory_order_relaxed);
    util::metrics::Add(util::metrics::Get().logons_guessing);
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused without a check: too many failed logons from {} (for {}); "
                   "retry in {} s{}",
                   address.empty() ? "an unknown address" : util::Sample(address),
                   util::Sample(p.user_name), wait, util::LeftOut(more));
    SetError(resp, {429, "Too many failed logons; try again in " + std::to_string(wait) + " s",
                    static_cast<int>(wait)});
    return http::Step::Answered;
  }
  // The account comes from memory when it is current there.
  w.account = accounts_.Find(p.user_name);
  if (!w.account) return http::Step::Worker;
  CompleteLogon(ex, w);
  return http::Step::Answered;
}

void RestApi::AuthFinish(http::Exchange& ex, Work& w) {
  w.account = accounts_.Load(w.auth.user_name);
  CompleteLogon(ex, w);
}

void RestApi::CompleteLogon(http::Exchange& ex, Work& w) {
  const AuthParams& p = w.auth;
  const std::string_view address = ex.request.client_address;
  http::Answer& resp = ex.answer;
  if (!w.account) {
    // Not counted: a name that does not exist guards no password, and
    // counting it would let made-up names refuse a lab's real ones.
    util::metrics::Add(util::metrics::Get().logons_unknown_user);
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused: unknown user {}{}", util::Sample(p.user_name), util::LeftOut(more));
    return SetError(resp, 403, session::AuthFailureText(session::AuthFailure::UnknownUser));
  }
  const model::AuthUser& user = w.account->user;
  const model::AuthGroup& group = w.account->group;
  auto logon = sessions_.Logon(user, group, p.client_nonce, p.password, util::AddressKey(address));
  if (!logon) {
    logons_.Failed(address, user.LogonName, w.now, w.device);
    util::metrics::Add(util::metrics::Get().logons_invalid_password);
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Logon refused: invalid password for {}{}", util::Sample(user.LogonName),
                   util::LeftOut(more));
    return SetError(resp, 403, session::AuthFailureText(session::AuthFailure::InvalidPassword));
  }
  logons_.Succeeded(address, user.LogonName);
  util::metrics::Add(util::metrics::Get().logons_accepted);
  if (logons_.Exempt(user.LogonName)) {
    // The shared account's password is public: its logons are anyone's to make.
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::info("Session {} opened for {} (group {}){}", logon->session->session_id,
                   user.LogonName, group.Ident, util::LeftOut(more));
  } else {
    spdlog::info("Session {} opened for {} (group {})", logon->session->session_id,
                 user.LogonName, group.Ident);
  }
  std::string& b = resp.body;
  b = "{\"result\":";
  AppendJsonString(b, logon->key_text);
  b += ",\"logonid\":" + std::to_string(user.ID);
  b += ",\"logonname\":";
  AppendJsonString(b, user.LogonName);
  b += ",\"logondisplay\":";
  AppendJsonString(b, user.DisplayName);
  b += ",\"logongroup\":" + std::to_string(group.ID);
  b += ",\"timeout\":" + std::to_string(group.SessionTimeout);
  b += ",\"server\":\"varnholtsample\",\"version\":\"\"";
  // Only for a client that asked: callers that know nothing of device
  // tokens get the answer they always got.
  if (p.has_device_token) {
    b += ",\"devicetoken\":";
    AppendJsonString(b, logons_.DeviceToken(p.device_token, user.LogonName, w.now));
  }
  b += '}';
  resp.status = 200;
  resp.content_type = kJsonContentType;
}

}  // namespace vh::api
