// What the REST API keeps of an exchange between Begin and Finish. Private
// to the API's files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/rest_api.h"
#include "api/services.h"
#include "http/handler.h"
#include "session/account_cache.h"
#include "session/sessions.h"

namespace vh::api {

// Name=value parameters of an auth request, names without regard to case.
struct AuthParams {
  std::string user_name, password, client_nonce, session, session_hex;
  // A logon's device token; present (even empty) asks for one in the answer.
  std::string device_token;
  bool has_user_name = false, has_client_nonce = false, has_session = false,
       has_session_hex = false, has_device_token = false;

  // Reads `query` (a URL's parameters, or a form body) into the fields.
  void Read(std::string_view query);
};

struct RestApi::Work : http::Work {
  Route route;
  std::shared_ptr<const SessionUser> session;  // the signed session, when the route needs one
  Args args;                                   // a method's arguments, decoded once
  AuthParams auth;                             // an auth request's parameters
  int64_t now = 0;                             // when a logon was checked against the guessing windows
  session::AccountCache::AccountPtr account;   // the account a logon is for
  std::string device;                          // the logon's trusted device, or empty

  // Ready for the next request. Nothing of the last one stays held while
  // the connection idles (a logon's parameters may be as large as a body).
  void Reset() {
    route = {};
    session.reset();
    args.clear();
    auth = {};
    account.reset();
    device.clear();
  }
};

// The exchange's Work, made on the connection's first request.
inline RestApi::Work& WorkOf(http::Exchange& ex) {
  if (!ex.work) ex.work = std::make_unique<RestApi::Work>();
  return static_cast<RestApi::Work&>(*ex.work);
}

}  // namespace vh::api
