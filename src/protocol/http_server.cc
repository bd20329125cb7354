#include "protocol/http_server.h"

#include <spdlog/spdlog.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <thread>
#include <vector>

#include "protocol/client_address.h"
#include "protocol/errors.h"
#include "protocol/listen.h"
#include "protocol/tls.h"
#include "util/ascii.h"
#include "util/gzip.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A TLS stream whose OpenSSL state (about 100 KB with its buffers) is made
// only once the client's first record has arrived whole and begins a
// ClientHello of a plausible size. Until then the connection holds its
// socket and the bytes read, as a plain connection does, so a connection
// that sends nothing, or sends a hello it never finishes, costs little.
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TlsStream(tcp::socket&& socket) : executor_(socket.get_executor()), socket_(std::move(socket)) {}

  executor_type get_executor() { return executor_; }
  tcp::socket& next_layer() { return ssl_ ? ssl_->next_layer() : socket_; }
  // Makes the TLS state; the socket moves into it.
  void Begin(asio::ssl::context& context) { ssl_.emplace(std::move(socket_), context); }
  // After Begin() only.
  asio::ssl::stream<tcp::socket>& ssl() { return *ssl_; }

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
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> ssl_;
};

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int64_t kAcceptLogIntervalMs = 1000;

util::metrics::RequestKind MetricKind(Route::Kind k) {
  using util::metrics::RequestKind;
  switch (k) {
    case Route::Kind::Auth: return RequestKind::Auth;
    case Route::Kind::Timestamp: return RequestKind::Timestamp;
    case Route::Kind::Method: return RequestKind::Method;
    case Route::Kind::Table: return RequestKind::Table;
    default: return RequestKind::Other;
  }
}

bool Compressible(std::string_view ct) {
  for (std::string_view p : {"text/", "application/json", "application/xml",
                             "application/javascript", "image/svg", "image/x-ico"})
    if (ascii::IStartsWith(ct, p)) return true;
  return false;
}

// "Date: <IMF-fixdate>\r\n", made at most once a second per thread.
std::string_view DateLine() {
  thread_local std::time_t made = 0;
  thread_local char line[64];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    made = now;
  }
  return {line, len};
}

std::string_view Field(const http::fields& f, http::field name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->value());
}

bool IsRootUrl(std::string_view url, std::string_view root) {
  if (!ascii::IStartsWith(url, root)) return false;
  return url.size() == root.size() || url[root.size()] == '/' || url[root.size()] == '?';
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes of request bodies held at once, shared by every connection, and
// charged as they arrive, not as announced: a body that is announced and
// never sent holds nothing. A body's first kFreeBodyBytes are not charged, so
// small bodies (every call a page makes) are never refused; they are bounded
// by the connection cap. One client address may hold at most a quarter of the
// budget, so one address cannot spend it for everyone.
class BodyBudget {
 public:
  static constexpr size_t kFreeBodyBytes = 64 * 1024;

  explicit BodyBudget(size_t limit) : limit_(limit), per_address_(std::max<size_t>(1, limit / 4)) {}

  // Charges `n` more bytes to `address`. False, and nothing charged, when
  // the budget or the address's share has no room for them.
  bool TryTake(const std::string& address, size_t n) {
    std::lock_guard lock(mu_);
    size_t& mine = by_address_[address];
    if (n > limit_ - std::min(used_, limit_) || n > per_address_ - std::min(mine, per_address_)) {
      if (!mine) by_address_.erase(address);
      return false;
    }
    used_ += n;
    mine += n;
    return true;
  }
  void Give(const std::string& address, size_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
    auto it = by_address_.find(address);
    if (it != by_address_.end() && (it->second -= n) == 0) by_address_.erase(it);
  }
  size_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  const size_t limit_, per_address_;
  mutable std::mutex mu_;
  size_t used_ = 0;                                      // guarded by mu_
  std::unordered_map<std::string, size_t> by_address_;  // guarded by mu_
};

// One request and its answer. It belongs to one thread at a time: its
// connection's I/O thread while the request is read and the answer written,
// a worker while the request executes. Kept from request to request, so its
// buffers keep their capacity.
struct Exchange {
  http::request<http::string_body> req;
  std::string client_address;
  RestRequest rest;
  Route route;
  std::shared_ptr<const SessionUser> session;
  RestResponse resp;
  std::string out;     // the answer as sent (after it, `shared_body` when set)
  std::string zipped;  // the gzip form of resp.body
  std::string_view shared_body;  // part of resp.ready, sent without a copy
  bool keep_alive = true;
  bool head = false;
  std::chrono::steady_clock::time_point start;

  // Ready for the next request: drops what the last one held. Buffers keep
  // their capacity up to kKeep, which small answers reuse; a connection that
  // idles after a large answer does not keep its memory.
  void Reset() {
    static constexpr size_t kKeep = 16 * 1024;
    session.reset();
    resp.location.clear();
    resp.ready.reset();
    resp.retry_after = 0;
    shared_body = {};
    for (std::string* s : {&req.body(), &resp.body, &zipped, &out})
      if (s->capacity() > kKeep) std::string().swap(*s);
  }
};

// What the listener and the sweep ask of a connection, plain or TLS.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void Start() = 0;
  // Answers 503 (plain) or just closes (TLS, before any handshake): a
  // connection the listener could not make room for.
  virtual void Refuse() = 0;
  virtual void Close() = 0;
  // Closes the connection when its deadline has passed (called by the sweep).
  virtual void CheckDeadline(int64_t now) = 0;
  // When the connection holds a place while giving nothing: waiting for its
  // handshake or the headers of its next request, or writing an answer its
  // client has not read from for kStalledWrite. Since when. The listener
  // closes such a connection to make room.
  virtual std::optional<int64_t> WaitingSince() const = 0;
  // Since when it has given nothing: as WaitingSince(), or for an answer
  // being written, its last progress. Empty while a body arrives or the
  // answer is being made.
  virtual std::optional<int64_t> QuietSince() const = 0;
  // The key its client address is counted under; empty for a trusted proxy.
  virtual const std::string& CountedAs() const = 0;
  // Connections open from its address now (0 for a trusted proxy).
  virtual size_t AddressConnections() const = 0;
};

