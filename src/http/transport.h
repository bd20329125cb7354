// The transports under a connection: the plain socket, and TLS over it.
//
// A transport owns its stream, its handshake and the way it ends; the
// connection (connection.h) speaks HTTP over `stream()` and never knows
// which one it has. What a transport tells the connection:
//   HandshakeTime(options)  how long its handshake may take (the connection's
//                           sweep closes it after that); empty: no handshake
//   Handshake(peer, done)   makes the connection ready; done(true), or
//                           done(false) after logging why not
//   kAnswersRefusal         whether a refused connection can be told so in
//                           HTTP (a 503), or is just closed
//   Shutdown(done)          ends it after the last answer, within kShutdownTime
//
// Contract: used by one connection on its I/O thread.
#pragma once

#include <spdlog/spdlog.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/options.h"
#include "http/tls.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::http {

class PlainTransport {
 public:
  using Stream = boost::asio::ip::tcp::socket;
  static constexpr bool kAnswersRefusal = true;
  static constexpr std::chrono::milliseconds kShutdownTime{0};

  PlainTransport(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<TlsSnapshot>)
      : socket_(std::move(socket)) {}
  Stream& stream() { return socket_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  static std::optional<std::chrono::milliseconds> HandshakeTime(const HttpOptions&) { return std::nullopt; }
  template <class Done>
  void Handshake(const std::string&, Done&& done) {
    done(true);
  }
  template <class Done>
  void Shutdown(Done&& done) {
    done();
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// A TLS stream whose OpenSSL state (about 100 KB with its buffers) is made
// only once the client's first record has arrived whole and begins a
// ClientHello of a plausible size. Until then the connection holds its
// socket and the bytes read, as a plain connection does, so a connection
// that sends nothing, or sends a hello it never finishes, costs little.
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit TlsStream(boost::asio::ip::tcp::socket&& socket)
      : executor_(socket.get_executor()), socket_(std::move(socket)) {}

  executor_type get_executor() { return executor_; }
  boost::asio::ip::tcp::socket& next_layer() { return ssl_ ? ssl_->next_layer() : socket_; }
  // Makes the TLS state; the socket moves into it.
  void Begin(boost::asio::ssl::context& context) { ssl_.emplace(std::move(socket_), context); }
  // After Begin() only.
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& ssl() { return *ssl_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return ssl_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return ssl_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  executor_type executor_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ssl_;
};

class TlsTransport {
 public:
  using Stream = TlsStream;
  // No HTTP can be spoken before the handshake.
  static constexpr bool kAnswersRefusal = false;
  // The close_notify that ends a connection, which also keeps the session
  // resumable for the client, may take this long.
  static constexpr std::chrono::milliseconds kShutdownTime{1000};

  // `tls` is the context snapshot the connection was accepted under; it
  // outlives the stream.
  TlsTransport(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<TlsSnapshot> tls)
      : tls_(std::move(tls)), stream_(std::move(socket)) {}
  Stream& stream() { return stream_; }
  boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

  // The handshake deadline: the client's first record and the whole
  // handshake must come within handshake_timeout of the accept.
  static std::optional<std::chrono::milliseconds> HandshakeTime(const HttpOptions& o) {
    return o.handshake_timeout;
  }

  // Reads the client's first record, growing the buffer only as bytes
  // arrive, refuses a record announced over kMaxClientHello at its header,
  // then makes the TLS state and runs the handshake on what was read.
  template <class Done>
  void Handshake(const std::string& peer, Done done) {
    ReadHello(peer, std::move(done));
  }

  template <class Done>
  void Shutdown(Done done) {
    stream_.ssl().async_shutdown([done = std::move(done)](boost::beast::error_code) mutable { done(); });
  }

 private:
  template <class Done>
  void ReadHello(const std::string& peer, Done done) {
    const size_t have = hello_.size();
    const size_t want = hello_size_ ? hello_size_ : kClientHelloHead;
    hello_.resize(std::min(want, have + 4096));
    socket().async_read_some(
        boost::asio::buffer(hello_.data() + have, hello_.size() - have),
        [this, &peer, have, done = std::move(done)](boost::beast::error_code ec, size_t n) mutable {
          hello_.resize(have + n);
          if (ec) return Failed(peer, ec.message(), done);
          if (!hello_size_ && hello_.size() >= kClientHelloHead) {
            auto size = FirstRecordSize(reinterpret_cast<const unsigned char*>(hello_.data()));
            if (!size) return Failed(peer, "its first bytes are not a ClientHello we take", done);
            hello_size_ = *size;
          }
          if (hello_size_ && hello_.size() >= hello_size_) return Shake(peer, std::move(done));
          ReadHello(peer, std::move(done));
        });
  }

  template <class Done>
  void Shake(const std::string& peer, Done done) {
    stream_.Begin(tls_->context);
    stream_.ssl().async_handshake(
        boost::asio::ssl::stream_base::server, boost::asio::buffer(hello_),
        [this, &peer, done = std::move(done)](boost::beast::error_code ec, size_t) mutable {
          std::string().swap(hello_);
          if (ec) return Failed(peer, ec.message(), done);
          auto& m = util::metrics::Get();
          util::metrics::Add(SSL_session_reused(stream_.ssl().native_handle()) ? m.tls_handshakes_resumed
                                                                                : m.tls_handshakes_full);
          done(true);
        });
  }

  template <class Done>
  static void Failed(const std::string& peer, const std::string& why, Done& done) {
    util::metrics::Add(util::metrics::Get().tls_handshakes_failed);
    LogFailed(peer, why);
    done(false);
  }

  // Anyone who reaches the port can fail handshakes as fast as they can
  // connect (a close before any byte will do): one line a second, with the
  // count of those left out, so that they never roll the event log over.
  static void LogFailed(const std::string& peer, const std::string& why) {
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::debug("TLS handshake with {} failed: {}{}", peer, why, util::LeftOut(more));
  }

  std::shared_ptr<TlsSnapshot> tls_;  // before stream_: the context outlives the session
  TlsStream stream_;
  // The first record as it arrives, and its size once its header came.
  std::string hello_;
  size_t hello_size_ = 0;
};

}  // namespace vh::http
