/*
 * Gives users a local account password on the word of a domain server or of a signed token.
 * SubmitPass unseals the credentials, asks the guessing guard if there is one, then the domain,
 * and on success makes the local password equal to the domain one; WhoAmI does the like with the
 * hash of a verified cookie token. Both end in the same local steps: look up the group, add a
 * missing account where allowed, insist on the User group, set the password. The bridge must have
 * been through CreateSpecialAccounts before calls come in.
 */
#include "accounts/netauth.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "auth/jwt.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/log_throttle.h"
#include "util/metrics.h"
#include "model/records.h"
#include "util/wire_hash.h"

namespace vh::accounts {
namespace {

int64_t UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string InvalidGroupText(std::string_view userid, int group) {
  return "Error: invalid group for password change (acct:" + std::string(userid) + ":" +
         std::to_string(group) + ")";
}

}  // namespace

ServiceAuth::ServiceAuth(std::shared_ptr<accounts::AccountBridge> bridge, std::string token_secret,
                         int64_t (*clock)())
    : bridge_(std::move(bridge)), token_secret_(std::move(token_secret)),
      clock_(clock ? clock : UnixSeconds) {}

void ServiceAuth::LimitSubmitPass(session::GuessRules rules) {
  guard_ = std::make_shared<session::PasswordGuard>(std::move(rules));
}

std::string ServiceAuth::GetPublicKey() const { return bridge_->server_public_key; }

bool ServiceAuth::SubmitPass(std::string_view sealed_userid, std::string_view sealed_password,
                             std::string_view) const {
  // Declared outside the try so that the catch block can name the user; it is still empty when the
  // user id itself could not be unsealed.
  std::string userid;
  try {
    userid = bridge_->unseal(sealed_userid);
    std::string password = bridge_->unseal(sealed_password);
    const api::CallContext* call = api::CurrentCall();
    const std::string_view address = call ? call->client_address : std::string_view();
    const int64_t now_ms = clock_() * 1000;
    if (guard_) {
      // A non-zero wait ends the call before the domain is asked, and such a call is not reported
      // to the guard as a further failure.
      if (const int64_t wait = guard_->RetryAfter(address, userid, now_ms)) {
        util::metrics::Add(util::metrics::Get().submitpass_limited);
        static util::LogThrottle throttle;
        if (uint64_t more; throttle.Allow(more))
          spdlog::warn("SubmitPass refused without asking the domain: too many refused sign-ins "
                       "for {} from {}; retry in {} s{}",
                       util::Sample(userid), util::Sample(address), wait, util::LeftOut(more));
        return false;
      }
    }
    // Kept apart from a refusal by the domain, so that a server without a domain does not count
    // failures against the user in the guard.
    if (!bridge_->domain_checker || !bridge_->domain_checker->Configured()) {
      // Not the domain's answer: no domain is asked.
      util::metrics::Add(util::metrics::Get().submitpass_not_configured);
      static util::LogThrottle throttle;
      if (uint64_t more; throttle.Allow(more))
        spdlog::warn("SubmitPass for {}: domain sign-in is not configured on this server ([ldap] uri is "
                     "empty in the settings){}",
                     util::Sample(userid), util::LeftOut(more));
      return false;
    }
    std::string name;
    if (!bridge_->TestADSUseridPassword(bridge_->keys.logon_domain, userid, password, name)) {
      if (guard_) guard_->Failed(address, userid, now_ms);
      util::metrics::Add(util::metrics::Get().submitpass_refused);
      static util::LogThrottle throttle;
      if (uint64_t more; throttle.Allow(more))
        spdlog::info("SubmitPass: the domain refused {}{}", util::Sample(userid), util::LeftOut(more));
      return false;
    }
    // Reported as soon as the domain accepts: a missing local account or a wrong group further
    // down says nothing about guessed passwords.
    if (guard_) guard_->Succeeded(address, userid);
    // Only a missing account leads to adding one; a failing lookup fails
    // the call, so an error can never move an existing account.
    std::optional<int> group = bridge_->GetGroup(userid);
    if (!group) {
      if (!bridge_->autoadduserids) {
        spdlog::info("SubmitPass: {} has no local account", JsonString(userid));
        return false;
      }
      // The result is not used. The second lookup decides whether the account is there, and it
      // also yields the group that the check below needs.
      bridge_->DoAddUser(*bridge_->myaServer, userid, password, name);
      group = bridge_->GetGroup(userid);
      if (!group) throw std::runtime_error("ERROR: " + userid + " not found ");
    }
    // An account in another group, for example REVeduro, keeps its password: only members of the
    // User group take over the domain's. The throw ends in the catch below and becomes false.
    if (*group != bridge_->grpuser.ID) throw std::runtime_error(InvalidGroupText(userid, *group));
    if (!accounts::SetLocalPassword(*bridge_->myaServer, userid, password))
      throw std::runtime_error("userid not present in DB");
    spdlog::info("SubmitPass: {} logged on with the domain password", JsonString(userid));
    util::metrics::Add(util::metrics::Get().submitpass_accepted);
    return true;
  } catch (const std::exception& e) {
    util::metrics::Add(util::metrics::Get().submitpass_failed);
    // Each throttled message has its own static throttle, so a flood of one kind does not use up
    // the allowance of another.
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::info("SubmitPass refused{}{}: {}{}", userid.empty() ? "" : " for ",
                   userid.empty() ? "" : util::Sample(userid), e.what(), util::LeftOut(more));
    return false;
  }
}

// An empty hash is the sign of refusal that WhoAmI tests; user then holds a fixed text, not a
// name. The hash covers the whole token text, so a renewed token of the same issuer gives a
// different hash.
void ServiceAuth::VerifyToken(std::string_view token, std::string& user, std::string& hash) const {
  auth::TokenCheck check = auth::VerifyHs256(token, token_secret_, clock_());
  if (!check.valid) {
    user = "failed JWT ";
    hash.clear();
    return;
  }
  user = std::move(check.issuer);
  hash = util::Sha256Hex(token);
}

// Follows the local half of SubmitPass, but adds a missing account without looking at
// autoadduserids and gives it an empty display name.
bool ServiceAuth::ChangeUserPassword(std::string_view userid, std::string_view password) const {
  try {
    std::optional<int> group = bridge_->GetGroup(userid);
    if (!group) {
      bridge_->DoAddUser(*bridge_->myaServer, userid, password, "");
      group = bridge_->GetGroup(userid);
      if (!group) throw std::runtime_error("ERROR: " + std::string(userid) + " not found ");
    }
    if (*group != bridge_->grpuser.ID) throw std::runtime_error(InvalidGroupText(userid, *group));
    if (!accounts::SetLocalPassword(*bridge_->myaServer, userid, password))
      throw std::runtime_error("userid not present in DB");
    return true;
  } catch (const std::exception& e) {
    spdlog::info("ChangeUserPassword for {}: {}", JsonString(userid), e.what());
    return false;
  }
}

std::string ServiceAuth::WhoAmI() const {
  model::IAm who;
  const api::CallContext* ctx = api::CurrentCall();
  const std::string_view cookie =
      ctx ? api::CookieValue(ctx->cookie_header, kTokenCookie) : std::string_view();
  std::string user, hash;
  VerifyToken(cookie, user, hash);
  util::metrics::Add(hash.empty() ? util::metrics::Get().whoami_invalid
                                  : util::metrics::Get().whoami_valid);
  who.userid = user;
  if (!hash.empty()) {
    who.password = hash;
    // True means that the stored password differs. The first call with a new token therefore sets
    // its hash as the password and returns it; once that is stored, a later call with the same
    // token finds a match and answers "nope".
    if (bridge_->DoTestUserPass(*bridge_->myaServer, user, hash)) {
      ChangeUserPassword(user, hash);
    } else {
      who.password = "nope";
    }
  }
  std::string out = "{\"rows\":[";
  model::AppendJson(out, who);
  out += "]}";
  return out;
}

// Each handler holds its own shared_ptr, so the service lives as long as the definition does. The
// order of the argument list fixes the indexes a[0] to a[2], and its String types are what
// std::get relies on.
api::ServiceDef DefineNetAuth(std::shared_ptr<ServiceAuth> svc) {
  using api::ArgType;
  using api::Args;
  api::ServiceDef def{"NetAuth", "INetAuth", kNetAuthGuid, {}};
  def.methods.push_back({"GetPublicKey", {}, [svc](const Args&) { return svc->GetPublicKey(); }, false});
  def.methods.push_back({"SubmitPass",
                         {{"userid", ArgType::String},
                          {"password", ArgType::String},
                          {"mypublickey", ArgType::String}},
                         [svc](const Args& a) -> api::Result {
                           return svc->SubmitPass(std::get<std::string>(a[0]),
                                                  std::get<std::string>(a[1]),
                                                  std::get<std::string>(a[2]));
                         }});
  def.methods.push_back({"WhoAmI", {}, [svc](const Args&) { return svc->WhoAmI(); }});
  return def;
}

}  // namespace vh::accounts