// An answer whose client takes none of it for this long holds its place for nothing.
constexpr int64_t kStalledWriteMs = 2000;

// One I/O thread: its io_context and the connections it serves.
struct IoThread {
  asio::io_context ioc{1};
  std::vector<std::weak_ptr<ConnectionBase>> connections;  // touched on this thread only
  std::optional<asio::steady_timer> sweeper;
};

}  // namespace

static size_t ConnectionCap(size_t setting);

struct HttpServer::Impl {
  Impl(RestServer& r, HttpOptions o)
      : rest(r),
        opt(std::move(o)),
        max_connections(ConnectionCap(opt.max_connections)),
        max_per_address(std::max<size_t>(1, opt.max_connections_per_address)),
        budget(opt.body_budget),
        trusted(TrustedProxies::Parse(opt.trusted_proxy)),
        pool(static_cast<size_t>(std::max(1, opt.workers))) {}

  RestServer& rest;
  const HttpOptions opt;
  const size_t max_connections;
  const size_t max_per_address;
  BodyBudget budget;
  const TrustedProxies trusted;
  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // The plain port, then the TLS port when there is one.
  struct Listener {
    bool tls = false;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> backoff;
    uint16_t port = 0;
    // Accept failures not yet logged; touched on the acceptor's thread only.
    uint64_t failures = 0;
    int64_t logged_ms = 0;
    std::string error;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  asio::thread_pool pool;
  std::atomic<size_t> next_io{0};
  std::atomic<size_t> open{0};       // connections
  std::atomic<size_t> peak_open{0};  // most connections open since memory was last given back
  int64_t trimmed_ms = 0;            // when it was; touched by the first I/O thread only
  ConnectionCounts per_address;      // connections by client address key
  std::atomic<size_t> in_flight{0};  // exchanges handed off, until their answers are written
  std::atomic<bool> stopping{false};
  std::atomic<std::shared_ptr<const std::string>> allow_origin{std::make_shared<const std::string>()};
  bool stopped = false;

