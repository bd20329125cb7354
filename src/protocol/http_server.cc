#include "protocol/http_server.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "model/ascii.h"
#include "protocol/errors.h"

namespace vh::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kGzipThreshold = 1024;
constexpr std::string_view kServerName = "varnholtsample";

// One deflate stream per thread, reset between answers: making a stream per
// answer costs about twenty times as much as resetting one.
class GzipStream {
 public:
  GzipStream() {
    std::memset(&zs_, 0, sizeof zs_);
    ok_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ok_) deflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Replaces `out` with the gzip form of `in`. False when zlib fails.
  bool Compress(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    out.resize(deflateBound(&zs_, static_cast<uLong>(in.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(zs_.total_out);
    return true;
  }

  static GzipStream& ForThisThread() {
    thread_local GzipStream stream;
    return stream;
  }

 private:
  z_stream zs_;
  bool ok_ = false;
};

bool Compressible(std::string_view ct) {
  for (std::string_view p : {"text/", "application/json", "application/xml",
                             "application/javascript", "image/svg", "image/x-ico"})
    if (ascii::IStartsWith(ct, p)) return true;
  return false;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (size_t i = 0; i + 4 <= accept_encoding.size(); ++i)
    if (ascii::IEquals(accept_encoding.substr(i, 4), "gzip")) return true;
  return false;
}

std::string_view Field(const http::fields& f, http::field name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->value());
}

bool IsRootUrl(std::string_view url, std::string_view root) {
  if (!ascii::IStartsWith(url, root)) return false;
  return url.size() == root.size() || url[root.size()] == '/' || url[root.size()] == '?';
}

class Connection;

// One I/O thread: its io_context and the connections it serves. Time-outs
// are enforced by a sweep four times a second instead of a timer per
// operation, which keeps timers off the per-request path: a connection only
// notes its deadline, so one closes between 0 and 250 ms after it.
struct IoThread {
  asio::io_context ioc{1};
  std::vector<std::weak_ptr<Connection>> connections;  // touched on this thread only
  std::optional<asio::steady_timer> sweeper;
};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct HttpServer::Impl {
  Impl(RestServer& r, HttpOptions o)
      : rest(r), opt(std::move(o)), pool(static_cast<size_t>(std::max(1, opt.workers))) {}

  RestServer& rest;
  HttpOptions opt;
  std::vector<std::unique_ptr<IoThread>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  asio::thread_pool pool;
  std::atomic<size_t> next_io{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::shared_ptr<const std::string>> allow_origin{std::make_shared<const std::string>()};
  uint16_t bound_port = 0;
  bool stopped = false;

  void Accept();
  void Sweep(IoThread& t);
};

namespace {

// One client connection: reads a request, answers it, and reads the next one
// until the client closes, the connection idles past keep_alive, or an error.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket&& socket)
      : server_(server), stream_(std::move(socket)) {}

  void Start() { Read(); }

  // Closes the connection when its deadline has passed (called by the sweep).
  void CheckDeadline(int64_t now) {
    if (now > deadline_ms_) Close();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.opt.header_limit));
    parser_->body_limit(server_.opt.body_limit);
    Deadline(server_.opt.keep_alive);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return OnRequest();
    Deadline(server_.opt.read_timeout);
    auto& req = parser_->get();
    if (ascii::IEquals(Field(req, http::field::expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    keep_alive_ = false;
    if (ec == http::error::header_limit) {
      return Plain(431, ErrorBody(431, "Request header fields too large"));
    }
    if (ec == http::error::body_limit) {
      return Plain(413, ErrorBody(413, "Request body too large"));
    }
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == http::error::partial_message) {
      return Close();
    }
    // Anything else the parser refused (a bad method, target or version).
    Plain(400, {});
  }

  void OnRequest() {
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    start_ = std::chrono::steady_clock::now();
    const std::string_view method = req.method_string();
    const std::string_view target = req.target();

    if (server_.stopping.load(std::memory_order_relaxed)) {
      keep_alive_ = false;
      return Plain(404, {});
    }
    if ((target.empty() || target == "/") && method == "GET") return Plain(400, {});
    if (method.empty()) return Plain(400, {});
    if (method == "OPTIONS") return Preflight(req);

    std::string_view url = target;
    if (!url.empty() && url.front() == '/') url.remove_prefix(1);
    if (!IsRootUrl(url, server_.rest.root())) return Plain(404, {});

    rest_req_ = RestRequest{method, url, req.body(), Field(req, http::field::cookie),
                            Field(req, http::field::content_type)};
    route_ = server_.rest.Prepare(rest_req_);
    if (!route_.blocking) {
      server_.rest.Execute(rest_req_, route_, resp_);
      ComposeRest();
      return Write();
    }
    deadline_ms_ = INT64_MAX;  // the worker's own calls carry their time-outs
    asio::post(server_.pool, [self = shared_from_this()] {
      self->server_.rest.Execute(self->rest_req_, self->route_, self->resp_);
      self->ComposeRest();
      asio::post(self->stream_.get_executor(), [self] { self->Write(); });
    });
  }

  void Preflight(const http::request<http::string_body>& req) {
    out_.clear();
    StatusLine(204);
    out_ += "Access-Control-Allow-Headers: ";
    out_ += Field(req, http::field::access_control_request_headers);
    out_ += "\r\n";
    CrossOriginLines(req);
    Tail(0);
    Write();
  }

  void CrossOriginLines(const http::request<http::string_body>& req) {
    if (Field(req, http::field::origin).empty()) return;
    auto origin = server_.allow_origin.load(std::memory_order_acquire);
    if (origin->empty()) return;
    out_ +=
        "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS\r\n"
        "Access-Control-Max-Age: 1728000\r\n"
        "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
        "Access-Control-Allow-Origin: ";
    out_ += *origin;
    out_ += "\r\n";
  }

  void StatusLine(int status) {
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status);
    out_ += ' ';
    out_ += ReasonPhrase(status);
    out_ += "\r\n";
  }

  // The identification and connection lines, the length and the blank line.
  void Tail(size_t content_length, bool with_length = false) {
    if (const uint64_t state = server_.rest.database().ChangeCount()) {
      out_ += "Server-InternalState: ";
      out_ += std::to_string(state);
      out_ += "\r\n";
    }
    out_ += "X-Powered-By: varnholtsample\r\nServer: varnholtsample\r\n";
    out_ += keep_alive_ ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    if (with_length) {
      out_ += "Content-Length: ";
      out_ += std::to_string(content_length);
      out_ += "\r\n";
    }
    out_ += "\r\n";
  }

  // An answer of the HTTP layer itself: no cross-origin lines.
  void Plain(int status, std::string body) {
    out_.clear();
    StatusLine(status);
    if (!body.empty()) out_ += "Content-Type: application/json; charset=UTF-8\r\n";
    Tail(body.size(), true);
    if (!head_) out_ += body;
    Write();
  }

  // Runs on whichever thread executed the request.
  void ComposeRest() {
    const auto& req = parser_->get();
    std::string_view body = resp_.body;
    bool gzip = false;
    if (body.size() >= kGzipThreshold && Compressible(resp_.content_type) &&
        AcceptsGzip(Field(req, http::field::accept_encoding)) &&
        GzipStream::ForThisThread().Compress(body, zipped_)) {
      gzip = true;
      body = zipped_;
    }
    out_.clear();
    StatusLine(resp_.status);
    if (!resp_.content_type.empty()) {
      out_ += "Content-Type: ";
      out_ += resp_.content_type;
      out_ += "\r\n";
    }
    if (gzip) out_ += "Content-Encoding: gzip\r\n";
    if (!resp_.location.empty()) {
      out_ += "Location: ";
      out_ += resp_.location;
      out_ += "\r\n";
    }
    CrossOriginLines(req);
    Tail(body.size(), true);
    if (!head_) out_ += body;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    spdlog::debug("{} {} {} {}us", rest_req_.method, route_.resource, resp_.status, micros);
    resp_.location.clear();
  }

  void Deadline(std::chrono::milliseconds d) { deadline_ms_ = SteadyMs() + d.count(); }

  void Write() {
    Deadline(server_.opt.read_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->keep_alive_) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    stream_.close(ec);
  }

  HttpServer::Impl& server_;
  tcp::socket stream_;
  int64_t deadline_ms_ = INT64_MAX;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  RestRequest rest_req_;
  Route route_;
  RestResponse resp_;
  std::string out_;
  std::string zipped_;
  bool keep_alive_ = true;
  bool head_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void HttpServer::Impl::Accept() {
  IoThread& t = *io[next_io.fetch_add(1, std::memory_order_relaxed) % io.size()];
  acceptor->async_accept(t.ioc, [this, &t](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The connection lives on its own I/O thread from the start.
      asio::post(t.ioc, [this, &t, s = std::move(socket)]() mutable {
        auto c = std::make_shared<Connection>(*this, std::move(s));
        t.connections.push_back(c);
        c->Start();
      });
    } else {
      spdlog::warn("accept failed: {}", ec.message());
    }
    Accept();
  });
}

void HttpServer::Impl::Sweep(IoThread& t) {
  const int64_t now = SteadyMs();
  std::erase_if(t.connections, [&](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    if (!c) return true;
    c->CheckDeadline(now);
    return false;
  });
  t.sweeper->expires_after(std::chrono::milliseconds(250));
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
  try {
    tcp::endpoint ep(asio::ip::make_address(s.opt.address), s.opt.port);
    s.acceptor.emplace(s.io[0]->ioc);
    s.acceptor->open(ep.protocol());
    s.acceptor->set_option(asio::socket_base::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen(asio::socket_base::max_listen_connections);
    s.bound_port = s.acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    s.pool.stop();
    s.pool.join();
    throw std::system_error(e.code().value(), std::generic_category(),
                            "cannot listen on " + s.opt.address + ":" +
                                std::to_string(s.opt.port));
  }
  s.Accept();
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

uint16_t HttpServer::port() const { return impl_->bound_port; }

std::string HttpServer::Describe() const {
  return "HttpServer " + impl_->opt.address + ":" + std::to_string(impl_->bound_port) + ", " +
         std::to_string(impl_->io.size()) + " I/O threads, " +
         std::to_string(impl_->opt.workers) + " workers";
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  s.stopping.store(true);
  // Stop accepting on the acceptor's own thread, then let running requests end.
  asio::post(s.io[0]->ioc, [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
  });
  s.pool.join();
  for (auto& t : s.io) t->ioc.stop();
  for (auto& t : s.threads) t.join();
  s.guards.clear();
  // Destroying the contexts destroys the idle connections' pending handlers.
  s.acceptor.reset();
  for (auto& t : s.io) t->sweeper.reset();
  s.io.clear();
}

}  // namespace vh::protocol
