// A small synchronous HTTP client that speaks the logon and URL signing
// scheme: the tests and benchmarks share it.
//
// It speaks HTTP, or HTTPS (TLS 1.2 or later, ALPN http/1.1) with a verified
// certificate. Not thread-safe: one Client per thread. It keeps one kept-alive connection,
// and opens a new one when the server closed it while idle. It never repeats
// a request: a connection dropped during one is the caller's failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii.h"

namespace vh::client {

struct HttpAnswer {
  int status = 0;
  std::string body;  // as received (still gzip-compressed when so encoded)
  std::vector<std::pair<std::string, std::string>> header_list;  // in wire order
  // The value of the first header named `name` (any case), or "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : header_list)
      if (ascii::IEquals(k, name)) return v;
    return {};
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A server's address as tools take it: http[s]://HOST[:PORT][/PREFIX/]. HOST
// is a name or an IP address ([...] for IPv6); PREFIX is where a reverse proxy
// puts the server's root ("/" when served at the top).
struct ServerAddress {
  std::string host;
  uint16_t port = 80;  // 443 for https:// without a port
  std::string prefix = "/";  // starts and ends with '/'
  bool tls = false;          // https://
};

// How an https:// server is trusted: its certificate must verify against
// `ca_file` (PEM), or the system's trust store when empty, and name the host.
struct TlsOptions {
  std::string ca_file;
};
// Throws std::invalid_argument saying what is wrong with `url`.
ServerAddress ParseServerAddress(std::string_view url);

// A logon bound to the server's current nonce: the answer to the nonce
// request, and the logon target when that request succeeded ("" otherwise).
struct LogonStep {
  HttpAnswer nonce;
  std::string target;
};

class Client {
 public:
  Client(std::string host, uint16_t port);
  explicit Client(ServerAddress server, TlsOptions tls = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request; `target` starts with '/' and is sent under the
  // server's prefix. Throws std::runtime_error when the server cannot be
  // reached or the answer cannot be read.
  HttpAnswer Request(std::string_view method, std::string_view target, std::string_view body = {},
                     const HeaderList& headers = {});

  // Logs on as `user` with the plain `password`. Returns the logon answer;
  // on success the client keeps the session for Sign and Call.
  // `headers` go with both of its requests.
  HttpAnswer Logon(std::string_view user, std::string_view password, const HeaderList& headers = {});

  // Sign with the PasswordHashHexa given directly (tokens, domain passwords).
  HttpAnswer LogonWithHash(std::string_view user, std::string_view password_hash,
                           const HeaderList& headers = {});

  // The first half of a logon: asks for the nonce and computes the logon
  // target, without sending it. Each use of the target opens a session.
  LogonStep PrepareLogon(std::string_view user, std::string_view password_hash,
                         const HeaderList& headers = {});

  // Ends the session (a signed logout) and forgets it. Returns the answer;
  // 200 when the server closed the session.
  HttpAnswer Logout();

  // `url` without its leading '/' (e.g. "root/Calculator.help?x=1") with its
  // session_signature appended, as a request target beginning with '/'.
  std::string Sign(std::string_view url);

  // A signed request.
  HttpAnswer Call(std::string_view method, std::string_view url, std::string_view body = {},
                  const HeaderList& headers = {});

  uint32_t session_id() const { return session_id_; }
  const std::string& key_text() const { return key_text_; }
  // The next signature's timestamp; each Sign advances it by one.
  uint32_t timestamp = 1;
  // The device token that logons show (DeviceToken=). Unset sends none, the
  // logon every caller has always made; set, even to "", asks the server
  // for one, and a successful logon keeps the token it answers here.
  // Its failures then count for that token alone, not against the address.
  std::optional<std::string> device_token;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t session_id_ = 0;
  uint32_t signing_key_ = 0;
  std::string key_text_;
  std::string logon_name_;
};

}  // namespace vh::client