  void Accept(Listener& l);
  void OnAcceptError(Listener& l, const beast::error_code& ec);
  void AdmitConnection(IoThread& t, tcp::socket socket, bool tls);
  void Sweep(IoThread& t);
};

namespace {

// One client connection: reads a request, answers it, and reads the next one
// until the client closes, the connection idles past keep_alive, or an error.
// `Stream` is the socket itself, or a TLS stream over it whose handshake
// comes first, under a deadline of its own.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `tls` is the context snapshot for a TLS connection, null for a plain one.
  Connection(HttpServer::Impl& server, tcp::socket&& socket, std::shared_ptr<TlsSnapshot> tls)
      : server_(server), tls_(std::move(tls)), stream_(MakeStream(std::move(socket), tls_.get())),
        executor_(stream_.get_executor()), ex_(std::make_unique<Exchange>()) {
    const size_t open = server_.open.fetch_add(1, std::memory_order_relaxed) + 1;
    for (size_t peak = server_.peak_open.load(std::memory_order_relaxed);
         open > peak && !server_.peak_open.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
    }
    beast::error_code ec;
    auto peer = Socket().remote_endpoint(ec);
    // An IPv4 client of a dual-stack listener is named as IPv4.
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    peer_ = ec ? std::string() : a.to_string();
    // A trusted proxy carries many clients: it is not held to one's share.
    if (!server_.trusted.Contains(peer_)) {
      address_key_ = protocol::AddressKey(peer_);
      address_count_ = server_.per_address.Add(address_key_);
    }
  }
  ~Connection() override {
    ReleaseBudget();
    if (!address_key_.empty()) server_.per_address.Remove(address_key_);
    server_.open.fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() override {
    if constexpr (kTls) {
      state_ = State::Handshake;
      header_since_ms_ = SteadyMs();
      Deadline(server_.opt.handshake_timeout);
      ReadHello();
    } else {
      Read();
    }
  }

  void CheckDeadline(int64_t now) override {
    if (now > deadline_ms_) return Close();
    // A kept answer whose maker has replaced it and wants its memory back.
    if (state_ == State::Writing && ex_ && ex_->resp.ready &&
        ex_->resp.ready->revoked.load(std::memory_order_relaxed))
      Close();
  }

  std::optional<int64_t> WaitingSince() const override {
    if (state_ == State::Header || state_ == State::Handshake) return header_since_ms_;
    if (state_ == State::Writing && SteadyMs() - write_progress_ms_ >= kStalledWriteMs)
      return write_progress_ms_;
    return std::nullopt;
  }

  std::optional<int64_t> QuietSince() const override {
    if (state_ == State::Writing) return write_progress_ms_;
    return WaitingSince();
  }

  const std::string& CountedAs() const override { return address_key_; }
  size_t AddressConnections() const override {
    return address_count_ ? address_count_->load(std::memory_order_relaxed) : 0;
  }

  void Refuse() override {
    if constexpr (kTls)
      Close();  // no HTTP can be spoken before the handshake
    else
      Busy(ErrorBody(503, "Server busy: too many connections; try again"));
  }

  void Close() override {
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    Socket().close(ec);
  }

 private:
  enum class State { Handshake, Header, Body, Executing, Writing, Closing };

  // The end of a connection whose last answer is written. TLS says so with
  // its close_notify (within a second), which also keeps the session
  // resumable for the client; then the socket closes.
  void Finish() {
    if constexpr (kTls) {
      state_ = State::Closing;
      Deadline(std::chrono::seconds(1));
      stream_.ssl().async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  // Reads the client's first record into hello_, growing it only as bytes
  // arrive, then hands it to the handshake. The handshake deadline bounds
  // a client that sends it slowly.
  void ReadHello() {
    const size_t have = hello_.size();
    const size_t want = hello_size_ ? hello_size_ : kClientHelloHead;
    hello_.resize(std::min(want, have + 4096));
    Socket().async_read_some(
        asio::buffer(hello_.data() + have, hello_.size() - have),
        [self = this->shared_from_this(), have](beast::error_code ec, size_t n) {
          self->hello_.resize(have + n);
          if (ec) return self->HandshakeFailed(ec.message());
          if (!self->hello_size_ && self->hello_.size() >= kClientHelloHead) {
            auto size = FirstRecordSize(reinterpret_cast<const unsigned char*>(self->hello_.data()));
            if (!size) return self->HandshakeFailed("its first bytes are not a ClientHello we take");
            self->hello_size_ = *size;
          }
          if (self->hello_size_ && self->hello_.size() >= self->hello_size_) return self->Handshake();
          self->ReadHello();
        });
  }

  void Handshake() {
    stream_.Begin(tls_->context);
    stream_.ssl().async_handshake(
        asio::ssl::stream_base::server, asio::buffer(hello_),
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          std::string().swap(self->hello_);
          if (ec) return self->HandshakeFailed(ec.message());
          auto& m = util::metrics::Get();
          util::metrics::Add(SSL_session_reused(self->stream_.ssl().native_handle())
                                 ? m.tls_handshakes_resumed
                                 : m.tls_handshakes_full);
          self->Read();
        });
  }

  void HandshakeFailed(const std::string& why) {
    util::metrics::Add(util::metrics::Get().tls_handshakes_failed);
    spdlog::debug("TLS handshake with {} failed: {}", peer_, why);
    Close();
  }

  static Stream MakeStream(tcp::socket&& socket, TlsSnapshot*) {
    if constexpr (kTls)
      return Stream(std::move(socket));
    else
      return std::move(socket);
  }

  tcp::socket& Socket() {
    if constexpr (kTls)
      return stream_.next_layer();
    else
      return stream_;
  }

  void Read() {
    state_ = State::Header;
    ex_->head = false;  // an error answer before the next request line is not HEAD's
    header_since_ms_ = SteadyMs();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.opt.header_limit));
    parser_->body_limit(server_.opt.body_limit);
    Deadline(server_.opt.keep_alive);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    state_ = State::Body;
    ex_->head = parser_->get().method() == http::verb::head;
    const auto& req = parser_->get();
    // Framing that RFC 9112 settles: an HTTP/1.1 request names exactly one
    // Host, and a transfer coding other than a final chunked leaves the body's
    // end unknown. Both are refused and the connection closed.
    if (req.version() >= 11 && req.count(http::field::host) != 1) return Refuse400();
    if (req.count(http::field::transfer_encoding) && !parser_->chunked()) return Refuse400();
    if (parser_->is_done()) return OnRequest();

    // Calls take small bodies: one larger than its request may have is
    // refused before a byte of it is read (a chunked one once it grows past).
    std::string_view url = req.target();
    if (!url.empty() && url.front() == '/') url.remove_prefix(1);
    const uint64_t limit = std::min<uint64_t>(server_.opt.body_limit, server_.rest.MaxBody(url));
    if (parser_->content_length().value_or(0) > limit) {
      ex_->keep_alive = false;
      return Plain(413, ErrorBody(413, "Request body too large"), {}, Readable::Always);
    }
    parser_->body_limit(limit);

    // The body's memory is charged to the shared budget as it arrives.
    budget_key_ = AddressKey(ClientAddress(req));
    body_since_ms_ = SteadyMs();
    body_bytes_ = 0;
    BodyDeadline();
    if (ascii::IEquals(Field(req, http::field::expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->OnReadError(ec);
                            self->body_bytes_ += n;
                            if (!self->Charge()) return;
                            self->BodyDeadline();
                            if (self->parser_->is_done()) return self->OnRequest();
                            self->ReadBody();
                          });
  }

  // Charges what arrived of the body past its free part to the budget. False
  // when there is no room: the request is then answered 503.
  bool Charge() {
    const size_t charged = body_bytes_ > BodyBudget::kFreeBodyBytes
                               ? body_bytes_ - BodyBudget::kFreeBodyBytes
                               : 0;
    if (charged <= held_) return true;
    if (server_.budget.TryTake(budget_key_, charged - held_)) {
      held_ = charged;
      return true;
    }
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Request body from {} refused after {} bytes: the body budget, or its "
                   "address's share, is spent{}",
                   budget_key_, body_bytes_, util::LeftOut(more));
    Busy(ErrorBody(503, "Server busy: too many request bodies at once"));
    return false;
  }

