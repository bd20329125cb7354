#include "http/server.h"

#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "http/admission.h"
#include "http/connection.h"
#include "http/listen.h"
#include "http/tls.h"
#include "util/log_throttle.h"

namespace vh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int64_t kAcceptLogIntervalMs = 1000;

// One I/O thread: its io_context and the connections it serves.
struct IoThread {
  asio::io_context ioc{1};
  std::vector<std::weak_ptr<ConnectionBase>> connections;  // touched on this thread only
  std::optional<asio::steady_timer> sweeper;
};

}  // namespace

static size_t ConnectionCap(size_t setting);

struct HttpServer::Impl {
  Impl(Handler& h, HttpOptions o)
      : opt(std::move(o)),
        max_connections(ConnectionCap(opt.max_connections)),
        max_per_address(std::max<size_t>(1, opt.max_connections_per_address)),
        env(h, opt, static_cast<size_t>(std::max(1, opt.workers))) {}

  const HttpOptions opt;
  const size_t max_connections;
  const size_t max_per_address;
  ConnectionEnv env;  // what the connections share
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
  std::atomic<size_t> next_io{0};
  int64_t trimmed_ms = 0;  // when memory was last given back; touched by the first I/O thread only
  bool stopped = false;

  void Accept(Listener& l);
  void OnAcceptError(Listener& l, const beast::error_code& ec);
  void AdmitConnection(size_t thread, tcp::socket socket, bool tls, size_t tried);
  void Sweep(IoThread& t);
};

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
  const size_t thread = next_io.fetch_add(1, std::memory_order_relaxed) % io.size();
  IoThread& t = *io[thread];
  l.acceptor->async_accept(t.ioc, [this, &t, &l, thread](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) return;
    if (ec) return OnAcceptError(l, ec);
    // Descriptors freed one at a time make accept succeed and fail in
    // turn: the recovery shares the failures' one line a second, and what
    // it leaves out is counted in the next.
    if (l.failures) {
      if (const int64_t now = SteadyMs(); now - l.logged_ms >= kAcceptLogIntervalMs) {
        spdlog::warn("accept failed {} times ({}); accepting again", l.failures, l.error);
        l.failures = 0;
        l.logged_ms = now;
      }
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection lives on its own I/O thread from the start.
    asio::post(t.ioc, [this, thread, tls = l.tls, s = std::move(socket)]() mutable {
      AdmitConnection(thread, std::move(s), tls, 0);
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
                  l.failures, l.error, env.open.load());
    l.failures = 0;
    l.logged_ms = now;
  }
  l.backoff->expires_after(kAcceptBackoff);
  l.backoff->async_wait([this, &l](beast::error_code e) {
    if (!e && l.acceptor->is_open()) Accept(l);
  });
}

// Runs on the I/O thread `thread` after `tried` tries on others: the
// connection starts, or is refused when no other can make room for it
// (admission.h). Each thread chooses among its own connections only, so a
// newcomer that none of them can make room for is handed to the next
// thread before it is refused: a cap is never held against it only because
// the connections that could give way live on another thread. With more
// than one thread it goes round twice: first only an address holding more
// than the newcomer's gives way, then one holding as many may, so that a
// kept-alive page is not closed on its thread while an address holding
// more has connections on another.
void HttpServer::Impl::AdmitConnection(size_t thread, tcp::socket socket, bool tls, size_t tried) {
  IoThread& t = *io[thread];
  static util::LogThrottle throttle;  // one for plain and TLS connections alike
  const size_t tries = io.size() > 1 ? 2 * io.size() : 1;
  auto admit = [&](auto c) {
    auto refused = MakeRoom(t.connections, *c, env.open.load(std::memory_order_relaxed), max_connections,
                            max_per_address, SteadyMs(), tries == 1 || tried >= io.size());
    if (refused && tried + 1 < tries) {
      tcp::socket s = c->Release();
      const size_t next = (thread + 1) % io.size();
      beast::error_code ec;
      const auto protocol = s.local_endpoint(ec).protocol();
      const auto fd = ec ? -1 : s.release(ec);
      if (ec) return;  // the client has gone already
      tcp::socket moved(io[next]->ioc);
      moved.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      asio::post(io[next]->ioc, [this, next, tls, tried, m = std::move(moved)]() mutable {
        AdmitConnection(next, std::move(m), tls, tried + 1);
      });
      return;
    }
    t.connections.push_back(c);
    if (!refused) return c->Start();
    if (uint64_t more; throttle.Allow(more))
      spdlog::warn("Connection refused: {}{}", *refused, util::LeftOut(more));
    c->Refuse();
  };
  if (tls)
    admit(std::make_shared<Connection<TlsTransport>>(env, std::move(socket), opt.tls->Current()));
  else
    admit(std::make_shared<Connection<PlainTransport>>(env, std::move(socket), nullptr));
}

// After a burst of connections has closed, the allocator keeps the memory
// they used in its arenas; at most every kTrimIntervalMs, once a burst of at
// least kTrimAfterClosed connections is gone, it is given back.
constexpr int64_t kTrimIntervalMs = 5000;
constexpr size_t kTrimAfterClosed = 1024;

void HttpServer::Impl::Sweep(IoThread& t) {
  const int64_t now = SteadyMs();
  if (&t == io.front().get() && now - trimmed_ms >= kTrimIntervalMs) {
    const size_t n = env.open.load(std::memory_order_relaxed);
    if (env.peak_open.load(std::memory_order_relaxed) >= n + kTrimAfterClosed) {
      env.peak_open.store(n, std::memory_order_relaxed);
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

HttpServer::HttpServer(Handler& handler, HttpOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {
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
    s.env.pool.stop();
    s.env.pool.join();
    throw;
  }
  for (auto& l : s.listeners) s.Accept(*l);
  for (auto& t : s.io) {
    t->sweeper.emplace(t->ioc);
    s.Sweep(*t);
    s.threads.emplace_back([&t] { t->ioc.run(); });
  }
}

HttpServer::~HttpServer() {
  Stop();
  // Destroying the contexts destroys the connections' pending handlers,
  // which still count themselves out of the counters below them.
  Impl& s = *impl_;
  s.listeners.clear();
  for (auto& t : s.io) t->sweeper.reset();
  s.io.clear();
}

void HttpServer::SetAllowOrigin(const std::string& origin) {
  impl_->env.allow_origin.store(std::make_shared<const std::string>(origin),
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

size_t HttpServer::OpenConnections() const { return impl_->env.open.load(); }

size_t HttpServer::BodyBytesHeld() const { return impl_->env.budget.used(); }

std::string HttpServer::Describe() const {
  std::string ports = std::to_string(port());
  if (tls_port()) ports += " and HTTPS " + std::to_string(tls_port());
  const std::string& a = impl_->opt.address;
  return "HttpServer " + (a.find(':') == std::string::npos ? a : "[" + a + "]") + ":" + ports + ", " +
         std::to_string(impl_->io.size()) + " I/O threads, " +
         std::to_string(impl_->opt.workers) + " workers, at most " +
         std::to_string(impl_->max_connections) + " connections";
}

bool HttpServer::Listening() const { return !impl_->env.stopping.load(); }

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  // 1. No new connections, and new requests are answered 404.
  s.env.stopping.store(true);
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
  while (s.env.in_flight.load() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 3. The I/O threads end, so nothing can be handed to a worker any more...
  for (auto& t : s.io) t->ioc.stop();
  for (auto& t : s.threads) t.join();
  // 4. ...then the workers: one still running posts its answer to a stopped
  // context, which keeps it until the context is destroyed.
  s.env.pool.join();
  s.guards.clear();
  // 5. No thread runs the contexts now: the listeners and the connections are
  // closed from here, so that clients see the end at once (the close that
  // step 1 posted may not have run within a drain time of 0).
  for (auto& l : s.listeners) {
    beast::error_code ec;
    l->acceptor->close(ec);
    l->backoff->cancel();
  }
  for (auto& t : s.io)
    for (auto& weak : t->connections)
      if (auto c = weak.lock()) c->Close();
  // The contexts and the counters stay until the destructor. The handler's
  // own threads (the writer, the ready-answer maker) may still hand back a
  // queued exchange after the drain: its Resume posts to a stopped context,
  // which holds it, where a destroyed one would be freed memory.
}

}  // namespace vh::http
