/*
 * Runs a small HTTP service for operators on one I/O thread that accepts a connection, reads one
 * request, checks the token and answers or hands the work on. Readiness checks run on one thread
 * per probe, while backups and account changes queue on a single work thread. Both post their
 * outcome back to the I/O thread, which alone writes to the streams and touches the list of
 * waiting requests. An accepted connection holds a slot in a shared count until its answer is
 * written or its read fails. Stopping ends the I/O thread first and then joins the workers.
 */
#include "listeners/admin_server.h"

#include <algorithm>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <sodium.h>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "model/backup.h"
#include "api/account_admin.h"
#include "session/sessions.h"
#include "http/listen.h"

namespace vh::listeners {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One check of /ready, run on a thread of its own so that a peer that never
// answers holds up nothing but itself.
struct Probe {
  Probe(const char* n, AdminChecks::Check c) : name(n), check(std::move(c)) {}
  // Not copied, so the text must outlive the probe, as the string literals given by the
  // constructor do. For a peer it is also the key in the /ready body.
  const char* name;
  // Called without mu held, so a slow check never makes the I/O thread wait for the lock.
  const AdminChecks::Check check;
  asio::thread_pool thread{1};

  // Guards the fields below: the I/O thread starts runs and reads results while the probe's own
  // thread finishes them.
  std::mutex mu;
  // At most one run is queued or in progress; requests that come meanwhile share it.
  bool running = false;
  uint64_t started = 0, finished = 0;  // runs, counted
  std::optional<std::string> result;   // of the last finished run: the trouble, if any
  std::chrono::steady_clock::time_point since;  // of the run in progress
};

// A /ready request waiting for the runs it needs.
struct ReadyWait {
  std::shared_ptr<beast::tcp_stream> stream;
  std::vector<uint64_t> runs;  // by probe: the run whose result it takes
  // Optional because it needs the I/O context, which is at hand only once the request is being
  // queued.
  std::optional<asio::steady_timer> timer;
  http::response<http::string_body> res;
  // Set by whichever comes first, the last probe or the timer; the other then finds it set and
  // writes nothing.
  bool answered = false;
};

}  // namespace

// Handlers on the I/O and work threads capture a bare pointer to this object, so those threads
// must have ended before it is destroyed.
struct AdminServer::Impl {
  Impl(model::Database& d, AdminOptions o, AdminChecks c)
      : db(d), opt(std::move(o)), checks(std::move(c)) {}

  void Accept();
  void Serve(std::shared_ptr<beast::tcp_stream> stream);
  // Answers every path but /ready and /backup.
  http::response<http::string_body> Answer(const http::request<http::string_body>& req);
  void Ready(std::shared_ptr<beast::tcp_stream> stream);
  void AnswerReady(ReadyWait& w);
  // Called on the I/O thread when a probe finished a run.
  void ProbeFinished();
  void StartBackup(std::shared_ptr<beast::tcp_stream> stream);
  bool Authorized(const http::request<http::string_body>& req) const;
  // The /accounts endpoints, on the work thread: they write to the database.
  void StartAccounts(std::shared_ptr<beast::tcp_stream> stream, http::verb verb, std::string target,
                     std::string body);
  http::response<http::string_body> Accounts(http::verb verb, std::string_view target, std::string_view body);
  void Send(std::shared_ptr<beast::tcp_stream> stream, http::response<http::string_body> res);
  void Done(beast::tcp_stream& stream);

  model::Database& db;
  const AdminOptions opt;
  const AdminChecks checks;
  // Raised in Accept and lowered in Done, once each per connection.
  std::atomic<size_t> open{0};
  // Filled before the listener starts and not changed after, so indices in ReadyWait::runs and the
  // pointers held by posted runs stay good.
  std::vector<std::unique_ptr<Probe>> probes;      // the database first
  std::list<std::shared_ptr<ReadyWait>> waiting;   // touched on the I/O thread only
  asio::thread_pool backups{1};  // backups and account changes, one at a time
  vh::http::OneThreadListener listener;
  // Refers into listener and must therefore be declared after it.
  tcp::acceptor& acceptor = listener.acceptor;
};

