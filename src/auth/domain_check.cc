#include "auth/domain_check.h"

#include <ldap.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "util/ascii.h"
#include "util/metrics.h"

namespace vh::auth {
namespace {

struct LdapCloser {
  void operator()(LDAP* ld) const noexcept { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapCloser>;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system's trust store as one file, as Debian's ca-certificates keeps it.
std::string SystemCaFile() {
  std::error_code ec;
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt", ec))
    return "/etc/ssl/certs/ca-certificates.crt";
  return X509_get_default_cert_file();
}

// Every option on the handle itself, so that ldap.conf, ~/.ldaprc and
// LDAPTLS_* variables cannot weaken the certificate check.
bool Configure(LDAP* ld, const LdapOptions& o, bool tls) {
  int version = LDAP_VERSION3;
  struct timeval tv = {o.timeout_seconds, 0};
  int limit = o.timeout_seconds;
  bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit) == LDAP_OPT_SUCCESS;
  if (!ok || !tls) return ok;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  int fresh = 0;
  const std::string ca = o.ca_file.empty() ? SystemCaFile() : o.ca_file;
  return ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr) == LDAP_OPT_SUCCESS &&
         // A context of this handle's own, made from the options above.
         ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) == LDAP_OPT_SUCCESS;
}

// libldap's own words for the last failure on `ld` (the TLS library's reason
// for a certificate that does not verify), else the result code's text.
std::string Why(LDAP* ld, int rc) {
  std::string why = ldap_err2string(rc);
  char* diag = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) why += std::string(" (") + diag + ")";
    ldap_memfree(diag);
  }
  return why;
}

// Whether a plain TCP connection to the URI's host and port can be made
// within `seconds`: tells a server that is away from one whose TLS failed.
bool TcpReachable(const std::string& uri, int seconds) {
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(uri.c_str(), &desc) != LDAP_URL_SUCCESS || !desc) return false;
  const std::string host = desc->lud_host ? desc->lud_host : "localhost";
  const std::string port = std::to_string(desc->lud_port ? desc->lud_port : 636);
  ldap_free_urldesc(desc);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, seconds * 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

// Connects `ld` (the handshake and certificate check of ldaps:// included)
// and starts TLS when set; nothing is sent before. LDAP_SUCCESS, or the
// failing call's code, with `reached` telling whether the TCP connection was
// made (so a failed StartTLS is the certificate's fault).
int Connect(LDAP* ld, const LdapOptions& o, bool& reached) {
  reached = false;
  if (const int rc = ldap_connect(ld); rc != LDAP_SUCCESS) return rc;
  reached = true;
  return o.starttls ? ldap_start_tls_s(ld, nullptr, nullptr) : LDAP_SUCCESS;
}

// Why Connect failed, in words an operator can act on. For TLS, a plain TCP
// probe tells a server that is away from one whose certificate failed.
std::string Reason(LDAP* ld, const LdapOptions& o, bool tls, int rc, bool reached) {
  if (!tls || (!reached && !TcpReachable(o.uri, o.timeout_seconds))) return Why(ld, rc);
  return std::string(o.starttls ? "StartTLS: " : "") +
         "the server's certificate did not verify against " +
         (o.ca_file.empty() ? "the system's trust store" : o.ca_file) +
         ", or does not name the host of the uri; " + Why(ld, rc);
}

// One line a second at most: a client calling SubmitPass while the directory
// server is away or fails its check cannot flood the log. The reason (which
// may take a TCP probe) is only worked out for a line that is written.
template <class ReasonFn>
void LogUnreached(const LdapOptions& o, bool tls, ReasonFn reason) {
  static std::atomic<int64_t> last_ms{0};
  static std::atomic<uint64_t> quiet{0};
  const int64_t now = NowMs();
  int64_t last = last_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 || !last_ms.compare_exchange_strong(last, now)) {
    quiet.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t more = quiet.exchange(0);
  spdlog::warn("Domain check: no {}connection to {}: {}; no password was sent{}",
               tls ? "verified TLS " : "", o.uri, reason(),
               more ? " (" + std::to_string(more) + " more such failures since the last line)" : "");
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

bool DomainChecker::UsesTls() const {
  return options_.starttls || ascii::IStartsWith(options_.uri, "ldaps://");
}

std::string DomainChecker::Unreachable() const {
  if (options_.uri.empty()) return "no uri";
  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, options_.uri.c_str()) != LDAP_SUCCESS || !raw) return "bad uri";
  LdapPtr ld(raw);
  const bool tls = UsesTls();
  if (!Configure(ld.get(), options_, tls)) return "cannot set its options";
  bool reached = false;
  if (const int rc = Connect(ld.get(), options_, reached); rc != LDAP_SUCCESS)
    return Reason(ld.get(), options_, tls, rc, reached);
  return "";
}

bool DomainChecker::Check(std::string_view domain, std::string_view userid,
                          std::string_view password) const {
  if (userid.find('@') != std::string_view::npos || userid.find('\\') != std::string_view::npos)
    return false;
  if (userid.empty() || password.empty() || options_.uri.empty()) return false;

  const auto started = std::chrono::steady_clock::now();
  auto& m = util::metrics::Get();
  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, options_.uri.c_str()) != LDAP_SUCCESS || !raw) return false;
  LdapPtr ld(raw);
  const bool tls = UsesTls();
  if (!Configure(ld.get(), options_, tls)) return false;
  // The connection, TLS and its certificate check come before the bind, so
  // a server that fails gets nothing.
  bool reached = false;
  if (const int rc = Connect(ld.get(), options_, reached); rc != LDAP_SUCCESS) {
    util::metrics::Add(m.ldap_unreached);
    LogUnreached(options_, tls, [&] { return Reason(ld.get(), options_, tls, rc, reached); });
    return false;
  }
  const std::string who = BindName(options_.bind_template, userid, domain);
  std::string secret(password);
  berval cred;
  cred.bv_val = secret.data();
  cred.bv_len = secret.size();
  const int rc = ldap_sasl_bind_s(ld.get(), who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                  nullptr, nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  util::metrics::Add(rc == LDAP_SUCCESS ? m.ldap_accepted : m.ldap_refused);
  m.ldap_latency.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (rc < 0)  // the connection failed, not the password
    LogUnreached(options_, tls, [&] { return Why(ld.get(), rc); });
  return rc == LDAP_SUCCESS;
}

}  // namespace vh::auth