  // A body must be complete within read_timeout, and after body_grace it must
  // have come at body_min_rate on average: the deadline moves with each byte.
  void BodyDeadline() {
    const auto& o = server_.opt;
    const int64_t by_rate = body_since_ms_ + o.body_grace.count() * 1000 +
                            static_cast<int64_t>(body_bytes_ * 1000 / std::max<size_t>(1, o.body_min_rate));
    deadline_ms_ = std::min<int64_t>(body_since_ms_ + o.read_timeout.count() * 1000, by_rate);
  }

  void OnReadError(beast::error_code ec) {
    ex_->keep_alive = false;
    if (ec == http::error::header_limit) {
      return Plain(431, ErrorBody(431, "Request header fields too large"), {}, Readable::Always);
    }
    if (ec == http::error::body_limit) {
      return Plain(413, ErrorBody(413, "Request body too large"), {}, Readable::Always);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == http::error::partial_message ||
        ec == asio::ssl::error::stream_truncated) {
      return Close();
    }
    // Anything else the parser refused (a bad method, target, version or framing).
    Refuse400();
  }

  void Refuse400() {
    ex_->keep_alive = false;
    Plain(400, {});
  }

  void OnRequest() {
    Exchange& ex = *ex_;
    ex.req = parser_->release();
    parser_.reset();
    ex.keep_alive = ex.req.keep_alive();
    ex.head = ex.req.method() == http::verb::head;
    ex.start = std::chrono::steady_clock::now();
    const std::string_view method = ex.req.method_string();
    const std::string_view target = ex.req.target();

    if (server_.stopping.load(std::memory_order_relaxed)) {
      ex.keep_alive = false;
      return Plain(404, {});
    }
    if ((target.empty() || target == "/") && method == "GET") return Plain(400, {});
    if (method.empty()) return Plain(400, {});
    if (method == "OPTIONS") return Preflight();

    std::string_view url = target;
    if (!url.empty() && url.front() == '/') url.remove_prefix(1);
    if (!IsRootUrl(url, server_.rest.root())) return Plain(404, {});

    ex.client_address = ClientAddress(ex.req);
    ex.rest = RestRequest{method,
                          url,
                          ex.req.body(),
                          Field(ex.req, http::field::cookie),
                          Field(ex.req, http::field::content_type),
                          ex.client_address};
    RestServer& rest = server_.rest;
    ex.route = rest.Prepare(ex.rest);
    // The session is checked here, so an unsigned request never takes a worker.
    if (!rest.Admit(ex.route, ex.session, ex.resp)) {
      Compose(server_, ex);
      return Write();
    }
    if (!ex.route.blocking) rest.Execute(ex.rest, ex.route, ex.session.get(), ex.resp);
    if (!ex.route.blocking || rest.AnswerAtOnce(ex.rest, ex.route, ex.resp)) {
      Compose(server_, ex);
      return Write();
    }
    state_ = State::Executing;
    deadline_ms_ = INT64_MAX;  // the worker's own calls carry their time-outs
    // Counted from here until its answer is written: a stop waits for it.
    server_.in_flight.fetch_add(1, std::memory_order_relaxed);
    in_flight_ = true;
    if (QueueWrite()) return;
    asio::post(server_.pool, [self = this->shared_from_this(), ex = std::move(ex_)]() mutable {
      HttpServer::Impl& server = self->server_;
      server.rest.Execute(ex->rest, ex->route, ex->session.get(), ex->resp);
      Compose(server, *ex);
      asio::post(self->executor_, [self, ex = std::move(ex)]() mutable {
        self->ex_ = std::move(ex);
        self->Write();
      });
    });
  }