namespace {

// The payload is prepared last because Content-Length is derived from the body. Keep-alive is off
// since Serve reads a single request per connection.
http::response<http::string_body> Json(int status, const boost::json::value& body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "varnholtsample admin");
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = boost::json::serialize(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

http::response<http::string_body> AdminServer::Impl::Answer(
    const http::request<http::string_body>& req) {
  // The whole target is compared, query included: /live?x=1 is not /live, so it ends in the 404
  // below and is not exempt from the token either.
  const std::string_view target = req.target();
  const bool get = req.method() == http::verb::get;
  if (target == "/live") {
    if (!get) return Json(405, {{"error", "use GET"}});
    return Json(200, {{"status", "live"}});
  }
  if (target == "/metrics") {
    if (!get) return Json(405, {{"error", "use GET"}});
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::server, "varnholtsample admin");
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    // The gauges callback runs on the I/O thread at each scrape, so it must return quickly.
    res.body() = util::metrics::Export(checks.gauges ? checks.gauges()
                                                     : std::vector<util::metrics::GaugeValue>{});
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }
  // Serve has already taken GET /ready and POST /backup, so either path arriving here came with a
  // wrong method.
  if (target == "/ready" || target == "/backup") return Json(405, {{"error", target == "/ready" ? "use GET" : "use POST"}});
  return Json(404, {{"error", "not found"}, {"paths", {"/live", "/ready", "/metrics", "/backup", "/accounts"}}});
}

// Call it once per connection: the count is unsigned, and a second call would free a slot that
// another connection holds or wrap below zero.
void AdminServer::Impl::Done(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  open.fetch_sub(1);
}

void AdminServer::Impl::Send(std::shared_ptr<beast::tcp_stream> stream, http::response<http::string_body> res) {
  // The asynchronous write only refers to the message, so the handler holds it until the write is
  // over.
  auto kept = std::make_shared<http::response<http::string_body>>(std::move(res));
  // A fresh deadline for the write. The one set in Serve may have passed during a long backup, and
  // the write could then time out at once.
  stream->expires_after(AdminServer::kRequestTime);
  // A failed write is treated like a good one, as the connection ends either way.
  http::async_write(*stream, *kept, [this, stream, kept](beast::error_code, size_t) { Done(*stream); });
}

void AdminServer::Impl::Serve(std::shared_ptr<beast::tcp_stream> stream) {
  // Buffer and parser must live as long as the read, so its handler owns them together.
  struct State {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
  };
  auto st = std::make_shared<State>();
  st->parser.header_limit(8 * 1024);
  // In bytes. A longer body, or a header past 8192 bytes, fails the read and the connection is
  // closed without an answer.
  st->parser.body_limit(1024);
  stream->expires_after(AdminServer::kRequestTime);
  http::async_read(*stream, st->buffer, st->parser, [this, stream, st](beast::error_code ec, size_t) {
    if (ec) return Done(*stream);
    const auto& req = st->parser.get();
    // Checked before any routing, so an unknown path also gets 401, not 404, when the token is
    // missing.
    if (!Authorized(req)) {
      auto res = Json(401, {{"error", opt.token.empty()
                                          ? "this listener is reachable from other hosts: set admin_token_file "
                                            "to allow anything but /live, /ready and /metrics"
                                          : "give the admin token: Authorization: Bearer TOKEN"}});
      res.set(http::field::www_authenticate, "Bearer");
      return Send(stream, std::move(res));
    }
    if (req.target() == "/ready" && req.method() == http::verb::get) return Ready(stream);
    if (req.target() == "/backup" && req.method() == http::verb::post) return StartBackup(stream);
    // The slash in the prefix keeps out names such as /accountsx. Target and body are copied,
    // because the parser that owns them goes with this handler while the work runs later on
    // another thread.
    if (req.target() == "/accounts" || req.target().starts_with("/accounts/"))
      return StartAccounts(stream, req.method(), std::string(req.target()), req.body());
    Send(stream, Answer(req));
  });
}

// Notes for each probe the run this request depends on, starting one where none is running. With
// started 4, finished 3 and a run in progress, it joins run 4; with both at 4 and nothing running,
// it starts run 5 and waits for that, so a result from before the request is not reused.
void AdminServer::Impl::Ready(std::shared_ptr<beast::tcp_stream> stream) {
  auto w = std::make_shared<ReadyWait>();
  w->stream = std::move(stream);
  for (auto& p : probes) {
    std::lock_guard lock(p->mu);
    if (!p->running) {
      p->running = true;
      p->since = std::chrono::steady_clock::now();
      const uint64_t run = ++p->started;
      asio::post(p->thread, [this, probe = p.get(), run] {
        std::optional<std::string> why;
        // A check reports trouble by returning it or by throwing. An exception must be caught
        // here, or the run would never be marked finished and later requests would keep joining
        // it.
        try {
          why = probe->check();
        } catch (const std::exception& e) {
          why = e.what();
        }
        {
          std::lock_guard lock(probe->mu);
          // Result and run number change under one lock, so a reader that sees the run finished
          // also sees its result or that of a later run.
          probe->result = std::move(why);
          probe->finished = run;
          probe->running = false;
        }
        // Sent to the I/O thread because the waiting list and the streams belong to it.
        asio::post(listener.ioc, [this] { ProbeFinished(); });
      });
    }
    w->runs.push_back(p->started);
  }
  // Listed, and given its timer, before ProbeFinished is called: that walks the list, and
  // AnswerReady cancels the timer.
  waiting.push_back(w);
  w->timer.emplace(listener.ioc, AdminServer::kReadyWait);
  // The error is ignored because a cancelled wait also runs this handler, where answered turns it
  // away. The captured pointer keeps the request alive until then.
  w->timer->async_wait([this, w](beast::error_code) { AnswerReady(*w); });
  ProbeFinished();  // all may be done already
}

void AdminServer::Impl::ProbeFinished() {
  for (auto it = waiting.begin(); it != waiting.end();) {
    // The iterator moves on first, since AnswerReady removes this entry from the list. The
    // reference outlives the removal because the timer's handler holds the request too.
    ReadyWait& w = **it++;
    bool all = true;
    for (size_t i = 0; i < probes.size() && all; ++i) {
      std::lock_guard lock(probes[i]->mu);
      // At least, not equal: run 5 may finish before the notice of run 4 is handled, and a request
      // waiting for 4 would otherwise sit until its timer.
      all = probes[i]->finished >= w.runs[i];
    }
    if (all) AnswerReady(w);
  }
}

// The database must answer and the main listener be up; a peer that does
// not answer makes the server degraded, not down.
void AdminServer::Impl::AnswerReady(ReadyWait& w) {
  if (w.answered) return;
  w.answered = true;
  w.timer->cancel();
  waiting.remove_if([&w](const auto& p) { return p.get() == &w; });
  boost::json::object body;
  bool up = true, degraded = false;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < probes.size(); ++i) {
    Probe& p = *probes[i];
    std::optional<std::string> why;
    {
      std::lock_guard lock(p.mu);
      if (p.finished >= w.runs[i]) {
        why = p.result;
      } else {
        // Counted from the start of the run, not of this request, so a joined run can show more
        // than kReadyWait. 2350 ms gives "2.3 s": 2350 / 1000 is 2, and 350 / 100 is 3.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.since).count();
        why = fmt::format("no answer after {}.{} s", ms / 1000, ms % 1000 / 100);
      }
    }
    const bool database = i == 0;
    if (database) {
      // Full: reads and logons go on, writes are refused.
      if (why) {
        body["database"] = *why;
        up = false;
      } else if (db.Full()) {
        body["database"] = "full: writes are refused (max_database_size, or the disk)";
        degraded = true;
      } else {
        body["database"] = "ok";
      }
      // A missing listener_up callback counts as down.
      const bool listening = checks.listener_up && checks.listener_up();
      body["listener"] = listening ? "ok" : "down";
      up = up && listening;
      for (auto [name, check] : {std::pair{"directory", &checks.directory}, {"ldap", &checks.ldap}})
        body[name] = *check ? "" : "not configured";  // in this order; set below when configured
    } else {
      body[p.name] = why ? "unreachable: " + *why : std::string("ok");
      // A peer only lowers the status to degraded; up depends on the database and the main
      // listener alone.
      degraded = degraded || why;
    }
  }
  // Down wins over degraded, and a degraded server still answers 200.
  body["status"] = !up ? "down" : degraded ? "degraded" : "ready";
  Send(w.stream, Json(up ? 200 : 503, body));
}

