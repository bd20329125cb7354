// The domain password check: one LDAP simple bind per check.
//
// Active Directory and other LDAP servers verify a password by a bind as the
// user. The bind name comes from a template with {user} and {domain}:
// "{user}@{domain}" (AD's user principal name) or a DN such as
// "uid={user},ou=people,dc=example,dc=org", in which case the user id is
// escaped as a DN value so it cannot change the DN.
//
// Over ldaps:// or with StartTLS the server's certificate is verified (chain
// and host name, TLS 1.2 or later) before the bind; a server that fails it is
// sent nothing, and there is no fallback to plain text. A plain ldap:// URI
// without StartTLS sends the password in clear: the start warns of it.
//
// Contract: Check is safe to call from any number of threads; each call opens
// and closes its own connection. It answers true or false only, gives the
// caller no reason, never logs the password, and is bounded by the time-out.
// A connection or TLS failure is logged (at most one line a second, with a
// count); a refused password is not.
#pragma once

#include <string>
#include <string_view>

namespace vh::auth {

struct LdapOptions {
  std::string uri;  // ldap://host:port or ldaps://host:port; empty: every check fails
  std::string bind_template = "{user}@{domain}";
  int timeout_seconds = 5;
  bool starttls = false;
  // For ldaps:// and StartTLS: the CAs (PEM) that sign the server's
  // certificate; empty: the system's trust store. The certificate must verify
  // and name the host of `uri`, or nothing is sent.
  std::string ca_file;
};

class DomainChecker {
 public:
  explicit DomainChecker(LdapOptions options) : options_(std::move(options)) {}

  // True when the directory server accepts `userid` and `password` in
  // `domain`. False without contact for a user id holding "@" or "\", an empty
  // user id or an empty password (an unauthenticated bind can "succeed").
  bool Check(std::string_view domain, std::string_view userid, std::string_view password) const;

  // "" when a connection to the directory server can be made (and TLS
  // started, when set) within the time-out; else why not. Sends no
  // credentials. For health checks.
  std::string Unreachable() const;

  const LdapOptions& options() const { return options_; }
  // Whether an LDAP server is named ([ldap] uri); without one no password passes.
  bool Configured() const { return !options_.uri.empty(); }
  // Whether a check goes over TLS (ldaps:// or StartTLS).
  bool UsesTls() const;

 private:
  LdapOptions options_;
};

// `value` escaped for use as an attribute value inside a DN (RFC 4514).
std::string EscapeDnValue(std::string_view value);

// The bind name: `tmpl` with {user} and {domain} filled in. When the template
// is a DN (it holds '=') the user id and domain are DN-escaped.
std::string BindName(std::string_view tmpl, std::string_view user, std::string_view domain);

}  // namespace vh::auth
