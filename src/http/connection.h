// One client connection: reads a request under the limits, hands it to the
// application (handler.h) and writes the answer, then reads the next one,
// until the client closes, the connection idles past keep_alive, or an error.
// `Transport` (transport.h) is the plain socket or TLS over it; the
// connection never knows which.
//
// One owner of an exchange at a time: the connection's I/O thread while
// the request is read and the answer written; a worker, or the thread the
// handler queued it on, while the answer is made (state Executing), during
// which the I/O thread does not touch it.
//
// Contract: made and started on its I/O thread by the server, which keeps a
// weak pointer for its sweep; it keeps itself alive through its pending
// operations.
#pragma once

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/admission.h"
#include "http/answer.h"
#include "http/client_address.h"
#include "http/handler.h"
#include "http/options.h"
#include "http/status.h"
#include "http/transport.h"
#include "util/access_log.h"
#include "util/address.h"
#include "util/ascii.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace vh::http {

// What every connection of a server shares. Owned by the server, which
// outlives its connections.
struct ConnectionEnv {
  ConnectionEnv(Handler& h, const HttpOptions& o, size_t workers)
      : handler(h), opt(o), budget(o.body_budget), trusted(TrustedProxies::Parse(o.trusted_proxy)),
        pool(workers) {}

  Handler& handler;
  const HttpOptions& opt;
  BodyBudget budget;
  const TrustedProxies trusted;
  ConnectionCounts per_address;      // connections by client address key
  boost::asio::thread_pool pool;     // the workers
  std::atomic<size_t> open{0};       // connections
  std::atomic<size_t> peak_open{0};  // most connections open since memory was last given back
  std::atomic<size_t> in_flight{0};  // exchanges handed off, until their answers are written
  std::atomic<bool> stopping{false};
  std::atomic<std::shared_ptr<const std::string>> allow_origin{std::make_shared<const std::string>()};
};

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One request and its answer, kept from request to request, so its buffers
// keep their capacity.
struct ConnectionExchange {
  boost::beast::http::request<boost::beast::http::string_body> req;
  std::string client_address;
  Exchange app;        // what the handler sees
  std::string out;     // the answer as sent (after it, `shared_body` when set)
  std::string zipped;  // the gzip form of the body
  std::string_view shared_body;  // part of app.answer.shared, sent without a copy
  std::unique_ptr<StreamedBody> stream;  // a streamed answer's body, while it is sent
  bool stream_more = false;              // pieces of it are still to be made
  bool keep_alive = true;
  bool head = false;
  std::chrono::steady_clock::time_point start;

  // Ready for the next request: drops what the last one held. Buffers keep
  // their capacity up to kKeep, which small answers reuse; a connection that
  // idles after a large answer does not keep its memory.
  void Reset() {
    static constexpr size_t kKeep = 16 * 1024;
    std::string body = std::move(app.answer.body);  // its buffer is reused
    body.clear();
    app.answer = Answer{};
    app.answer.body = std::move(body);
    shared_body = {};
    stream.reset();
    stream_more = false;
    for (std::string* s : {&req.body(), &app.answer.body, &zipped, &out})
      if (s->capacity() > kKeep) std::string().swap(*s);
  }
};

