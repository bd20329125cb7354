/*
 * Turns a server address into a connection target and carries requests over one reusable
 * connection held in Impl, either plain TCP or TLS. Request is the single path to the network:
 * logons, logouts and signed calls all end there, so reconnecting, prefixing and error translation
 * happen in one place. A logon fetches a nonce, sends a digest built from it, and stores the
 * session number and signing key that Sign reads later. Logging on therefore has to precede signed
 * calls, and Logout clears that state again.
 */
#include "client/client.h"

#include <poll.h>
#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdio>
#include <stdexcept>

#include "util/wire_hash.h"

namespace vh::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

ServerAddress ParseServerAddress(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw std::invalid_argument("\"" + std::string(url) + "\" is not an address like http://127.0.0.1:8080/");
  const boost::urls::url_view u = *parsed;
  const bool tls = u.scheme_id() == boost::urls::scheme::https;
  if (u.scheme_id() != boost::urls::scheme::http && !tls)
    throw std::invalid_argument("\"" + std::string(url) + "\": only http:// and https:// are spoken");
  if (u.has_userinfo() || u.has_query() || u.has_fragment())
    throw std::invalid_argument("\"" + std::string(url) + "\": give only scheme, host, port and path");
  ServerAddress a;
  a.tls = tls;
  if (tls) a.port = 443;
  a.host = u.host_address();  // without the brackets of an IPv6 address
  if (a.host.empty()) throw std::invalid_argument("\"" + std::string(url) + "\" names no host");
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0)
      throw std::invalid_argument("\"" + std::string(url) + "\" has no valid port");
    a.port = u.port_number();
  }
  a.prefix = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  // Request joins prefix and target by dropping the target's leading slash, which relies on this
  // closing one: "/app" becomes "/app/".
  if (a.prefix.back() != '/') a.prefix += '/';
  return a;
}

// Connection state, kept on the heap so that moving a Client leaves the io_context and the streams
// referring to it in place. At most one of `stream` and `tls` is set between requests. The
// io_context and TLS context are declared before the streams, so they are destroyed after them.
struct Client::Impl {
  std::string host;
  uint16_t port;
  std::string prefix = "/";
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls_context;  // set for https://
  std::optional<beast::tcp_stream> stream;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Belongs to the current connection: a read may take in more bytes than one answer needs, and
  // these must not reach the parser of a later connection.
  beast::flat_buffer buffer;