  // A call that is one database write goes to the group commit's writer
  // thread, and a call of a kept answer that is not current waits for its
  // maker; either answer comes back here. False when the request is neither
  // (the exchange stays here); true when it was queued or answered.
  bool QueueWrite() {
    Exchange& ex = *ex_;
    auto holder = std::make_shared<std::unique_ptr<Exchange>>(std::move(ex_));
    // Its captures move on with the call, so the writer thread never holds
    // the last reference to this connection.
    auto done = [self = this->shared_from_this(), holder]() mutable {
      auto executor = self->executor_;
      asio::post(executor, [self = std::move(self), holder = std::move(holder)] {
        self->ex_ = std::move(*holder);
        Compose(self->server_, *self->ex_);
        self->Write();
      });
    };
    // The writer may finish before SubmitWrite returns: the exchange is
    // already out of this connection's hands.
    auto submitted = server_.rest.SubmitWrite(ex.rest, ex.route, ex.session.get(), ex.resp, done);
    if (submitted == RestServer::Submitted::No)
      submitted = server_.rest.SubmitReady(ex.rest, ex.route, ex.resp, done);
    switch (submitted) {
      case RestServer::Submitted::Queued:
        return true;
      case RestServer::Submitted::Answered:
        ex_ = std::move(*holder);
        Compose(server_, *ex_);
        Write();
        return true;
      case RestServer::Submitted::No:
        break;
    }
    ex_ = std::move(*holder);
    return false;  // still counted: the worker's answer ends it
  }

  // The client's address: the peer's, or the one the trusted proxies name
  // (client_address.h). Every X-Forwarded-For line counts, in order.
  std::string ClientAddress(const http::request<http::string_body>& req) const {
    if (server_.trusted.empty()) return peer_;
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += std::string_view(it->value());
    }
    return protocol::ClientAddress(peer_, forwarded, server_.trusted);
  }

  void Preflight() {
    Exchange& ex = *ex_;
    ex.out.clear();
    StatusLine(ex, 204);
    ex.out += "Access-Control-Allow-Headers: ";
    ex.out += Field(ex.req, http::field::access_control_request_headers);
    ex.out += "\r\n";
    CrossOriginLines(server_, ex);
    Tail(ex, 0, false, server_.rest.database().ChangeCount());
    Write();
  }

  static void CrossOriginLines(HttpServer::Impl& server, Exchange& ex) {
    if (Field(ex.req, http::field::origin).empty()) return;
    AllowOrigin(server, ex);
  }

  // The cross-origin lines, whether or not the request named an origin.
  static void AllowOrigin(HttpServer::Impl& server, Exchange& ex) {
    auto origin = server.allow_origin.load(std::memory_order_acquire);
    if (origin->empty()) return;
    ex.out +=
        "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS\r\n"
        "Access-Control-Max-Age: 1728000\r\n"
        "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
        "Access-Control-Allow-Origin: ";
    ex.out += *origin;
    ex.out += "\r\n";
  }

  static void StatusLine(Exchange& ex, int status) {
    ex.out += "HTTP/1.1 ";
    ex.out += std::to_string(status);
    ex.out += ' ';
    ex.out += ReasonPhrase(status);
    ex.out += "\r\n";
  }

  // The identification, date and connection lines, the length and the blank line.
  static void Tail(Exchange& ex, size_t content_length, bool with_length = false,
                   uint64_t state = 0) {
    if (state) {
      ex.out += "Server-InternalState: ";
      ex.out += std::to_string(state);
      ex.out += "\r\n";
    }
    ex.out += "X-Powered-By: varnholtsample\r\nServer: varnholtsample\r\n";
    ex.out += DateLine();
    ex.out += ex.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    if (with_length) {
      ex.out += "Content-Length: ";
      ex.out += std::to_string(content_length);
      ex.out += "\r\n";
    }
    ex.out += "\r\n";
  }

  // 503 with Retry-After, and the connection closed: a limit was reached.
  void Busy(std::string body) {
    ex_->keep_alive = false;
    Plain(503, std::move(body), "Retry-After: 1\r\n", Readable::Always);
  }

  // Whether an answer of the HTTP layer carries the cross-origin lines, so
  // that a page on another origin can read it. The refusals of the limits
  // do (always, when no request was read: the page's request may be the one
  // that comes); answers to requests that were wrong do not.
  enum class Readable { No, Always };

  // An answer of the HTTP layer itself. `extra` is whole header lines.
  void Plain(int status, std::string body, std::string_view extra = {},
             Readable readable = Readable::No) {
    Exchange& ex = *ex_;
    // Answered by this layer at once: its time is that of writing the answer.
    util::metrics::Get().Request(util::metrics::RequestKind::Http, status, 0);
    ex.out.clear();
    StatusLine(ex, status);
    ex.out += extra;
    if (readable == Readable::Always) AllowOrigin(server_, ex);
    if (!body.empty()) ex.out += "Content-Type: application/json; charset=UTF-8\r\n";
    Tail(ex, body.size(), true, server_.rest.database().ChangeCount());
    if (!ex.head) ex.out += body;
    Write();
  }

