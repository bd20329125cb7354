/*
 * Answers operators' HTTP requests for liveness, readiness, metrics and backups, one request per
 * connection. Accept() takes a socket, Serve() reads the request and Answer() builds the whole
 * response inside the read handler, after which the connection is written to and closed. The open
 * counter links them: Accept() raises it before Serve(), and Serve() lowers it once when the
 * connection ends. The handlers hold a plain pointer to Impl, so the listener is stopped before
 * impl_ is destroyed.
 */
#include "protocol/admin_server.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>

#include "model/backup.h"
#include "protocol/listen.h"

namespace vh::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct AdminServer::Impl {
  Impl(model::Database& d, AdminOptions o, AdminChecks c)
      : db(d), opt(std::move(o)), checks(std::move(c)) {}

  void Accept();
  void Serve(std::shared_ptr<beast::tcp_stream> stream);
  http::response<http::string_body> Answer(const http::request<http::string_body>& req);

  model::Database& db;
  const AdminOptions opt;
  const AdminChecks checks;
  std::atomic<size_t> open{0};
  OneThreadListener listener;
  // Bound to a member of listener, so it is declared after it: members are initialised in
  // declaration order.
  tcp::acceptor& acceptor = listener.acceptor;
};

namespace {

http::response<http::string_body> Json(int status, const boost::json::value& body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "varnholtsample admin");
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = boost::json::serialize(body);
  res.keep_alive(false);
  // Sets Content-Length from the body, so it comes after the body is filled in.
  res.prepare_payload();
  return res;
}

}  // namespace

http::response<http::string_body> AdminServer::Impl::Answer(
    const http::request<http::string_body>& req) {
  // Compared whole, query string included: "/live?x=1" matches no path and gets 404.
  const std::string_view target = req.target();
  const bool get = req.method() == http::verb::get;
  if (target == "/live") {
    if (!get) return Json(405, {{"error", "use GET"}});
    return Json(200, {{"status", "live"}});
  }
  // Database and listener decide between 200 and 503; a full database or a failing directory or
  // ldap check only degrades. With both up and ldap returning "timeout", the body says
  // "unreachable: timeout", the status is "degraded" and the code is still 200.
  if (target == "/ready") {
    if (!get) return Json(405, {{"error", "use GET"}});
    boost::json::object body;
    bool up = true, degraded = false;
    try {
      auto c = db.Acquire();
      c->Prepare("SELECT count(*) FROM AuthGroup").Step();
      // Full: reads and logons go on, writes are refused.
      if (db.Full()) {
        body["database"] = "full: writes are refused (max_database_size, or the disk)";
        degraded = true;
      } else {
        body["database"] = "ok";
      }
    } catch (const std::exception& e) {
      body["database"] = e.what();
      up = false;
    }
    // An unset listener check counts as down, unlike an unset directory or ldap check, which is
    // reported and otherwise ignored.
    const bool listening = checks.listener_up && checks.listener_up();
    body["listener"] = listening ? "ok" : "down";
    up = up && listening;
    for (auto [name, check] : {std::pair{"directory", &checks.directory}, {"ldap", &checks.ldap}}) {
      if (!*check) {
        body[name] = "not configured";
        continue;
      }
      // The check returns the reason for a failure; an empty string means it succeeded.
      const std::string why = (*check)();
      body[name] = why.empty() ? std::string("ok") : "unreachable: " + why;
      degraded = degraded || !why.empty();
    }
    body["status"] = !up ? "down" : degraded ? "degraded" : "ready";
    return Json(up ? 200 : 503, body);
  }
  if (target == "/metrics") {
    if (!get) return Json(405, {{"error", "use GET"}});
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::server, "varnholtsample admin");
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = util::metrics::Export(checks.gauges ? checks.gauges()
                                                     : std::vector<util::metrics::GaugeValue>{});
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }
  // The backup runs to its end inside the read handler, so the client gets its answer only when
  // the file is made or the attempt has thrown.
  if (target == "/backup") {
    if (req.method() != http::verb::post) return Json(405, {{"error", "use POST"}});
    try {
      const auto started = std::chrono::steady_clock::now();
      model::BackupResult r = model::Backup(db, opt.backup_folder, opt.backups_kept);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      spdlog::info("Backup {} made: {} bytes in {} ms", r.path.string(), r.bytes, ms);
      return Json(200, {{"path", r.path.string()}, {"bytes", r.bytes}});
    } catch (const std::exception& e) {
      spdlog::error("Backup failed: {}", e.what());
      return Json(500, {{"error", e.what()}});
    }
  }
  return Json(404, {{"error", "not found"}, {"paths", {"/live", "/ready", "/metrics", "/backup"}}});
}

void AdminServer::Impl::Serve(std::shared_ptr<beast::tcp_stream> stream) {
  struct State {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> res;
  };
  // Buffer, parser and response must outlive the asynchronous calls that use them, so each handler
  // holds a reference to this state.
  auto st = std::make_shared<State>();
  // A request past either limit ends the read with an error, and the connection is closed without
  // an answer.
  st->parser.header_limit(8 * 1024);
  st->parser.body_limit(1024);
  stream->expires_after(AdminServer::kRequestTime);
  http::async_read(*stream, st->buffer, st->parser, [this, stream, st](beast::error_code ec, size_t) {
    auto done = [this, stream] {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream->close();
      open.fetch_sub(1);
    };
    if (ec) return done();
    st->res = Answer(st->parser.get());
    // Set anew because the deadline is a fixed point in time: otherwise a long backup would use up
    // the time left for the write.
    stream->expires_after(AdminServer::kRequestTime);
    // The write's outcome is ignored, since the connection ends either way.
    http::async_write(*stream, st->res, [stream, st, done](beast::error_code, size_t) { done(); });
  });
}

void AdminServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Ends the accept loop on shutdown; after other errors the next accept is still started below.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Only this loop raises the count, so a connection that ends between the load and the add
      // can only leave more room.
      if (open.load() >= AdminServer::kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);  // an operator's tool retries; nothing is held
      } else {
        open.fetch_add(1);
        Serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      }
    }
    Accept();
  });
}

AdminServer::AdminServer(model::Database& db, AdminOptions options, AdminChecks checks)
    : impl_(std::make_unique<Impl>(db, std::move(options), std::move(checks))) {
  Impl& s = *impl_;
  // Started last, once Impl is complete, because connections may be accepted from here on.
  s.listener.Start(s.opt.address, s.opt.port, "admin listener", [&s] { s.Accept(); });
}

AdminServer::~AdminServer() { Stop(); }

uint16_t AdminServer::port() const { return impl_->listener.port(); }

void AdminServer::Stop() {
  impl_->listener.Stop();
}

}  // namespace vh::protocol