  void Connect() {
    stream.emplace(ioc);
    tcp::resolver resolver(ioc);
    stream->connect(resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service));
    stream->socket().set_option(tcp::no_delay(true));
    if (!tls_context) return;
    // The TLS stream takes over the connected socket. The emptied plain stream is then reset, so
    // that Tcp() and Open() see a single owner.
    tls.emplace(std::move(*stream), *tls_context);
    stream.reset();
    boost::system::error_code ec;
    // Used only as a test: `ec` stays clear when the host is an IP literal, which SNI does not
    // allow.
    asio::ip::make_address(host, ec);
    if (ec && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str()))  // SNI for names only
      throw std::runtime_error("cannot set the TLS server name " + host);
    // Chain verification alone would accept a valid certificate issued for another host. The
    // callback has to be in place before the handshake, which runs it.
    tls->set_verify_callback(asio::ssl::host_name_verification(host));
    tls->handshake(asio::ssl::stream_base::client);
  }

  bool Open() const { return stream || tls; }
  beast::tcp_stream& Tcp() { return tls ? tls->next_layer() : *stream; }

  void Drop() {
    stream.reset();
    tls.reset();
    buffer.clear();
  }

  // True when the server has closed the connection (or sent something no
  // request asked for): the socket is readable before anything was sent.
  bool PeerClosed() {
    // The zero timeout makes this a check without waiting. A hang-up or socket error also counts,
    // as poll reports those without being asked.
    pollfd p{Tcp().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

Client::Client(std::string host, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

Client::Client(ServerAddress server, TlsOptions tls) : Client(std::move(server.host), server.port) {
  impl_->prefix = std::move(server.prefix);
  if (!server.tls) return;
  auto& ctx = impl_->tls_context.emplace(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // ALPN wire format: each protocol name follows its length in one byte, here 8 for "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  if (tls.ca_file.empty())
    ctx.set_default_verify_paths();
  else
    ctx.load_verify_file(tls.ca_file);  // throws when it cannot be read
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

HttpAnswer Client::Request(std::string_view method, std::string_view target,
                           std::string_view body, const HeaderList& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  // With prefix "/app/", "/root/x" is sent as "/app/root/x". Sign has already run by then, so
  // signatures cover the path without the prefix.
  if (impl_->prefix.size() > 1 && target.starts_with('/'))
    req.target(impl_->prefix + std::string(target.substr(1)));
  else
    req.target(target);
  req.version(11);
  // A colon in the host can only mean an IPv6 address, which needs its brackets back to keep the
  // port apart: "::1" and 8080 give "[::1]:8080".
  req.set(http::field::host, impl_->host.find(':') == std::string::npos
                                 ? impl_->host + ":" + std::to_string(impl_->port)
                                 : "[" + impl_->host + "]:" + std::to_string(impl_->port));
  // set() replaces, so a caller's header overrides Host above, and of two entries with one name
  // the last wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // An empty POST or PUT still gets "Content-Length: 0"; a GET without a body gets no length
  // header.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  // A kept-alive connection that the server has since closed (its idle time
  // passed) is replaced before the request is sent. A request that fails once
  // sent is never repeated: the caller sees the failure.
  if (impl_->Open() && impl_->PeerClosed()) impl_->Drop();
  try {
    if (!impl_->Open()) impl_->Connect();
    http::response_parser<http::string_body> parser;
    // An answer body over 64 MiB fails the read and surfaces as the runtime_error below.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer may announce a length yet carries no body; without this the read would wait
    // for bytes that never come.
    parser.skip(method == "HEAD");
    auto exchange = [&](auto& s) {
      http::write(s, req);
      http::read(s, impl_->buffer, parser);
    };
    if (impl_->tls)
      exchange(*impl_->tls);
    else
      exchange(*impl_->stream);
    auto& res = parser.get();
    HttpAnswer a;
    a.status = static_cast<int>(res.result_int());
    a.body = std::move(res.body());
    for (const auto& f : res) {
      a.header_list.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (!res.keep_alive()) impl_->Drop();
    return a;
  } catch (const boost::system::system_error& e) {
    // After a failure the connection may be half set up or stopped mid-answer, so it is discarded
    // and the next request starts on a new one.
    impl_->Drop();
    throw std::runtime_error("HTTP request to " + impl_->host + ":" + std::to_string(impl_->port) +
                             " failed: " + e.code().message());
  }
}

HttpAnswer Client::Logon(std::string_view user, std::string_view password,
                         const HeaderList& headers) {
  return LogonWithHash(user, util::PasswordHashHexa(password), headers);
}

LogonStep Client::PrepareLogon(std::string_view user, std::string_view hash,
                               const HeaderList& headers) {
  const std::string name = boost::urls::encode(user, boost::urls::unreserved_chars);
  LogonStep step;
  step.nonce = Request("GET", "/root/auth?UserName=" + name, {}, headers);
  // The target stays empty, which is how LogonWithHash knows to return the nonce answer as the
  // logon's result.
  if (step.nonce.status != 200) return step;
  boost::json::value v = boost::json::parse(step.nonce.body);
  const std::string server_nonce(v.at("result").as_string());
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  const std::string client_nonce = util::UpperHex(random, sizeof random);
  // The digest is over the logon name as stored; a page sends it as it knows it.
  const std::string password =
      util::Sha256Hex("root" + server_nonce + client_nonce + std::string(user) + std::string(hash));
  step.target = "/root/auth?UserName=" + name + "&Password=" + password + "&ClientNonce=" + client_nonce;
  if (device_token)
    step.target += "&DeviceToken=" + boost::urls::encode(*device_token, boost::urls::unreserved_chars);
  return step;
}

HttpAnswer Client::LogonWithHash(std::string_view user, std::string_view hash,
                                 const HeaderList& headers) {
  LogonStep step = PrepareLogon(user, hash, headers);
  if (step.target.empty()) return step.nonce;
  HttpAnswer a = Request("GET", step.target, {}, headers);
  if (a.status != 200) return a;
  boost::json::value logon = boost::json::parse(a.body);
  key_text_ = std::string(logon.at("result").as_string());
  // The session number is the decimal text before '+': "123+ABC" gives 123. Text that does not
  // start with a number makes stoul throw.
  session_id_ = static_cast<uint32_t>(std::stoul(key_text_.substr(0, key_text_.find('+'))));
  signing_key_ = util::SigningKey(key_text_, hash);
  logon_name_ = std::string(user);
  // A client that never set a token does not start keeping one, and an answer without a token
  // leaves the present one unchanged.
  if (device_token)
    if (const auto* t = logon.as_object().if_contains("devicetoken"); t && t->is_string())
      device_token = std::string(t->as_string());
  return a;
}

HttpAnswer Client::Logout() {
  const std::string name = boost::urls::encode(logon_name_, boost::urls::unreserved_chars);
  // Signed with the session's number and key, so it must come before they are cleared. They are
  // cleared whatever the status, but kept if the request throws.
  HttpAnswer a = Call("GET", "root/auth?UserName=" + name + "&Session=" + std::to_string(session_id_));
  session_id_ = 0;
  signing_key_ = 0;
  key_text_.clear();
  logon_name_.clear();
  return a;
}

std::string Client::Sign(std::string_view url) {
  // Exact sizes: 8 hex digits plus the terminator, and three such groups plus the terminator.
  char ts[9], digits[25];
  std::snprintf(ts, sizeof ts, "%08x", timestamp++);
  const uint32_t sig = util::UrlSignature(signing_key_, ts, url);
  // Session, timestamp and signature in hex: session 42 at timestamp 1 starts "0000002a00000001".
  // The signature covers `url` as passed in, before session_signature is added to it.
  std::snprintf(digits, sizeof digits, "%08x%s%08x", session_id_, ts, sig);
  std::string target = "/" + std::string(url);
  target += url.find('?') == std::string_view::npos ? "?" : "&";
  target += "session_signature=";
  target += digits;
  return target;
}

HttpAnswer Client::Call(std::string_view method, std::string_view url, std::string_view body,
                        const HeaderList& headers) {
  return Request(method, Sign(url), body, headers);
}

}  // namespace vh::client