template <class Transport>
class Connection : public ConnectionBase,
                   public Resume::Target,
                   public std::enable_shared_from_this<Connection<Transport>> {
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::beast::error_code;

 public:
  Connection(ConnectionEnv& env, tcp::socket&& socket, std::shared_ptr<TlsSnapshot> tls)
      : env_(env), transport_(std::move(socket), std::move(tls)),
        executor_(transport_.stream().get_executor()), ex_(std::make_unique<ConnectionExchange>()) {
    const size_t open = env_.open.fetch_add(1, std::memory_order_relaxed) + 1;
    for (size_t peak = env_.peak_open.load(std::memory_order_relaxed);
         open > peak && !env_.peak_open.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
    }
    error_code ec;
    auto peer = transport_.socket().remote_endpoint(ec);
    // An IPv4 client of a dual-stack listener is named as IPv4.
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    peer_ = ec ? std::string() : a.to_string();
    // A trusted proxy carries many clients: it is not held to one's share.
    if (!env_.trusted.Contains(peer_)) {
      address_key_ = util::AddressKey(peer_);
      address_count_ = env_.per_address.Add(address_key_);
    }
  }
  ~Connection() override {
    ReleaseBudget();
    Uncount();
  }

  void Start() override {
    const auto handshake = Transport::HandshakeTime(env_.opt);
    if (!handshake) return Read();
    state_ = State::Handshake;
    header_since_ms_ = SteadyMs();
    Deadline(*handshake);
    transport_.Handshake(peer_, [self = this->shared_from_this()](bool ready) {
      if (!ready) return self->Close();
      self->Read();
    });
  }

  void CheckDeadline(int64_t now) override {
    if (now > deadline_ms_) return Close();
    // A kept answer whose maker has replaced it and wants its memory back.
    if (state_ == State::Writing && ex_->app.answer.shared &&
        ex_->app.answer.shared->revoked.load(std::memory_order_relaxed))
      Close();
  }

  Standing StandingAt(int64_t now) const override {
    using Kind = Standing::Kind;
    if (!counted_) return {};
    switch (state_) {
      case State::Handshake:
      case State::Header:
        return {Kind::Quiet, header_since_ms_, 0};
      case State::Body: {
        // The body's rate from its start, without the grace that the
        // deadline gives it: a body that has fallen behind holds its place
        // for nothing once someone needs it.
        const int64_t behind =
            body_since_ms_ + static_cast<int64_t>(body_bytes_ * 1000 / std::max<size_t>(1, env_.opt.body_min_rate));
        if (behind < now) return {Kind::Quiet, behind, 0};
        return {Kind::Progressing, body_progress_ms_, lately_.At(now)};
      }
      case State::Writing:
        if (now - write_progress_ms_ >= kStalledWriteMs) return {Kind::Quiet, write_progress_ms_, 0};
        return {Kind::Progressing, write_progress_ms_, lately_.At(now)};
      case State::Executing:
      case State::Closing:
        break;
    }
    return {};
  }

  const std::string& CountedAs() const override { return address_key_; }
  size_t AddressConnections() const override {
    return address_count_ ? address_count_->load(std::memory_order_relaxed) : 0;
  }

  void Refuse() override {
    Uncount();  // it holds no place while it says so
    if constexpr (Transport::kAnswersRefusal)
      Busy(ErrorBody(503, "Server busy: too many connections; try again"));
    else
      Close();
  }

  // Before Start(): gives up its socket, uncounted, so that another I/O
  // thread can admit it; the connection is left with nothing to do.
  tcp::socket Release() {
    Uncount();
    return std::move(transport_.socket());
  }

  void Close() override {
    Uncount();
    error_code ec;
    transport_.socket().shutdown(tcp::socket::shutdown_send, ec);
    transport_.socket().close(ec);
  }

  // A Queued exchange's answer is ready (any thread): it is written on the
  // connection's own thread.
  void Resumed() override {
    boost::asio::post(executor_, [self = this->shared_from_this()] {
      self->Compose();
      self->Write();
    });
  }

 private:
  enum class State { Handshake, Header, Body, Executing, Writing, Closing };

  // The end of a connection whose last answer is written.
  void Finish() {
    if (Transport::kShutdownTime.count() == 0) return Close();
    state_ = State::Closing;
    Deadline(Transport::kShutdownTime);
    transport_.Shutdown([self = this->shared_from_this()] { self->Close(); });
  }

  void Read() {
    state_ = State::Header;
    ex_->head = false;  // an error answer before the next request line is not HEAD's
    header_since_ms_ = SteadyMs();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(env_.opt.header_limit));
    parser_->body_limit(env_.opt.body_limit);
    Deadline(env_.opt.keep_alive);
    boost::beast::http::async_read_header(transport_.stream(), buffer_, *parser_,
                                          [self = this->shared_from_this()](error_code ec, size_t) {
                                            self->OnHeader(ec);
                                          });
  }

  static std::string_view Field(const boost::beast::http::fields& f, boost::beast::http::field name) {
    auto it = f.find(name);
    return it == f.end() ? std::string_view() : std::string_view(it->value());
  }

  void OnHeader(error_code ec) {
    namespace bh = boost::beast::http;
    if (ec) return OnReadError(ec);
    state_ = State::Body;
    ex_->head = parser_->get().method() == bh::verb::head;
    const auto& req = parser_->get();
    // Framing that RFC 9112 settles: an HTTP/1.1 request names exactly one
    // Host, and a transfer coding other than a final chunked leaves the body's
    // end unknown. Both are refused and the connection closed.
    if (req.version() >= 11 && req.count(bh::field::host) != 1) return Refuse400();
    if (req.count(bh::field::transfer_encoding) && !parser_->chunked()) return Refuse400();
    if (parser_->is_done()) return OnRequest();

    // Calls take small bodies: one larger than its request may have is
    // refused before a byte of it is read (a chunked one once it grows past).
    std::string_view url = req.target();
    if (!url.empty() && url.front() == '/') url.remove_prefix(1);
    const uint64_t limit = std::min<uint64_t>(env_.opt.body_limit, env_.handler.MaxBody(url));
    if (parser_->content_length().value_or(0) > limit) {
      ex_->keep_alive = false;
      return Plain(413, ErrorBody(413, "Request body too large"), {}, Readable::Always);
    }
    parser_->body_limit(limit);

    // The body's memory is charged to the shared budget as it arrives.
    budget_key_ = util::AddressKey(ClientAddress(req));
    body_since_ms_ = body_progress_ms_ = SteadyMs();
    body_bytes_ = 0;
    BodyDeadline();
    if (ascii::IEquals(Field(req, bh::field::expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::asio::async_write(transport_.stream(), boost::asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this()](error_code ec, size_t) {
                                 if (ec) return self->Close();
                                 self->ReadBody();
                               });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    boost::beast::http::async_read_some(transport_.stream(), buffer_, *parser_,
                                        [self = this->shared_from_this()](error_code ec, size_t n) {
                                          if (ec) return self->OnReadError(ec);
                                          self->body_bytes_ += n;
                                          self->body_progress_ms_ = SteadyMs();
                                          self->lately_.Add(self->body_progress_ms_, n);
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
    if (env_.budget.TryTake(budget_key_, charged - held_)) {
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
    const auto& o = env_.opt;
    const int64_t by_rate = body_since_ms_ + o.body_grace.count() * 1000 +
                            static_cast<int64_t>(body_bytes_ * 1000 / std::max<size_t>(1, o.body_min_rate));
    deadline_ms_ = std::min<int64_t>(body_since_ms_ + o.read_timeout.count() * 1000, by_rate);
  }

  void OnReadError(error_code ec) {
    namespace bh = boost::beast::http;
    namespace asio = boost::asio;
    ex_->keep_alive = false;
    if (ec == bh::error::header_limit)
      return Plain(431, ErrorBody(431, "Request header fields too large"), {}, Readable::Always);
    if (ec == bh::error::body_limit)
      return Plain(413, ErrorBody(413, "Request body too large"), {}, Readable::Always);
    if (ec == bh::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == bh::error::partial_message ||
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
    namespace bh = boost::beast::http;
    ConnectionExchange& ex = *ex_;
    ex.req = parser_->release();
    parser_.reset();
    ex.keep_alive = ex.req.keep_alive();
    ex.head = ex.req.method() == bh::verb::head;
    ex.start = std::chrono::steady_clock::now();
    const std::string_view method = ex.req.method_string();
    const std::string_view target = ex.req.target();

    if (env_.stopping.load(std::memory_order_relaxed)) {
      ex.keep_alive = false;
      return Plain(404, {});
    }
    if ((target.empty() || target == "/") && method == "GET") return Plain(400, {});
    if (method.empty()) return Plain(400, {});
    if (method == "OPTIONS") {
      WritePreflight(Field(ex.req, bh::field::access_control_request_headers), Context(), ex.out);
      return Write();
    }

    std::string_view url = target;
    if (!url.empty() && url.front() == '/') url.remove_prefix(1);
    if (!env_.handler.Serves(url)) return Plain(404, {});

    ex.client_address = ClientAddress(ex.req);
    ex.app.request = Request{method,
                             url,
                             ex.req.body(),
                             Field(ex.req, bh::field::cookie),
                             Field(ex.req, bh::field::content_type),
                             ex.client_address};
    // Counted from here until its answer is written: a stop waits for it.
    state_ = State::Executing;
    deadline_ms_ = INT64_MAX;  // the handler's own calls carry their time-outs
    env_.in_flight.fetch_add(1, std::memory_order_relaxed);
    in_flight_ = true;
    switch (env_.handler.Begin(ex.app, Resume(this->shared_from_this()))) {
      case Step::Answered:
        Compose();
        return Write();
      case Step::Queued:
        return;  // Resumed() writes the answer
      case Step::Worker:
        break;
    }
    boost::asio::post(env_.pool, [self = this->shared_from_this()] {
      self->env_.handler.Finish(self->ex_->app);
      self->Compose();
      boost::asio::post(self->executor_, [self] { self->Write(); });
    });
  }

  // The client's address: the peer's, or the one the trusted proxies name
  // (client_address.h). Every X-Forwarded-For line counts, in order.
  std::string ClientAddress(const boost::beast::http::request<boost::beast::http::string_body>& req) const {
    if (env_.trusted.empty()) return peer_;
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += std::string_view(it->value());
    }
    return http::ClientAddress(peer_, forwarded, env_.trusted);
  }

  // What the answer's lines depend on. The allowed origin is read only for
  // an answer that carries the cross-origin lines: reading it takes a lock
  // that every thread making answers would otherwise contend for.
  AnswerContext Context(Readable readable = Readable::No) {
    namespace bh = boost::beast::http;
    AnswerContext c;
    c.keep_alive = ex_->keep_alive;
    c.head = ex_->head;
    c.http11 = ex_->req.version() >= 11;
    c.has_origin = !Field(ex_->req, bh::field::origin).empty();
    c.accept_encoding = Field(ex_->req, bh::field::accept_encoding);
    if (c.has_origin || readable == Readable::Always) {
      allow_origin_ = env_.allow_origin.load(std::memory_order_acquire);
      c.allow_origin = *allow_origin_;
    }
    c.state = env_.handler.StateCounter();
    return c;
  }

  // 503 with Retry-After, and the connection closed: a limit was reached.
  void Busy(std::string body) {
    ex_->keep_alive = false;
    Plain(503, std::move(body), "Retry-After: 1\r\n", Readable::Always);
  }

  // An answer of the HTTP layer itself. `extra` is whole header lines.
  void Plain(int status, std::string body, std::string_view extra = {}, Readable readable = Readable::No) {
    // Answered by this layer at once: its time is that of writing the answer.
    util::metrics::Get().Request(util::metrics::RequestKind::Http, status, 0);
    WritePlain(status, body, extra, readable, Context(readable), ex_->out);
    Write();
  }

  // The application's answer on the wire, with its metrics and access line.
  // Runs on whichever thread made the answer, touching only the exchange
  // and what the server shares read-only.
  void Compose() {
    ConnectionExchange& ex = *ex_;
    Answer& a = ex.app.answer;
    if (a.stream) {
      // Without chunks, only the connection's close can end the body.
      if (ex.req.version() < 11) ex.keep_alive = false;
      ex.stream = WriteStreamedAnswer(a, Context(), ex.out);
      ex.stream_more = ex.stream != nullptr;
    } else {
      WriteAnswer(a, Context(), ex.out, ex.zipped, ex.shared_body);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - ex.start)
                            .count();
    util::metrics::Get().Request(a.kind, a.status, micros / 1e6);
    // The access line, into the access log's own files. Requests without a
    // signed session are anyone's to send, so their lines are throttled; the
    // resource is the client's text.
    spdlog::logger* access = util::AccessLog();
    if (!access) return;
    if (a.signed_in) {
      access->debug("{} {} {} {} {}us", ex.client_address, ex.app.request.method, util::Sample(a.resource),
                    a.status, micros);
    } else {
      static util::LogThrottle throttle;
      if (uint64_t more; throttle.Allow(more))
        access->debug("{} {} {} {} {}us (unsigned){}", util::Sample(ex.client_address),
                      util::Sample(ex.app.request.method), util::Sample(a.resource), a.status, micros,
                      util::LeftOut(more));
    }
  }

  void Deadline(std::chrono::milliseconds d) { deadline_ms_ = SteadyMs() + d.count(); }

  void Write() {
    state_ = State::Writing;
    write_progress_ms_ = SteadyMs();
    // A streamed answer's pieces each have the stall time: a client that
    // stops taking them ends the answer and frees what makes it.
    Deadline(ex_->stream ? env_.opt.stream_stall : env_.opt.read_timeout);
    // The kernel lets a write go on only once a third of the socket's send
    // buffer has drained. Grown to MBs, that held a piece back for longer
    // than the stall time while the client took the answer all along (at
    // 150 KB/s): a streamed answer's socket keeps a buffer of a fixed size,
    // which still fills a fast link.
    if (ex_->stream && !send_buffer_fixed_) {
      send_buffer_fixed_ = true;
      error_code ec;
      transport_.socket().set_option(boost::asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
    }
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(ex_->out),
                                                           boost::asio::buffer(ex_->shared_body)};
    // The completion condition sees every partial write: the client's progress.
    boost::asio::async_write(
        transport_.stream(), buffers,
        [this, sent = size_t{0}](const error_code& ec, size_t n) mutable -> size_t {
          if (n != sent) {
            write_progress_ms_ = SteadyMs();
            lately_.Add(write_progress_ms_, n - sent);
            sent = n;
          }
          return ec ? 0 : 65536;
        },
        [self = this->shared_from_this()](error_code ec, size_t) {
          if (!ec && self->ex_->stream_more) return self->NextPiece();
          self->Written(ec);
        });
  }

  // The answer is written, or could not be: on to the next request, or the end.
  void Written(error_code ec) {
    if (std::exchange(in_flight_, false)) env_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    ReleaseBudget();
    ex_->Reset();
    if (ec) return Close();
    if (!ex_->keep_alive) return Finish();
    Read();
  }

  // A streamed answer's next piece is made on a worker (making it may read
  // storage) once the one before is written, so the client's pace is the
  // answer's: nothing is made ahead of what it takes.
  void NextPiece() {
    boost::asio::post(env_.pool, [self = this->shared_from_this()] {
      ConnectionExchange& ex = *self->ex_;
      bool made = true;
      try {
        ex.stream_more = ex.stream->Next(ex.out);
      } catch (const std::exception& e) {
        made = false;
        static util::LogThrottle throttle;
        if (uint64_t more; throttle.Allow(more))
          spdlog::error("A streamed answer to {} ended unfinished: {}{}", ex.client_address, e.what(),
                        util::LeftOut(more));
      }
      boost::asio::post(self->executor_, [self, made] {
        if (made) return self->Write();
        self->Written(boost::asio::error::operation_aborted);  // closed without the body's end
      });
    });
  }

  void ReleaseBudget() {
    if (held_) env_.budget.Give(budget_key_, std::exchange(held_, 0));
  }

  // Out of the counts of open connections, at its close rather than when its
  // last handler has run: the caps count the places held, and a closed
  // connection that stayed counted until then let the next newcomers in
  // past the cap.
  void Uncount() {
    if (!std::exchange(counted_, false)) return;
    if (!address_key_.empty()) env_.per_address.Remove(address_key_);
    env_.open.fetch_sub(1, std::memory_order_relaxed);
  }

  ConnectionEnv& env_;
  Transport transport_;
  const boost::asio::any_io_executor executor_;
  std::string peer_;
  int64_t deadline_ms_ = INT64_MAX;
  State state_ = State::Header;
  int64_t header_since_ms_ = 0;
  int64_t write_progress_ms_ = 0;  // when the client last took bytes of an answer
  std::string address_key_;        // counted in env_.per_address; empty: not counted
  ConnectionCounts::Counter address_count_;  // its address's count
  bool counted_ = true;  // in env_.open and env_.per_address, until closed
  int64_t body_since_ms_ = 0;
  int64_t body_progress_ms_ = 0;  // when the last bytes of the body came
  size_t body_bytes_ = 0;
  Lately lately_;  // bytes of bodies received and of answers taken
  size_t held_ = 0;          // bytes of the body budget this request holds
  std::string budget_key_;   // the client address the body is charged to
  bool in_flight_ = false;   // counted in env_.in_flight until its answer is written
  bool send_buffer_fixed_ = false;  // the socket's send buffer is kStreamSendBuffer
  static constexpr int kStreamSendBuffer = 256 * 1024;  // the kernel keeps twice this, within net.core.wmem_max
  std::shared_ptr<const std::string> allow_origin_;  // what the answer being made names
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::unique_ptr<ConnectionExchange> ex_;
};

}  // namespace vh::http