  // The REST server's answer on the wire. Runs on whichever thread executed
  // the request, touching only `ex` and what the server shares read-only.
  static void Compose(HttpServer::Impl& server, Exchange& ex) {
    RestResponse& resp = ex.resp;
    std::string_view body = resp.ready ? std::string_view(resp.ready->plain) : resp.body;
    bool gzip = false;
    const bool may_compress =
        body.size() >= util::kGzipThreshold && Compressible(resp.content_type);
    if (may_compress && AcceptsGzip(Field(ex.req, http::field::accept_encoding))) {
      if (resp.ready && !resp.ready->gzip.empty()) {
        gzip = true;
        body = resp.ready->gzip;
      } else if (util::Gzip(body, ex.zipped)) {
        gzip = true;
        body = ex.zipped;
      }
    }
    ex.out.clear();
    StatusLine(ex, resp.status);
    if (!resp.content_type.empty()) {
      ex.out += "Content-Type: ";
      ex.out += resp.content_type;
      ex.out += "\r\n";
    }
    if (gzip) ex.out += "Content-Encoding: gzip\r\n";
    if (may_compress) ex.out += "Vary: Accept-Encoding\r\n";
    if (resp.retry_after > 0) {
      ex.out += "Retry-After: ";
      ex.out += std::to_string(resp.retry_after);
      ex.out += "\r\n";
    }
    if (!resp.location.empty()) {
      ex.out += "Location: ";
      ex.out += resp.location;
      ex.out += "\r\n";
    }
    CrossOriginLines(server, ex);
    Tail(ex, body.size(), true, server.rest.database().ChangeCount());
    if (resp.ready)  // a kept answer goes out from where it is, uncopied
      ex.shared_body = ex.head ? std::string_view() : body;
    else if (!ex.head)
      ex.out += body;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - ex.start)
                            .count();
    util::metrics::Get().Request(MetricKind(ex.route.kind), resp.status, micros / 1e6);
    // The access line. Requests without a signed session are anyone's to
    // send, so their lines are throttled; the resource is the client's text.
    if (ex.session) {
      spdlog::debug("{} {} {} {} {}us", ex.client_address, ex.rest.method,
                    util::Sample(ex.route.resource), resp.status, micros);
    } else {
      static util::LogThrottle throttle;
      if (uint64_t more; throttle.Allow(more))
        spdlog::debug("{} {} {} {} {}us (unsigned){}", util::Sample(ex.client_address),
                      util::Sample(ex.rest.method), util::Sample(ex.route.resource), resp.status,
                      micros, util::LeftOut(more));
    }
  }

  void Deadline(std::chrono::milliseconds d) { deadline_ms_ = SteadyMs() + d.count(); }

  void Write() {
    state_ = State::Writing;
    write_progress_ms_ = SteadyMs();
    Deadline(server_.opt.read_timeout);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(ex_->out),
                                                    asio::buffer(ex_->shared_body)};
    // The completion condition sees every partial write: the client's progress.
    asio::async_write(stream_, buffers,
                      [this, sent = size_t{0}](const beast::error_code& ec, size_t n) mutable -> size_t {
                        if (n != sent) sent = n, write_progress_ms_ = SteadyMs();
                        return ec ? 0 : 65536;
                      },
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (std::exchange(self->in_flight_, false))
                          self->server_.in_flight.fetch_sub(1, std::memory_order_relaxed);
                        self->ReleaseBudget();
                        self->ex_->Reset();
                        if (ec) return self->Close();
                        if (!self->ex_->keep_alive) return self->Finish();
                        self->Read();
                      });
  }

  void ReleaseBudget() {
    if (held_) server_.budget.Give(budget_key_, std::exchange(held_, 0));
  }

  HttpServer::Impl& server_;
  std::shared_ptr<TlsSnapshot> tls_;  // before stream_: the context outlives the session
  Stream stream_;
  const asio::any_io_executor executor_;
  std::string peer_;
  int64_t deadline_ms_ = INT64_MAX;
  State state_ = State::Header;
  int64_t header_since_ms_ = 0;
  int64_t write_progress_ms_ = 0;  // when the client last took bytes of an answer
  std::string address_key_;       // counted in server_.per_address; empty: not counted
  ConnectionCounts::Counter address_count_;  // its address's count
  int64_t body_since_ms_ = 0;
  size_t body_bytes_ = 0;
  size_t held_ = 0;  // bytes of the body budget this request holds
  std::string budget_key_;  // the client address the body is charged to
  bool in_flight_ = false;  // counted in server_.in_flight until its answer is written
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Exchange> ex_;  // null while a worker has it
  // TLS: the first record as it arrives, and its size once its header came.
  std::string hello_;
  size_t hello_size_ = 0;
};