bool AdminServer::Impl::Authorized(const http::request<http::string_body>& req) const {
  const std::string_view target = req.target();
  if (target == "/live" || target == "/ready" || target == "/metrics") return true;
  // Without a token the other paths are open only if the listener was not marked as needing one.
  if (opt.token.empty()) return !opt.token_required;
  const std::string_view given = req[http::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix test comes first, so the size is at least 7 and the subtraction cannot wrap. For a
  // token of 32 characters the header value must have exactly 39; equal lengths keep the
  // comparison below within both strings.
  if (!given.starts_with(kBearer) || given.size() - kBearer.size() != opt.token.size()) return false;
  // Takes the same time wherever the first difference lies, unlike a plain string comparison.
  return sodium_memcmp(given.data() + kBearer.size(), opt.token.data(), opt.token.size()) == 0;
}

void AdminServer::Impl::StartAccounts(std::shared_ptr<beast::tcp_stream> stream, http::verb verb,
                                      std::string target, std::string body) {
  // Shares the single work thread with backups, so an account request waits behind a backup in
  // progress and does not overlap another change.
  asio::post(backups, [this, stream, verb, target = std::move(target), body = std::move(body)] {
    http::response<http::string_body> res;
    try {
      res = Accounts(verb, target, body);
    } catch (const std::exception& e) {
      spdlog::error("Account administration failed: {}", e.what());
      res = Json(500, {{"error", e.what()}});
    }
    asio::post(listener.ioc, [this, stream, res = std::move(res)]() mutable { Send(stream, std::move(res)); });
  });
}

http::response<http::string_body> AdminServer::Impl::Accounts(http::verb verb, std::string_view target,
                                                              std::string_view body) {
  if (!checks.sessions) return Json(404, {{"error", "not found"}});
  session::SessionList& sessions = *checks.sessions;
  if (target == "/accounts") {
    if (verb != http::verb::get) return Json(405, {{"error", "use GET"}});
    boost::json::array list;
    for (const auto& a : api::ListAccounts(db, sessions)) {
      boost::json::object o{{"name", a.name}, {"displayName", a.display_name}, {"group", a.group},
                            {"sessions", a.sessions}};
      // Milliseconds become whole seconds, rounded down; an account with no logon recorded gets
      // null.
      o["lastLogon"] = a.last_logon_ms ? boost::json::value(*a.last_logon_ms / 1000) : nullptr;
      list.push_back(std::move(o));
    }
    return Json(200, {{"accounts", std::move(list)}});
  }
  // /accounts/NAME[/password|/sessions], NAME percent-encoded.
  std::string_view rest = target.substr(std::string_view("/accounts/").size());
  // Split before decoding, so an encoded slash stays part of the name: a%2Fb/password gives the
  // name a/b and the action password.
  const size_t slash = rest.find('/');
  // Empty both for /accounts/NAME and for /accounts/NAME/ with a slash at the end.
  const std::string_view what = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string name;
  try {
    // value() throws on a broken escape such as %zz, which becomes the 400 below.
    name = boost::urls::make_pct_string_view(rest.substr(0, slash)).value().decode();
  } catch (const std::exception&) {
    return Json(400, {{"error", "the account name is not percent-encoded right"}});
  }
  if (name.empty()) return Json(404, {{"error", "not found"}});
  // Turns the outcome of a removal or password change into the answer; the log line is written
  // only when something was changed.
  auto changed = [&](api::AccountChange r, size_t closed, const char* done) {
    if (r == api::AccountChange::NoSuchAccount) return Json(404, {{"error", "no account " + name}});
    if (r == api::AccountChange::BuiltIn)
      return Json(409, {{"error", name + " is made again at every start: set its password instead"}});
    spdlog::warn("Account {}: {} by the operator; {} session(s) closed", name, done, closed);
    return Json(200, {{"account", name}, {"sessionsClosed", closed}});
  };
  size_t closed = 0;
  if (what.empty()) {
    if (verb != http::verb::delete_) return Json(405, {{"error", "use DELETE"}});
    // Kept in a variable so that closed is read after the call; as arguments of one call the two
    // could be evaluated in either order.
    const api::AccountChange r = api::RemoveAccount(db, sessions, name, closed);
    return changed(r, closed, "removed");
  }
  if (what == "password") {
    if (verb != http::verb::put) return Json(405, {{"error", "use PUT"}});
    boost::system::error_code ec;
    const auto v = boost::json::parse(body, ec);
    // Each step yields null when the one before failed, so the single test below covers broken
    // JSON, a body that is no object and a missing key.
    const auto* o = ec ? nullptr : v.if_object();
    const auto* pw = o ? o->if_contains("password") : nullptr;
    if (!pw || !pw->is_string() || pw->get_string().empty())
      return Json(400, {{"error", "the body is {\"password\":\"...\"}, not empty"}});
    // Characters, not bytes: UTF-8 continuation bytes are not counted.
    const std::string_view text = pw->get_string();
    // A byte of the form 10xxxxxx continues a character and is skipped: é is C3 A9, where C3
    // counts and A9 does not, so it is one character in two bytes.
    const size_t characters = static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (characters < opt.min_password_length)
      return Json(400, {{"error", "the password has " + std::to_string(characters) + " characters; at least " +
                                      std::to_string(opt.min_password_length) +
                                      " are needed (min_password_length in the settings)"}});
    const api::AccountChange r = api::SetAccountPassword(db, sessions, name, pw->get_string(), closed);
    return changed(r, closed, "password set");
  }
  if (what == "sessions") {
    if (verb == http::verb::delete_) {
      // No check for the account is made here: the answer is 200 with whatever count comes back.
      closed = sessions.CloseAccount(name);
      spdlog::warn("Account {}: {} session(s) closed by the operator", name, closed);
      return Json(200, {{"account", name}, {"sessionsClosed", closed}});
    }
    if (verb != http::verb::get) return Json(405, {{"error", "use GET or DELETE"}});
    boost::json::array list;
    for (const auto& info : sessions.OfAccount(name))
      list.push_back({{"id", info.id}, {"address", info.address}, {"expires", info.expires_ms / 1000},
                      {"madeACall", info.used}});
    return Json(200, {{"account", name}, {"sessions", std::move(list)}});
  }
  return Json(404, {{"error", "not found"}});
}

void AdminServer::Impl::StartBackup(std::shared_ptr<beast::tcp_stream> stream) {
  asio::post(backups, [this, stream] {
    http::response<http::string_body> res;
    try {
      const auto started = std::chrono::steady_clock::now();
      // A failure arrives as an exception and becomes the 500 below.
      model::BackupResult r = model::Backup(db, opt.backup_folder, opt.backups_kept);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      spdlog::info("Backup {} made: {} bytes in {} ms", r.path.string(), r.bytes, ms);
      res = Json(200, {{"path", r.path.string()}, {"bytes", r.bytes}});
    } catch (const std::exception& e) {
      spdlog::error("Backup failed: {}", e.what());
      res = Json(500, {{"error", e.what()}});
    }
    asio::post(listener.ioc, [this, stream, res = std::move(res)]() mutable { Send(stream, std::move(res)); });
  });
}

void AdminServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Ends the accept loop once the acceptor is closed; other errors skip this connection and go
    // on accepting.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Test and increment need no lock between them, because only the I/O thread adds to the
      // count.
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
  // Must stay first: AnswerReady takes index 0 for the database.
  s.probes.push_back(std::make_unique<Probe>("database", [&d = s.db]() -> std::optional<std::string> {
    auto c = d.Acquire();
    // The count is thrown away; the point is that a real read completes, and a failure that throws
    // is reported as the trouble.
    c->Prepare("SELECT count(*) FROM AuthGroup").Step();
    return std::nullopt;
  }));
  if (s.checks.directory) s.probes.push_back(std::make_unique<Probe>("directory", s.checks.directory));
  if (s.checks.ldap) s.probes.push_back(std::make_unique<Probe>("ldap", s.checks.ldap));
  // Last, because from here on the I/O thread may use the probes.
  s.listener.Start(s.opt.address, s.opt.port, "admin listener", [&s] { s.Accept(); });
}

AdminServer::~AdminServer() { Stop(); }

uint16_t AdminServer::port() const { return impl_->listener.port(); }

// Runs again from the destructor after an explicit call, so each step must bear being repeated.
void AdminServer::Stop() {
  Impl& s = *impl_;
  // First, so that no new request can queue work behind the joins below.
  s.listener.Stop();
  // A check or backup in progress ends within its own time-out; what it
  // posts back to the stopped I/O thread is dropped with it.
  s.backups.join();
  for (auto& p : s.probes) p->thread.join();
  // The I/O thread is over, so the list may be touched here. Its timers refer to the listener's
  // I/O context, which is declared later and so destroyed earlier than the list.
  s.waiting.clear();
}

}  // namespace vh::listeners
