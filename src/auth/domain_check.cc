#include "auth/domain_check.h"

#include <ldap.h>

#include <chrono>
#include <memory>

#include "util/metrics.h"

namespace vh::auth {
namespace {

struct LdapCloser {
  void operator()(LDAP* ld) const noexcept { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapCloser>;

bool Configure(LDAP* ld, int timeout_seconds) {
  int version = LDAP_VERSION3;
  struct timeval tv = {timeout_seconds, 0};
  int limit = timeout_seconds;
  return ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit) == LDAP_OPT_SUCCESS;
}

}  // namespace

std::string EscapeDnValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const bool edge_space = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
        c == '=' || edge_space || (c == '#' && i == 0)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string BindName(std::string_view tmpl, std::string_view user, std::string_view domain) {
  const bool dn = tmpl.find('=') != std::string_view::npos;
  const std::string u = dn ? EscapeDnValue(user) : std::string(user);
  const std::string d = dn ? EscapeDnValue(domain) : std::string(domain);
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i, 6) == "{user}") {
      out += u;
      i += 6;
    } else if (tmpl.substr(i, 8) == "{domain}") {
      out += d;
      i += 8;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

std::string DomainChecker::Unreachable() const {
  if (options_.uri.empty()) return "no uri";
  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, options_.uri.c_str()) != LDAP_SUCCESS || !raw) return "bad uri";
  LdapPtr ld(raw);
  if (!Configure(ld.get(), options_.timeout_seconds)) return "cannot set its options";
  if (const int rc = ldap_connect(ld.get()); rc != LDAP_SUCCESS) return ldap_err2string(rc);
  if (options_.starttls) {
    if (const int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr); rc != LDAP_SUCCESS)
      return std::string("StartTLS: ") + ldap_err2string(rc);
  }
  return "";
}

bool DomainChecker::Check(std::string_view domain, std::string_view userid,
                          std::string_view password) const {
  if (userid.find('@') != std::string_view::npos || userid.find('\\') != std::string_view::npos)
    return false;
  if (userid.empty() || password.empty() || options_.uri.empty()) return false;

  const auto started = std::chrono::steady_clock::now();
  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, options_.uri.c_str()) != LDAP_SUCCESS || !raw) return false;
  LdapPtr ld(raw);
  if (!Configure(ld.get(), options_.timeout_seconds)) return false;
  if (options_.starttls && ldap_start_tls_s(ld.get(), nullptr, nullptr) != LDAP_SUCCESS)
    return false;
  const std::string who = BindName(options_.bind_template, userid, domain);
  std::string secret(password);
  berval cred;
  cred.bv_val = secret.data();
  cred.bv_len = secret.size();
  const int rc = ldap_sasl_bind_s(ld.get(), who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                  nullptr, nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  auto& m = util::metrics::Get();
  util::metrics::Add(rc == LDAP_SUCCESS ? m.ldap_accepted : m.ldap_refused);
  m.ldap_latency.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return rc == LDAP_SUCCESS;
}

}  // namespace vh::auth