bool IsZeroQ(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  q.remove_prefix(1);
  for (char c : q)
    if (c != '0') return false;
  return true;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  for (const auto& coding : http::ext_list(accept_encoding)) {
    bool accepted = true;
    for (const auto& param : coding.second)
      if (ascii::IEquals(param.first, "q")) accepted = !IsZeroQ(param.second);
    if (ascii::IEquals(coding.first, "gzip") || ascii::IEquals(coding.first, "x-gzip"))
      gzip = accepted;
    else if (coding.first == "*")
      any = accepted;
  }
  return gzip.value_or(any.value_or(false));
}

// Raises the soft descriptor limit to the hard one; returns the limit now.
static rlim_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_cur;
}

size_t DefaultMaxConnections() {
  constexpr rlim_t kReserve = 64;  // database, log, LDAP and directory connections
  const rlim_t limit = RaiseDescriptorLimit();
  if (limit <= kReserve + 16) return 16;
  return static_cast<size_t>(std::min<rlim_t>(limit - kReserve, 16384));
}

// The cap in force: the setting, or the default. The limit is raised either way.
static size_t ConnectionCap(size_t setting) {
  const size_t by_default = DefaultMaxConnections();
  return setting ? setting : by_default;
}

void HttpServer::Impl::Accept(Listener& l) {
  IoThread& t = *io[next_io.fetch_add(1, std::memory_order_relaxed) % io.size()];
  l.acceptor->async_accept(t.ioc, [this, &t, &l](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) return;
    if (ec) return OnAcceptError(l, ec);
    if (l.failures) {
      spdlog::warn("accept failed {} times ({}); accepting again", l.failures, l.error);
      l.failures = 0;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection lives on its own I/O thread from the start.
    asio::post(t.ioc, [this, &t, tls = l.tls, s = std::move(socket)]() mutable {
      AdmitConnection(t, std::move(s), tls);
    });
    Accept(l);
  });
}

// Out of descriptors (or kernel memory): wait a little instead of spinning,
// and say so at most once a second.
void HttpServer::Impl::OnAcceptError(Listener& l, const beast::error_code& ec) {
  ++l.failures;
  l.error = ec.message();
  const int64_t now = SteadyMs();
  if (now - l.logged_ms >= kAcceptLogIntervalMs) {
    spdlog::error("accept failed {} times in the last second: {} ({} connections open)",
                  l.failures, l.error, open.load());
    l.failures = 0;
    l.logged_ms = now;
  }
  l.backoff->expires_after(kAcceptBackoff);
  l.backoff->async_wait([this, &l](beast::error_code e) {
    if (!e && l.acceptor->is_open()) Accept(l);
  });
}

// Runs on the connection's I/O thread. At the cap, the connection of this
// thread that has waited longest for a request's headers is closed to make
// room; when none waits, the newcomer is answered 503.
void HttpServer::Impl::AdmitConnection(IoThread& t, tcp::socket socket, bool tls) {
  std::shared_ptr<ConnectionBase> c;
  if (tls)
    c = std::make_shared<Connection<TlsStream>>(*this, std::move(socket), opt.tls->Current());
  else
    c = std::make_shared<Connection<tcp::socket>>(*this, std::move(socket), nullptr);
  // The connection of this thread that gives nothing (listen.h's Idlest).
  auto idlest = [&](const auto& eligible) {
    return Idlest(t.connections, eligible, [](const ConnectionBase& o) { return o.WaitingSince(); });
  };
  auto refuse = [&](const std::string& why) {
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more)) spdlog::warn("Connection refused: {}{}", why, util::LeftOut(more));
    t.connections.push_back(c);
    c->Refuse();
  };
  // An address at its own limit makes room from its own connections.
  const std::string& key = c->CountedAs();
  if (!key.empty() && c->AddressConnections() > max_per_address) {
    auto own = idlest([&](const ConnectionBase& o) { return o.CountedAs() == key; });
    if (!own)
      return refuse(fmt::format("{} holds {} connections, its limit", key, max_per_address));
    own->Close();
  }
  if (open.load(std::memory_order_relaxed) > max_connections) {
    auto other = idlest([](const ConnectionBase&) { return true; });
    // When none gives nothing, a newcomer whose address holds fewer
    // connections than another still gets in: the address holding most
    // gives up the one that has given least lately. So clients that keep
    // their connections barely busy cannot hold the cap against others.
    if (!other)
      other = Idlest(
          t.connections,
          [&](const ConnectionBase& o) {
            return !o.CountedAs().empty() && o.AddressConnections() > c->AddressConnections();
          },
          [](const ConnectionBase& o) { return o.QuietSince(); });
    if (other) {
      other->Close();
    } else {
      return refuse(fmt::format("{} connections are open, the cap is {}", open.load(), max_connections));
    }
  }
  t.connections.push_back(c);
  c->Start();
}

// After a burst of connections has closed, the allocator keeps the memory
// they used in its arenas; at most every kTrimIntervalMs, once a burst of at
// least kTrimAfterClosed connections is gone, it is given back.
constexpr int64_t kTrimIntervalMs = 5000;
constexpr size_t kTrimAfterClosed = 1024;

