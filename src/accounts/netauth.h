// The NetAuth service: the public key, sealed domain passwords that earn a
// local account, and the signed token read from the "davudev" cookie.
//
// One shared instance serves every call concurrently; it holds no state of
// its own and works through the bridge object, which is only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/bridge.h"
#include "session/guessing.h"
#include "api/services.h"

namespace vh::accounts {

inline constexpr const char* kNetAuthGuid = "{3EFE5AD7-07AC-4207-9061-EC51EECAFD51}";
inline constexpr const char* kTokenCookie = "davudev";

class ServiceAuth {
 public:
  // `token_secret` is the HS256 key; empty lets no token pass. `clock`
  // returns Unix seconds.
  ServiceAuth(std::shared_ptr<accounts::AccountBridge> bridge, std::string token_secret,
              int64_t (*clock)() = nullptr);

  // The server's public key as hex text.
  std::string GetPublicKey() const;

  // Opens the sealed user id and password, checks them with the domain, and
  // sets the local account's password (adding the account when allowed).
  // False on any failure; never throws.
  bool SubmitPass(std::string_view userid, std::string_view password,
                  std::string_view mypublickey) const;

  // {"rows":[{"ID":0,"userid":...,"password":...}]} for the token in the
  // request's "davudev" cookie. Throws only when the database fails while the
  // account is read.
  std::string WhoAmI() const;

  // "failed JWT " and an empty hash for a refused token; else the issuer and
  // the SHA-256 hex of the token text.
  void VerifyToken(std::string_view token, std::string& user, std::string& hash) const;

  // Sets `userid`'s password, adding the account in the User group when
  // missing. False on any failure; never throws.
  bool ChangeUserPassword(std::string_view userid, std::string_view password) const;

  // Guessing protection (session/guessing.h), per user id: past its limits
  // SubmitPass answers false without asking the domain until the window has
  // room again. Sign-ins refused from one address never stop the user's own
  // from an address he signed in from before. Off until called. Call before
  // serving. The client address comes from the call's context.
  void LimitSubmitPass(session::GuessRules rules);

 private:
  std::shared_ptr<accounts::AccountBridge> bridge_;
  std::string token_secret_;
  int64_t (*clock_)();
  std::shared_ptr<session::PasswordGuard> guard_;  // null: no limit
};

// The service definition published as "NetAuth" / "INetAuth".
api::ServiceDef DefineNetAuth(std::shared_ptr<ServiceAuth> svc);

}  // namespace vh::accounts
