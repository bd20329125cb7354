// A bare TLS client on OpenSSL for the HTTPS tests: versions, ALPN, session
// resumption and the server's certificate are all the test's to choose and
// see, which the client library keeps to itself.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace vh::testing {

struct TlsProbeOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = 0;  // 0: the newest
  std::string alpn = "http/1.1";  // one protocol offered; "" offers none
  std::string ca_file;            // "" does not verify
  SSL_SESSION* resume = nullptr;  // a session to resume
};

class TlsProbe {
 public:
  TlsProbe(uint16_t port, const TlsProbeOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);  // let it offer old ones
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (o.min_version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    if (!o.ca_file.empty()) {
      SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.alpn.empty()) {
      std::string wire(1, static_cast<char>(o.alpn.size()));
      wire += o.alpn;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (o.resume) SSL_set_session(ssl_, o.resume);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsProbe() {
    // A connection closed without close_notify marks its session as not
    // resumable, so the probe says goodbye properly.
    if (ok_) SSL_shutdown(ssl_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsProbe(const TlsProbe&) = delete;
  TlsProbe& operator=(const TlsProbe&) = delete;

  bool ok() const { return ok_; }
  std::string version() const { return ok_ ? SSL_get_version(ssl_) : ""; }
  bool reused() const { return ok_ && SSL_session_reused(ssl_); }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The server certificate's subject, e.g. "CN=localhost".
  std::string subject() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  // The session to resume later (the caller frees it with SSL_SESSION_free).
  SSL_SESSION* session() const { return SSL_get1_session(ssl_); }

  // One request on this connection; the answer's bytes up to the end of its
  // body (by Content-Length), or what came before the connection ended.
  std::string Exchange(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        const size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= head + 4 + want) return in;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace vh::testing