void HttpServer::Impl::Sweep(IoThread& t) {
  const int64_t now = SteadyMs();
  if (&t == io.front().get() && now - trimmed_ms >= kTrimIntervalMs) {
    const size_t n = open.load(std::memory_order_relaxed);
    if (peak_open.load(std::memory_order_relaxed) >= n + kTrimAfterClosed) {
      peak_open.store(n, std::memory_order_relaxed);
      trimmed_ms = now;
      ::malloc_trim(0);
    }
  }
  std::erase_if(t.connections, [&](const std::weak_ptr<ConnectionBase>& w) {
    auto c = w.lock();
    if (!c) return true;
    c->CheckDeadline(now);
    return false;
  });
  t.sweeper->expires_after(kSweepInterval);
  t.sweeper->async_wait([this, &t](beast::error_code ec) {
    if (!ec) Sweep(t);
  });
}

HttpServer::HttpServer(RestServer& rest, HttpOptions options)
    : impl_(std::make_unique<Impl>(rest, std::move(options))) {
  Impl& s = *impl_;
  int n = s.opt.io_threads > 0 ? s.opt.io_threads
                               : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    s.io.push_back(std::make_unique<IoThread>());
    s.guards.push_back(asio::make_work_guard(s.io.back()->ioc));
  }
  auto open_listener = [&s](uint16_t port, bool tls) {
    auto l = std::make_unique<Impl::Listener>();
    l->tls = tls;
    l->acceptor.emplace(s.io[0]->ioc);
    Listen(*l->acceptor, s.opt.address, port, tls ? "cannot listen for HTTPS on" : "cannot listen on");
    l->port = l->acceptor->local_endpoint().port();
    l->backoff.emplace(s.io[0]->ioc);
    s.listeners.push_back(std::move(l));
  };
  try {
    open_listener(s.opt.port, false);
    if (s.opt.tls) open_listener(s.opt.tls_port, true);
  } catch (...) {
    s.pool.stop();
    s.pool.join();
    throw;
  }
  for (auto& l : s.listeners) s.Accept(*l);
  for (auto& t : s.io) {
    t->sweeper.emplace(t->ioc);
    s.Sweep(*t);
    s.threads.emplace_back([&t] { t->ioc.run(); });
  }
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetAllowOrigin(const std::string& origin) {
  impl_->allow_origin.store(std::make_shared<const std::string>(origin),
                            std::memory_order_release);
}

uint16_t HttpServer::port() const { return impl_->listeners[0]->port; }

uint16_t HttpServer::tls_port() const {
  return impl_->listeners.size() > 1 ? impl_->listeners[1]->port : 0;
}

TlsContext* HttpServer::tls() const { return impl_->opt.tls.get(); }

bool HttpServer::ReloadTls() {
  const auto& tls = impl_->opt.tls;
  if (!tls) return false;
  try {
    tls->Reload();
    auto now = tls->Current();
    spdlog::info("TLS certificate reloaded from {}: {}, valid until {}",
                 tls->files().certificate.string(), now->subject, now->not_after);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("TLS reload failed, the certificate in use stays: {}", e.what());
    return false;
  }
}

size_t HttpServer::OpenConnections() const { return impl_->open.load(); }

size_t HttpServer::BodyBytesHeld() const { return impl_->budget.used(); }

std::string HttpServer::Describe() const {
  std::string ports = std::to_string(port());
  if (tls_port()) ports += " and HTTPS " + std::to_string(tls_port());
  const std::string& a = impl_->opt.address;
  return "HttpServer " + (a.find(':') == std::string::npos ? a : "[" + a + "]") + ":" + ports + ", " +
         std::to_string(impl_->io.size()) + " I/O threads, " +
         std::to_string(impl_->opt.workers) + " workers, at most " +
         std::to_string(impl_->max_connections) + " connections";
}

bool HttpServer::Listening() const { return !impl_->stopping.load(); }

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  // 1. No new connections, and new requests are answered 404.
  s.stopping.store(true);
  asio::post(s.io[0]->ioc, [&s] {
    for (auto& l : s.listeners) {
      beast::error_code ec;
      l->acceptor->close(ec);
      l->backoff->cancel();
    }
  });
  // 2. Requests on workers and the writer finish and their answers are
  // written while the I/O threads still run, for up to the drain time.
  const auto give_up = std::chrono::steady_clock::now() + s.opt.drain;
  while (s.in_flight.load() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 3. The I/O threads end, so nothing can be handed to a worker any more...
  for (auto& t : s.io) t->ioc.stop();
  for (auto& t : s.threads) t.join();
  // 4. ...then the workers: one still running posts its answer to a stopped
  // context, which keeps it until the context is destroyed below.
  s.pool.join();
  s.guards.clear();
  // 5. Destroying the contexts destroys the connections' pending handlers.
  s.listeners.clear();
  for (auto& t : s.io) t->sweeper.reset();
  s.io.clear();
}

}  // namespace vh::protocol
