// The server under attack, and a soak: prints the figures of
// docs/reliability.md and fails (exit 1) when a bound does not hold.
//
//   varnholt_reliability EXECUTABLE [--soak-seconds N] [--only NAME] [--latency-targets] [--long]
//
// --latency-targets holds each row's honest client to a p99 under 1 s (5 s
// without), the honest page to its p99 targets under the large saves and the
// admin listener to its own (make reliability, on a machine that runs
// nothing else; make test runs on whatever machine it is given). --long runs the attacks a page meets for
// 60 s (30 s for the announced bodies and for each of the bodies at the
// cap) instead of 10 s (5 s and 4 s).
// NAME runs one part: idle, bodies, cap, logons, addresses, sealed,
// announced, capbodies, readers, table, pages, tls, flood, guessing, sameaddress,
// fulltable, admin, saves, log or soak.
//
// It starts EXECUTABLE in console mode over a fresh home folder on a free
// loopback port, then for each attack measures the server's resident memory
// and how long an honest page takes to log on and call help. Every request
// goes to 127.0.0.1 only, and every loop is bounded in count and time.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;
using vh::client::Client;

constexpr const char* kPassword = "qwertyz";
bool g_ok = true;
bool g_latency_targets = false;  // --latency-targets: the p99 targets, for a quiet machine
bool g_long = false;             // --long: the attacks a page meets run 60 s instead of 10 s

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    g_ok = false;
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

uint16_t FreePort() {
  boost::asio::io_context ioc;
  tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The server as a child process over its own home folder.
class Server {
 public:
  // `prepare` may put files into the home folder before the server starts.
  // In `extra_settings`, {tls_port}, {web_port} and {admin_port} stand for
  // free ports chosen here. A port chosen free can be taken before the
  // server binds it (this program's own thousands of connections use the
  // same range), so a start that fails is tried again on new ports.
  Server(const std::string& exe, const std::string& extra_settings,
         const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vhproof-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    if (prepare) prepare(home_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      tls_port_ = FreePort();
      web_port_ = FreePort();
      admin_port_ = FreePort();
      std::string extra = extra_settings;
      for (auto [name, value] : {std::pair<std::string, uint16_t>{"{tls_port}", tls_port_},
                                 {"{web_port}", web_port_}, {"{admin_port}", admin_port_}})
        for (size_t at; (at = extra.find(name)) != std::string::npos;) extra.replace(at, name.size(), std::to_string(value));
      std::ofstream(home_ / "varnholtsample.ini")
          << "[server]\ndomain=example.org\n[settings]\nInitialPassword=" << kPassword
          << "\nTokenSecret=kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz\nport=" << port_ << "\n" << extra;
      if (Spawn(exe)) return;
      Stop();
    }
    throw std::runtime_error("the server did not start in " + home_.string());
  }
  uint16_t tls_port() const { return tls_port_; }
  uint16_t web_port() const { return web_port_; }
  uint16_t admin_port() const { return admin_port_; }

 private:
  // Starts the server and waits until its assembly is complete, or the start
  // failed. The port opens at the HTTP server's step, before the accounts and
  // the services are made: a call in between is refused (a 404 for a service
  // not yet there), so the log's "started" line is what counts.
  bool Spawn(const std::string& exe) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("VARNHOLTSAMPLE_HOME=") &&
          !std::string_view(*e).starts_with("NOTIFY_SOCKET="))
        env.emplace_back(*e);
    env.push_back("VARNHOLTSAMPLE_HOME=" + home_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe, arg1 = "-c";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    for (int i = 0; i < 600; ++i) {
      // A start that failed renames its log "... failed.log".
      for (const auto& e : std::filesystem::directory_iterator(home_))
        if (e.path().filename().string().ends_with(" failed.log")) {
          std::filesystem::remove(e.path());
          return false;
        }
      switch (Started()) {
        case Start::Done: return true;
        case Start::ListenerFailed: {
          // A console start goes on without its admin or page listener: one
          // whose port was taken is a failed start here, tried again.
          Stop();
          for (const auto& e : std::filesystem::directory_iterator(home_))
            if (e.path().extension() == ".log") std::filesystem::remove(e.path());
          return false;
        }
        case Start::Waiting: break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // What the log of this run says of the assembly (the logger writes it out
  // within a second).
  enum class Start { Waiting, Done, ListenerFailed };
  Start Started() const {
    for (const auto& e : std::filesystem::directory_iterator(home_)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("listener not started") != std::string::npos) return Start::ListenerFailed;
        if (line.find("Server Varnholt started") != std::string::npos) return Start::Done;
      }
    }
    return Start::Waiting;
  }
  // Ends the server: Enter, then SIGTERM, then SIGKILL.
  void Stop() {
    if (pid_ < 0) return;
    if (write(stdin_, "\n", 1) != 1) kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    close(stdin_);
    pid_ = -1;
  }

 public:
  ~Server() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Resident memory in MB.
  double RssMb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
  }
  bool Alive() const { return kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  // Bytes of every log file in the home folder.
  uint64_t LogBytes() const {
    uint64_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_))
      if (e.path().extension() == ".log") n += e.file_size();
    return n;
  }

 private:
  uint16_t port_ = 0, tls_port_ = 0, web_port_ = 0, admin_port_ = 0;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// An honest page: log on and call help. Returns the time it took, or -1.
double HonestMs(const Server& s) {
  const auto start = Clock::now();
  try {
    Client c("127.0.0.1", s.port());
    if (c.Logon("REVeduro", kPassword).status != 200) return -1;
    if (c.Call("GET", "root/Calculator.help").body != "{\"result\":[\"hello\"]}") return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return Ms(Clock::now() - start);
}

struct Row {
  std::string attack;
  uint64_t requests;
  double rss_mb;
  double honest_ms;
};
std::vector<Row> g_rows;

void Report(const std::string& attack, uint64_t requests, const Server& s, double rss_limit_mb) {
  const double honest = HonestMs(s);
  const double rss = s.RssMb();
  g_rows.push_back({attack, requests, rss, honest});
  Check(honest >= 0 && honest < 1000, attack + ": an honest logon and help within a second");
  Check(rss < rss_limit_mb, attack + ": resident memory below " + std::to_string(int(rss_limit_mb)) + " MB");
  Check(s.Alive(), attack + ": the server is still running");
}

// Runs fn(i) on `threads` threads for `seconds` or until it returns false.
uint64_t Hammer(int threads, std::chrono::seconds seconds, const std::function<bool(int, uint64_t)>& fn) {
  std::atomic<uint64_t> count{0};
  const auto end = Clock::now() + seconds;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (uint64_t n = 0; Clock::now() < end; ++n) {
        if (!fn(t, n)) break;
        ++count;
      }
    });
  for (auto& th : pool) th.join();
  return count;
}

void StalledBodies(const std::string& exe) {
  Server s(exe, "");
  const double idle = s.RssMb();
  boost::asio::io_context ioc;
  std::vector<tcp::socket> held;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(ioc);
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), s.port()});
    const std::string head = "POST /root/LocalPeople HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(held.back(), boost::asio::buffer(head + std::string(64 * 1024, 'x')), ec);
    if (ec) ++refused;
  }
  std::this_thread::sleep_for(500ms);
  Report("100 stalled 4 MiB bodies", 100, s, idle + 64 + 48);
}

void DescriptorsAtTheCap(const std::string& exe) {
  Server s(exe, "max_connections=512\n");
  boost::asio::io_context ioc;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 600; ++i) {
    held.emplace_back(ioc);
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), s.port()});
  }
  std::this_thread::sleep_for(300ms);
  Report("600 idle connections, cap 512", 600, s, 128);
}

void LogonFlood(const std::string& exe, bool many_addresses) {
  Server s(exe, many_addresses ? "trusted_proxy=127.0.0.1\n" : "");
  // One logon replayed (as a nonce-bound logon URL may be) from one address,
  // or fresh logons from 120,000 addresses through the trusted proxy: enough
  // to reach the server-wide cap of 100,000 sessions.
  const uint64_t n = Hammer(4, many_addresses ? 40s : 10s, [&](int t, uint64_t i) {
    thread_local Client c("127.0.0.1", s.port());
    const uint64_t k = i * 4 + static_cast<uint64_t>(t);
    if (many_addresses && k >= 120000) return false;
    vh::client::HeaderList h;
    if (many_addresses) h.push_back({"X-Forwarded-For", "10." + std::to_string(k >> 16) + "." +
                                                         std::to_string((k >> 8) & 255) + "." + std::to_string(k & 255)});
    try {
      auto a = c.Logon("REVeduro", kPassword, h);
      if (a.status != 200) std::printf("logon %llu refused: %d %.300s\n", static_cast<unsigned long long>(k), a.status, a.body.c_str());
      return a.status == 200;
    } catch (const std::exception& e) {
      std::printf("logon %llu failed: %s\n", static_cast<unsigned long long>(k), e.what());
      return false;
    }
  });
  Report(many_addresses ? "logon flood from 120,000 addresses" : "logon flood from one address", n, s, 128);
}

void SealedTexts(const std::string& exe) {
  Server s(exe, "");
  const double idle = s.RssMb();
  // As long as a call's body may be (max_call_body, 64 KiB); longer ones are
  // refused 413 before they are read.
  const std::string body = "[\"" + std::string(64 * 1024 - 64, 'a') + "\",\"ab\",\"\"]";
  const uint64_t n = Hammer(16, 5s, [&](int, uint64_t) {
    thread_local Client c = [&] {
      Client x("127.0.0.1", s.port());
      x.Logon("REVeduro", kPassword);
      return x;
    }();
    try {
      return c.Call("POST", "root/NetAuth.SubmitPass", body).body == "{\"result\":[false]}";
    } catch (const std::exception&) {
      return false;
    }
  });
  Report("16 callers of 64 KiB sealed texts", n, s, idle + 64 + 96);
}

double Percentile(std::vector<double> v, double p);

// How an honest client fared during an attack: it makes `call` every
// `every` on a thread of its own until Finish().
class HonestLoop {
 public:
  HonestLoop(std::function<bool()> call, std::chrono::milliseconds every)
      : thread_([this, call = std::move(call), every] {
          while (!stop_) {
            const auto start = Clock::now();
            bool ok = false;
            try {
              ok = call();
            } catch (const std::exception&) {
            }
            ms_.push_back(Ms(Clock::now() - start));
            ok_ += ok;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~HonestLoop() { Finish(); }
  struct Tally {
    size_t calls = 0, ok = 0;
    double p99 = -1, most = -1;
  };
  Tally Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return {ms_.size(), static_cast<size_t>(ok_), Percentile(ms_, 0.99), Percentile(ms_, 1.0)};
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  int ok_ = 0;
  std::thread thread_;
};

struct FairRow {
  std::string attack, honest;
  HonestLoop::Tally tally;
  double rss_most;
};
std::vector<FairRow> g_fair;

// Every row: the honest client gets 99% of its calls answered right, p99
// under a second (with --latency-targets; under 5 s otherwise, which still
// catches a client kept waiting for a time-out, but not a machine busy with
// other work), and the server stays under 128 MB.
void CheckFair(const std::string& attack, const std::string& honest, const HonestLoop::Tally& t,
               double rss_most, const Server& s) {
  g_fair.push_back({attack, honest, t, rss_most});
  Check(t.calls > 0 && t.ok * 100 >= t.calls * 99, attack + ": " + honest + " answered 99% of the time (" +
                                                        std::to_string(t.ok) + " of " + std::to_string(t.calls) + ")");
  const double bound = g_latency_targets ? 1000 : 5000;
  Check(t.p99 >= 0 && t.p99 < bound,
        attack + ": " + honest + " p99 under " + std::to_string(int(bound / 1000)) + " s");
  Check(rss_most < 128, attack + ": resident memory under 128 MB");
  Check(s.Alive(), attack + ": the server is still running");
}

// A socket from the loopback address `from` (127.0.0.1 is the honest
// client's; others stand for other hosts).
std::unique_ptr<tcp::socket> ConnectFrom(boost::asio::io_context& ioc, const char* from, uint16_t port) {
  auto sock = std::make_unique<tcp::socket>(ioc);
  sock->open(tcp::v4());
  sock->bind({boost::asio::ip::make_address(from), 0});
  sock->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

// Whether the server has closed `s`, whatever it sent before that and the
// client has not read.
bool ClosedByServer(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Reads the resident memory every 100 ms until `until`, returning the most.
double WatchRss(const Server& s, Clock::time_point until) {
  double most = 0;
  while (Clock::now() < until) {
    most = std::max(most, s.RssMb());
    std::this_thread::sleep_for(100ms);
  }
  return most;
}

// The test CA's certificates (scripts/test-ca.sh), and a `prepare` for
// Server that puts the server's pair into its home folder.
std::filesystem::path TestCa() {
  const auto ca = std::filesystem::temp_directory_path() / "vhproof-ca";
  const std::string make_ca = "bash '" VARNHOLT_SOURCE_DIR "/scripts/test-ca.sh' '" + ca.string() + "'";
  if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("test-ca.sh failed");
  return ca;
}
void UseTestPair(const std::filesystem::path& home) {
  std::filesystem::copy_file(TestCa() / "server.pem", home / "cert.pem");
  std::filesystem::copy_file(TestCa() / "server.key", home / "key.pem");
}

// 12,000 TLS connections that send nothing, then 2,000 that send the start
// of a 128 KiB ClientHello and stall, all from one address; an honest HTTPS
// client calls help throughout, and memory is read during each and 10 s
// after they closed.
void SilentTls(const std::string& exe) {
  Server s(exe, "max_connections_per_address=20000\n[tls]\nport={tls_port}\ncertificate=cert.pem\nkey=key.pem\n",
           UseTestPair);
  const uint16_t tls_port = s.tls_port();
  auto https_help = [&] {
    Client c(vh::client::ServerAddress{"127.0.0.1", tls_port, "/", true},
             vh::client::TlsOptions{(TestCa() / "ca.pem").string()});
    return c.Logon("REVeduro", kPassword).status == 200 &&
           c.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}";
  };
  boost::asio::io_context ioc;
  // Holds `count` connections that sent `first_bytes`, for two seconds.
  auto attack = [&](int count, const std::string& first_bytes) {
    double most = 0;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < count; ++i) {
      auto sock = std::make_unique<tcp::socket>(ioc);
      boost::system::error_code ec;
      sock->connect({boost::asio::ip::make_address("127.0.0.1"), tls_port}, ec);
      if (ec) continue;
      if (!first_bytes.empty()) {
        sock->non_blocking(true);
        sock->write_some(boost::asio::buffer(first_bytes), ec);
      }
      held.push_back(std::move(sock));
      if (i % 500 == 0) most = std::max(most, s.RssMb());
    }
    return std::max(most, WatchRss(s, Clock::now() + 2s));
  };
  {
    HonestLoop honest(https_help, 100ms);
    const double most = attack(12000, "");
    const double after = WatchRss(s, Clock::now() + 10s);
    CheckFair("12,000 silent TLS connections (then 10 s after)", "HTTPS help", honest.Finish(), std::max(most, after), s);
    std::printf("\n12,000 silent TLS connections: resident memory at most %.1f MB, %.1f MB 10 s after they closed\n",
                most, s.RssMb());
  }
  {
    // A handshake record of 16 KiB starting a ClientHello of 131,000 bytes.
    std::string hello = {'\x16', '\x03', '\x01', '\x40', '\x00', '\x01', '\x01', '\xff', '\xb8'};
    hello += std::string(16 * 1024, 'h');
    HonestLoop honest(https_help, 100ms);
    const double most = attack(2000, hello);
    const double after = WatchRss(s, Clock::now() + 10s);
    CheckFair("2,000 oversized ClientHellos (then 10 s after)", "HTTPS help", honest.Finish(), std::max(most, after), s);
  }
}

// An honest page's POST: log on anew and save a small row.
bool HonestPost(uint16_t port, uint64_t i) {
  Client c("127.0.0.1", port);
  if (c.Logon("REVeduro", kPassword).status != 200) return false;
  return c.Call("POST", "root/Calculator.SavePerson", "[\"honest" + std::to_string(i % 50) + "\",\"n\",\"c\",\"a\"]")
             .body == "{\"result\":[\"\"]}";
}

// Connections that announce 4 MiB table bodies and send them at the least
// rate the server takes (8 KiB a second), reopened when closed: 16, then
// 256, from another address and then from the honest client's own.
void AnnouncedBodies(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "");
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    for (int count : {16, 256}) {
      boost::asio::io_context ioc;
      std::vector<std::unique_ptr<tcp::socket>> conns(static_cast<size_t>(count));
      const std::string head = "POST /root/LocalPeople HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
      const std::string piece(8 * 1024, 'x');
      uint64_t i = 0;
      HonestLoop honest([&] { return HonestPost(s.port(), i++); }, 50ms);
      const auto end = Clock::now() + seconds;
      double most = 0;
      while (Clock::now() < end) {
        for (auto& c : conns) {
          boost::system::error_code ec;
          if (!c) {
            try {
              c = ConnectFrom(ioc, from, s.port());
              c->non_blocking(true);
              c->write_some(boost::asio::buffer(head), ec);
            } catch (const std::exception&) {
              c.reset();
              continue;
            }
          }
          c->write_some(boost::asio::buffer(piece), ec);
          if (ec && ec != boost::asio::error::would_block) c.reset();
        }
        most = std::max(most, WatchRss(s, Clock::now() + 1s));
      }
      CheckFair(std::to_string(count) + " bodies of 4 MiB at 8 KiB/s from " + from, "POST calls", honest.Finish(),
                most, s);
    }
  }
}

// Bodies that hold places at the connection cap: 600 connections announcing
// 4 MiB table bodies from 200 addresses x 3, then from 4 addresses x 150,
// each sending one byte and then nothing (stalled), or 10 KiB a second (slow:
// above the body rate, and far too slow to finish), reopened when closed, at
// max_connections=512. Honest clients from 127.0.0.1: a page that logs on over
// a fresh connection every 100 ms, and a kept-alive session calling every
// 200 ms. Then 80 stalled bodies from the honest client's own address at
// max_connections_per_address=64, while fresh connections from it log on.
// Memory is read during each attack and for 10 s after the last.
void BodiesAtTheCap(const std::string& exe, std::chrono::seconds seconds) {
  const std::string head = "POST /root/LocalPeople HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\nx";
  const std::string piece(1024, 'x');
  auto page = [](const Server& s) {
    return [&s] {
      Client c("127.0.0.1", s.port());
      return c.Logon("REVeduro", kPassword).status == 200 &&
             c.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}";
    };
  };
  // Keeps `count` bodies open from `addresses` loopback addresses (the first
  // `first`, counting up) until `until`; returns the most memory seen.
  auto attack = [&](const Server& s, int count, int addresses, int first, bool slow, Clock::time_point until) {
    boost::asio::io_context ioc;
    struct Body {
      std::unique_ptr<tcp::socket> socket;
      Clock::time_point since;
      uint64_t sent = 0;
    };
    std::vector<Body> bodies(static_cast<size_t>(count));
    uint64_t opened = 0, sent = 0;
    double most = 0, held_seconds = 0;
    // The rate of those the server kept for a second or more.
    auto end_of = [&](Body& b) {
      const double held = std::chrono::duration<double>(Clock::now() - b.since).count();
      if (held >= 1) held_seconds += held, sent += b.sent;
      b = Body{};
    };
    while (Clock::now() < until) {
      for (size_t i = 0; i < bodies.size(); ++i) {
        Body& b = bodies[i];
        if (b.socket && ClosedByServer(*b.socket)) end_of(b);
        boost::system::error_code ec;
        if (!b.socket) {
          const std::string from = "127.0.0." + std::to_string(first + static_cast<int>(i) % addresses);
          try {
            b.socket = ConnectFrom(ioc, from.c_str(), s.port());
            b.socket->non_blocking(true);
            b.socket->write_some(boost::asio::buffer(head), ec);
            b.since = Clock::now();
            ++opened;
          } catch (const std::exception&) {
            b = Body{};
          }
        } else if (slow) {
          // 10 KiB a second from its start, whatever this loop's pace, and
          // 2 KiB ahead, so that it never falls behind the server's rate
          // between two rounds of this loop.
          const auto due =
              2048 + static_cast<uint64_t>(10240 * std::chrono::duration<double>(Clock::now() - b.since).count());
          while (b.sent < due && !ec) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), due - b.sent));
            b.sent += b.socket->write_some(boost::asio::buffer(piece.data(), n), ec);
          }
        }
      }
      most = std::max(most, WatchRss(s, Clock::now() + 100ms));
    }
    for (Body& b : bodies)
      if (b.socket) end_of(b);
    std::printf("  %d %s bodies from %d addresses: %llu connections opened; those kept a second or more sent %.1f KiB/s\n",
                count, slow ? "slow" : "stalled", addresses, static_cast<unsigned long long>(opened),
                held_seconds > 0 ? static_cast<double>(sent) / 1024.0 / held_seconds : 0.0);
    return most;
  };
  std::printf("\nBodies at the connection cap\n");
  {
    Server s(exe, "max_connections=512\n");
    struct Phase {
      int addresses;
      bool slow;
    };
    const Phase phases[] = {{200, false}, {200, true}, {4, false}, {4, true}};
    double most = 0;
    for (const Phase& p : phases) {
      Client session("127.0.0.1", s.port());
      Check(session.Logon("REVeduro", kPassword).status == 200, "bodies at the cap: the kept-alive session logs on");
      HonestLoop fresh(page(s), 100ms);
      HonestLoop kept([&] { return session.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}"; },
                      200ms);
      most = attack(s, 600, p.addresses, 2, p.slow, Clock::now() + seconds);
      const std::string what = std::to_string(p.addresses) + " addresses x " + std::to_string(600 / p.addresses) +
                               (p.slow ? " bodies at 10 KiB/s" : " stalled bodies") + ", cap 512";
      const auto fresh_tally = fresh.Finish(), kept_tally = kept.Finish();
      CheckFair(what, "fresh connections from another", fresh_tally, most, s);
      CheckFair(what, "a kept-alive session", kept_tally, most, s);
    }
    const double after = WatchRss(s, Clock::now() + 10s);
    std::printf("  resident memory 10 s after: at most %.1f MB\n", after);
    Check(after < 128, "bodies at the cap: resident memory under 128 MB 10 s after");
  }
  {
    Server s(exe, "max_connections_per_address=64\n");
    HonestLoop fresh(page(s), 100ms);
    const double most = attack(s, 80, 1, 1, false, Clock::now() + seconds);
    CheckFair("80 stalled bodies from the honest address, 64 per address", "fresh connections from it", fresh.Finish(),
              most, s);
    const double after = WatchRss(s, Clock::now() + 10s);
    std::printf("  resident memory 10 s after: at most %.1f MB\n", after);
    Check(after < 128, "stalled bodies from the honest address: resident memory under 128 MB 10 s after");
  }
}

// Readers of a large ListPeople who never read, holding the connection cap
// (300) from another address, reopened when closed; an honest client opens
// new HTTP and HTTPS connections.
void SlowReadersAtTheCap(const std::string& exe, const std::string& fill_exe, std::chrono::seconds seconds) {
  Server s(exe, "max_connections=300\n[tls]\nport={tls_port}\ncertificate=cert.pem\nkey=key.pem\n", UseTestPair);
  const uint16_t tls_port = s.tls_port();
  const std::string fill = "'" + fill_exe + "' --fill '" + (s.home() / "varnholtsample.db3").string() +
                           "' 150000 > /dev/null";
  if (std::system(fill.c_str()) != 0) throw std::runtime_error("filling the database failed");
  Client signer("127.0.0.1", s.port());
  signer.Logon("REVeduro", kPassword);
  const size_t answer_bytes = signer.Call("GET", "root/Calculator.ListPeople").body.size();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> readers(300);
  bool tls = false;
  HonestLoop honest(
      [&] {
        tls = !tls;
        Client c = tls ? Client(vh::client::ServerAddress{"127.0.0.1", tls_port, "/", true},
                                vh::client::TlsOptions{(TestCa() / "ca.pem").string()})
                       : Client("127.0.0.1", s.port());
        return c.Logon("REVeduro", kPassword).status == 200 &&
               c.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}";
      },
      100ms);
  const auto end = Clock::now() + seconds;
  double most = 0;
  while (Clock::now() < end) {
    for (auto& r : readers) {
      if (r && !ClosedByServer(*r)) continue;
      try {
        r = std::make_unique<tcp::socket>(ioc);
        r->open(tcp::v4());
        r->set_option(boost::asio::socket_base::receive_buffer_size(4096));
        r->bind({boost::asio::ip::make_address("127.0.0.2"), 0});
        r->connect({boost::asio::ip::make_address("127.0.0.1"), s.port()});
        boost::asio::write(*r, boost::asio::buffer("GET " + signer.Sign("root/Calculator.ListPeople") +
                                                   " HTTP/1.1\r\nHost: x\r\n\r\n"));
      } catch (const std::exception&) {
        r.reset();
      }
    }
    most = std::max(most, WatchRss(s, Clock::now() + 500ms));
  }
  CheckFair("300 readers of a " + std::to_string(answer_bytes / 1000000) + " MB ListPeople who never read, at the cap",
            "new HTTP and HTTPS connections", honest.Finish(), most, s);
}

// Checks a ListPeople answer as it arrives, against the table that
// varnholt_raw_sqlite --fill makes (row i has ID i+1 and userid "fill<i>"),
// without holding it: the expected text is made a row at a time as far as
// the answer has come.
class FilledAnswerCheck {
 public:
  explicit FilledAnswerCheck(long rows) : rows_(rows) { want_ = "{\"result\":[\"{\\\"rows\\\":["; }
  void Add(std::string_view got) {
    while (ok_ && !got.empty()) {
      while (want_.size() - at_ < got.size() && next_ <= rows_) More();
      const size_t n = std::min(got.size(), want_.size() - at_);
      if (n == 0 || got.substr(0, n) != std::string_view(want_).substr(at_, n)) ok_ = false;
      at_ += n;
      got.remove_prefix(n);
      if (at_ > (1 << 20)) want_.erase(0, at_), at_ = 0;
    }
  }
  bool Whole() {
    while (next_ <= rows_) More();
    return ok_ && at_ == want_.size();
  }

 private:
  void More() {
    if (next_ == rows_) {
      want_ += "]}\"]}";
    } else {
      if (next_) want_ += ',';
      const std::string i = std::to_string(next_);
      want_ += "{\\\"ID\\\":" + std::to_string(next_ + 1) + ",\\\"userid\\\":\\\"fill" + i +
               "\\\",\\\"name\\\":\\\"Person Number " + i +
               "\\\",\\\"country\\\":\\\"Country\\\",\\\"address\\\":\\\"1 Some Street, Some Town\\\"}";
    }
    ++next_;
  }
  long rows_, next_ = 0;
  std::string want_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Reads a whole ListPeople answer from 127.0.0.1 as a page would, un-chunks
// and un-gzips it as it comes and checks it against the filled table.
// Returns "" when it was whole and right, else what was wrong.
std::string ReadWholeAnswer(uint16_t port, const std::string& target, bool gzip, long rows,
                            std::chrono::seconds limit) {
  boost::asio::io_context ioc;
  auto sock = ConnectFrom(ioc, "127.0.0.1", port);
  boost::asio::write(*sock, boost::asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                                (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n"));
  FilledAnswerCheck check(rows);
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string in, head, plain(1 << 16, '\0');
  bool in_body = false, ended = false;
  size_t chunk_left = 0;   // bytes of the current chunk still to come
  bool chunk_end = false;  // its CRLF is still to come
  std::string problem;
  auto body_bytes = [&](std::string_view data) {
    if (!gzip) return check.Add(data);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    while (zs.avail_in > 0) {
      zs.next_out = reinterpret_cast<Bytef*>(plain.data());
      zs.avail_out = static_cast<uInt>(plain.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      check.Add(std::string_view(plain.data(), plain.size() - zs.avail_out));
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) return void(problem = "bad gzip");
    }
  };
  const auto give_up = Clock::now() + limit;
  char buf[1 << 16];
  while (!ended && problem.empty() && Clock::now() < give_up) {
    boost::system::error_code ec;
    const size_t n = sock->read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
    if (!in_body) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      in_body = true;
      if (!head.starts_with("HTTP/1.1 200 ")) return "answered " + head.substr(0, head.find('\r'));
      if (head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) return "not chunked";
      if (gzip != (head.find("Content-Encoding: gzip\r\n") != std::string::npos)) return "gzip not as asked";
    }
    for (;;) {  // the chunks that have come
      if (chunk_left > 0) {
        const size_t take = std::min(chunk_left, in.size());
        body_bytes(std::string_view(in).substr(0, take));
        in.erase(0, take);
        chunk_left -= take;
        if (chunk_left > 0) break;
        chunk_end = true;
      }
      if (chunk_end) {  // the CRLF after a chunk's data
        if (in.size() < 2) break;
        if (in.compare(0, 2, "\r\n") != 0) return "a chunk without its CRLF";
        in.erase(0, 2);
        chunk_end = false;
      }
      const size_t eol = in.find("\r\n");
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
      in.erase(0, eol + 2);
      if (size == 0) {
        ended = true;
        break;
      }
      chunk_left = size;
    }
  }
  inflateEnd(&zs);
  if (!problem.empty()) return problem;
  if (!ended) return "the answer ended before its last chunk";
  if (!check.Whole()) return "the answer differs from the table";
  return "";
}

// A people table far above people_ready_max (1 GB with --long), filled into
// the server's file, and 20 readers of ListPeople from another address who
// never read, reopened when closed. An honest page logs on and calls help
// meanwhile, and honest readers read the whole answer, plain and gzipped.
void LargeTableReaders(const std::string& exe, const std::string& fill_exe) {
  Server s(exe, "");
  const std::string db = (s.home() / "varnholtsample.db3").string();
  auto fill = [&](long rows) {
    const std::string command = "'" + fill_exe + "' --fill '" + db + "' " + std::to_string(rows) + " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("filling the database failed");
  };
  const auto fill_start = Clock::now();
  long rows = 300000;
  fill(rows);
  if (g_long) {  // as many rows as make the file 1 GB
    rows = static_cast<long>(static_cast<double>(rows) * (1 << 30) / static_cast<double>(std::filesystem::file_size(db)));
    fill(rows);
  }
  const double fill_s = Ms(Clock::now() - fill_start) / 1000;
  const double file_mb = static_cast<double>(std::filesystem::file_size(db)) / (1 << 20);
  Client signer("127.0.0.1", s.port());
  signer.Logon("REVeduro", kPassword);
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> readers(20);
  auto reopen = [&] {
    for (auto& r : readers) {
      if (r && !ClosedByServer(*r)) continue;
      try {
        r = ConnectFrom(ioc, "127.0.0.2", s.port());
        r->set_option(boost::asio::socket_base::receive_buffer_size(4096));
        boost::asio::write(*r, boost::asio::buffer("GET " + signer.Sign("root/Calculator.ListPeople") +
                                                   " HTTP/1.1\r\nHost: x\r\n\r\n"));
      } catch (const std::exception&) {
        r.reset();
      }
    }
  };
  reopen();
  HonestLoop honest(
      [&] {
        Client c("127.0.0.1", s.port());
        return c.Logon("REVeduro", kPassword).status == 200 &&
               c.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}";
      },
      100ms);
  // Four honest readers at once (what one address may have), two of them
  // gzipped: what each stream holds shows four times over.
  std::atomic<int> reading{4};
  std::string problems[4];
  double seconds[4] = {};
  std::vector<std::thread> honest_readers;
  for (int i = 0; i < 4; ++i)
    honest_readers.emplace_back([&, i, target = signer.Sign("root/Calculator.ListPeople")] {
      const auto start = Clock::now();
      problems[i] = ReadWholeAnswer(s.port(), target, i % 2 == 1, rows, g_long ? 300s : 60s);
      seconds[i] = Ms(Clock::now() - start) / 1000;
      --reading;
    });
  const auto least = Clock::now() + 10s;
  double most = 0;
  while (reading > 0 || Clock::now() < least) {
    reopen();
    most = std::max(most, WatchRss(s, Clock::now() + 500ms));
  }
  for (auto& t : honest_readers) t.join();
  const double plain_s = std::max(seconds[0], seconds[2]), gzip_s = std::max(seconds[1], seconds[3]);
  readers.clear();
  most = std::max(most, WatchRss(s, Clock::now() + 2s));
  std::printf("\nA %.0f MB people table (%ld rows, filled in %.1f s), 20 ListPeople readers who never read:\n"
              "  4 honest readers at once read the whole answer in %.1f s plain, %.1f s gzipped; RSS at most %.1f MB\n",
              file_mb, rows, fill_s, plain_s, gzip_s, most);
  for (int i = 0; i < 4; ++i)
    Check(problems[i].empty(), std::string("large table: the ") + (i % 2 ? "gzipped" : "plain") +
                                   " answer is whole and right (" + problems[i] + ")");
  CheckFair("a " + std::to_string(std::lround(file_mb)) + " MB people table, 20 ListPeople readers who never read",
            "fresh logons and help", honest.Finish(), most, s);
}

// Idle connections to the page listener from four addresses (its cap, 256),
// reopened when closed; an honest client loads the page.
void IdlePageConnections(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "[web]\nport={web_port}\nroot=" VARNHOLT_SOURCE_DIR "/web\n");
  const uint16_t web_port = s.web_port();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle(256);
  HonestLoop honest(
      [&] {
        return Client("127.0.0.1", web_port).Request("GET", "/index.html").status == 200;
      },
      100ms);
  const auto end = Clock::now() + seconds;
  double most = 0;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  while (Clock::now() < end) {
    for (size_t i = 0; i < idle.size(); ++i) {
      auto& c = idle[i];
      if (c && !ClosedByServer(*c)) continue;
      try {
        c = ConnectFrom(ioc, from[i % 4], web_port);
      } catch (const std::exception&) {
        c.reset();
      }
    }
    most = std::max(most, WatchRss(s, Clock::now() + 200ms));
  }
  CheckFair("256 idle connections to the page listener, reopened", "page loads", honest.Finish(), most, s);
}

// A flood of logons of the public account, from the honest users' own
// address and from 64 others (IPv6 /64s among them, through the trusted
// proxy). One honest session makes a call every 5 s; another made one call
// before the flood and is idle throughout.
void LogonFloodSessions(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "trusted_proxy=127.0.0.1\n");
  const vh::client::HeaderList home = {{"X-Forwarded-For", "10.1.0.1"}};
  Client active("127.0.0.1", s.port()), idle("127.0.0.1", s.port());
  active.Logon("REVeduro", kPassword, home);
  idle.Logon("REVeduro", kPassword, home);
  Check(idle.Call("GET", "root/Calculator.help", {}, home).status == 200, "logon flood: the idle session's one call");
  HonestLoop honest([&] { return active.Call("GET", "root/Calculator.help", {}, home).status == 200; }, 5s);
  std::atomic<bool> stop{false};
  std::atomic<double> most{0};
  std::thread watch([&] { most = WatchRss(s, Clock::now() + seconds); });
  const uint64_t n = Hammer(4, seconds, [&](int t, uint64_t i) {
    thread_local Client c("127.0.0.1", s.port());
    const uint64_t k = i * 4 + static_cast<uint64_t>(t);
    const int from = static_cast<int>(k % 65);
    const std::string address = from == 0   ? "10.1.0.1"
                                : from % 2 ? "10.7.0." + std::to_string(from)
                                           : "2001:db8:" + std::to_string(from) + "::" + std::to_string(k % 1000 + 1);
    try {
      c.Logon("REVeduro", kPassword, {{"X-Forwarded-For", address}});
    } catch (const std::exception&) {
      c = Client("127.0.0.1", s.port());
    }
    return true;
  });
  watch.join();
  const auto tally = honest.Finish();
  const bool idle_lives = idle.Call("GET", "root/Calculator.help", {}, home).status == 200;
  std::printf("\nLogon flood: %llu logons in %d s (%.0f a second); the idle session %s\n",
              static_cast<unsigned long long>(n), static_cast<int>(seconds.count()),
              static_cast<double>(n) / static_cast<double>(seconds.count()), idle_lives ? "lives" : "WAS CLOSED");
  Check(idle_lives, "logon flood: the session idle throughout lives");
  CheckFair("logon flood from the honest address and 64 others", "a session calling every 5 s", tally, most, s);
}

// Guessing behind one address (through the trusted proxy). The owner of
// `User` logs on from 10.9.0.1 with her page's device token while wrong
// passwords for `User` come from that address as fast as four clients can
// send them. Then wrong logons of the public account, 1,001 from each of a
// lab's addresses and on throughout, while the lab's staff make the first
// logon of their accounts from those addresses.
void GuessingBehindOneAddress(const std::string& exe, std::chrono::seconds seconds) {
  {
    Server s(exe, "trusted_proxy=127.0.0.1\n");
    const vh::client::HeaderList home = {{"X-Forwarded-For", "10.9.0.1"}};
    Client owner("127.0.0.1", s.port());
    owner.device_token = "";
    Check(owner.Logon("User", kPassword, home).status == 200 && !owner.device_token->empty(),
          "guessing: the owner's page gets its device token");
    auto guess = [&](Client& c) {
      try {
        return c.Logon("User", "guess", home).status;
      } catch (const std::exception&) {
        c = Client("127.0.0.1", s.port());
        return 0;
      }
    };
    // The owner logs on at once after 10 guesses, and after 1,000 more.
    std::string at_once;
    for (int round : {10, 1000}) {
      Client g("127.0.0.1", s.port());
      for (int i = 0; i < round; ++i) guess(g);
      const auto start = Clock::now();
      const bool ok = owner.Logon("User", kPassword, home).status == 200;
      Check(ok, "guessing: the owner's page logs on after " + std::to_string(round) + " more guesses");
      char line[96];
      std::snprintf(line, sizeof line, "%s%s after %d guesses %.1f ms", at_once.empty() ? "" : ", ",
                    ok ? "logged on" : "REFUSED", round, Ms(Clock::now() - start));
      at_once += line;
    }
    Check(Client("127.0.0.1", s.port()).Logon("User", kPassword, home).status == 429,
          "guessing: a logon without the token is refused (the attack does bite)");
    HonestLoop honest([&] {
      Client c("127.0.0.1", s.port());
      c.device_token = owner.device_token;
      return c.Logon("User", kPassword, home).status == 200 &&
             c.Call("GET", "root/Calculator.help", {}, home).status == 200;
    }, 200ms);
    std::atomic<double> most{0};
    std::thread watch([&] { most = WatchRss(s, Clock::now() + seconds); });
    const uint64_t n = Hammer(4, seconds, [&](int, uint64_t) {
      thread_local Client c("127.0.0.1", s.port());
      guess(c);
      return true;
    });
    watch.join();
    std::printf("\nGuessing at User from its owner's address: the owner's page %s; then %llu guesses in %d s\n",
                at_once.c_str(), static_cast<unsigned long long>(n), static_cast<int>(seconds.count()));
    CheckFair("10, 1,000, then more guesses at User from its owner's address",
              "the owner's page (its device token)", honest.Finish(), most, s);
  }
  {
    Server s(exe, "trusted_proxy=127.0.0.1\n");
    // Each honest logon is the first of its account from its address: three
    // accounts, so a lab address for every three honest calls.
    const int every_ms = 500;
    const int labs = static_cast<int>(seconds.count() * 1000 / every_ms / 3 + 2);
    auto lab = [](int i) { return "10.9." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); };
    auto wrong = [&](Client& c, int at) {
      try {
        c.Logon("REVeduro", "wrong", {{"X-Forwarded-For", lab(at)}});
      } catch (const std::exception&) {
        c = Client("127.0.0.1", s.port());
      }
    };
    const auto start = Clock::now();
    Hammer(4, 120s, [&](int t, uint64_t i) {
      thread_local Client c("127.0.0.1", s.port());
      const uint64_t k = i * 4 + static_cast<uint64_t>(t);
      if (k >= static_cast<uint64_t>(labs) * 1001) return false;
      wrong(c, static_cast<int>(k / 1001));
      return true;
    });
    std::printf("\n1,001 wrong logons of the public account from each of %d lab addresses: %.1f s, ", labs,
                Ms(Clock::now() - start) / 1000);
    const char* staff[] = {"Admin", "Supervisor", "User"};
    int next = 0;
    HonestLoop honest([&] {
      const int k = next++;
      Client c("127.0.0.1", s.port());
      const vh::client::HeaderList from = {{"X-Forwarded-For", lab(k / 3 % labs)}};
      // Only User's group may call services; the others' logon is the call.
      return c.Logon(staff[k % 3], kPassword, from).status == 200 &&
             (k % 3 != 2 || c.Call("GET", "root/Calculator.help", {}, from).status == 200);
    }, std::chrono::milliseconds(every_ms));
    std::atomic<double> most{0};
    std::thread watch([&] { most = WatchRss(s, Clock::now() + seconds); });
    const uint64_t n = Hammer(4, seconds, [&](int, uint64_t i) {
      thread_local Client c("127.0.0.1", s.port());
      wrong(c, static_cast<int>(i % static_cast<uint64_t>(labs)));
      return true;
    });
    watch.join();
    std::printf("then %llu more in %d s\n", static_cast<unsigned long long>(n), static_cast<int>(seconds.count()));
    CheckFair("1,001, then more wrong public logons from each lab address",
              "another account's first logon there", honest.Finish(), most, s);
  }
}

// The used sessions' cap for the session rows: small enough to fill within
// a second of the short run; --long uses the default (100,000).
std::string SessionCap() { return g_long ? "" : "max_sessions=5000\n"; }

// Logon and one call per session at full speed from the honest users' own
// address (127.0.0.1, as the honest clients), which soon holds every used
// session. A session that calls every 5 s, and one idle since its one call
// before the attack, both live through it and the 10 s after.
void SameAddressSessions(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, SessionCap());
  Client active("127.0.0.1", s.port()), idle("127.0.0.1", s.port());
  active.Logon("REVeduro", kPassword);
  idle.Logon("REVeduro", kPassword);
  Check(idle.Call("GET", "root/Calculator.help").status == 200, "same-address sessions: the idle session's one call");
  HonestLoop honest([&] { return active.Call("GET", "root/Calculator.help").status == 200; }, 5s);
  std::atomic<double> most{0};
  std::thread watch([&] { most = WatchRss(s, Clock::now() + seconds + 10s); });
  std::atomic<uint64_t> refused{0};
  const uint64_t n = Hammer(4, seconds, [&](int, uint64_t) {
    thread_local Client c("127.0.0.1", s.port());
    try {
      if (c.Logon("REVeduro", kPassword).status != 200 || c.Call("GET", "root/Calculator.help").status != 200) ++refused;
    } catch (const std::exception&) {
      c = Client("127.0.0.1", s.port());
    }
    return true;
  });
  watch.join();
  const auto tally = honest.Finish();
  const bool idle_lives = idle.Call("GET", "root/Calculator.help").status == 200;
  std::printf("\nSame-address sessions: %llu logons and calls in %d s (%.0f a second), %llu not answered 200; "
              "the idle session %s\n",
              static_cast<unsigned long long>(n), static_cast<int>(seconds.count()),
              static_cast<double>(n) / static_cast<double>(seconds.count()),
              static_cast<unsigned long long>(refused.load()), idle_lives ? "lives" : "WAS CLOSED");
  Check(idle_lives, "same-address sessions: the session idle since its one call lives");
  CheckFair("logon + one call per session from the honest users' own address", "a session calling every 5 s",
            tally, most, s);
}

// The used sessions filled (from 60 addresses through the trusted proxy,
// each session making one call), then logons at 100 a second from those
// addresses: a page that logs on and makes its first call 2 s later (a new
// page every 250 ms) is answered, during and 10 s after.
void FullTableNewPage(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, SessionCap() + "trusted_proxy=127.0.0.1\n");
  const uint64_t cap = g_long ? 100000 : 5000;
  auto from = [](uint64_t k) { return vh::client::HeaderList{{"X-Forwarded-For", "10.3.0." + std::to_string(k % 60 + 1)}}; };
  const auto fill_started = Clock::now();
  std::atomic<uint64_t> filled{0};
  Hammer(4, 120s, [&](int, uint64_t) {
    thread_local Client c("127.0.0.1", s.port());
    const uint64_t k = filled++;
    if (k >= cap) return false;
    try {
      c.Logon("REVeduro", kPassword, from(k));
      c.Call("GET", "root/Calculator.help", {}, from(k));
    } catch (const std::exception&) {
      c = Client("127.0.0.1", s.port());
    }
    return true;
  });
  std::printf("\nFull table: %llu used sessions from 60 addresses in %.1f s\n", static_cast<unsigned long long>(cap),
              Ms(Clock::now() - fill_started) / 1000);
  struct Page {
    Client client;
    Clock::time_point logged_on;
  };
  std::deque<Page> waiting;
  HonestLoop honest(
      [&] {
        Client c("127.0.0.1", s.port());
        bool ok = c.Logon("REVeduro", kPassword).status == 200;
        if (ok) waiting.push_back({std::move(c), Clock::now()});
        if (!waiting.empty() && Clock::now() - waiting.front().logged_on >= 2s) {
          ok = waiting.front().client.Call("GET", "root/Calculator.help").status == 200 && ok;
          waiting.pop_front();
        }
        return ok;
      },
      250ms);
  std::atomic<double> most{0};
  std::thread watch([&] { most = WatchRss(s, Clock::now() + seconds + 10s); });
  const auto end = Clock::now() + seconds;
  Client flooder("127.0.0.1", s.port());
  for (uint64_t k = 0; Clock::now() < end; ++k) {
    try {
      flooder.Logon("REVeduro", kPassword, from(k));
    } catch (const std::exception&) {
      flooder = Client("127.0.0.1", s.port());
    }
    std::this_thread::sleep_for(10ms);
  }
  watch.join();
  CheckFair("the used sessions full, then logons at 100 a second", "a page calling 2 s after its logon",
            honest.Finish(), most, s);
}

// The admin listener while backups of a large database are made one after
// another and the LDAP server takes connections and never answers (StartTLS,
// time-out 30 s): how long /live and /ready take.
void AdminUnderLoad(const std::string& exe, const std::string& fill_exe) {
  boost::asio::io_context hole_ioc;
  tcp::acceptor hole(hole_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      tcp::socket sock(hole_ioc);
      boost::system::error_code ec;
      hole.accept(sock, ec);
      if (!ec) held.push_back(std::move(sock));
    }
  });
  {
    Server s(exe, "admin_port={admin_port}\n[ldap]\nuri=ldap://127.0.0.1:" +
                      std::to_string(hole.local_endpoint().port()) + "\nstarttls=true\ntimeout=30\n");
    const uint16_t admin_port = s.admin_port();
    const std::string fill = "'" + fill_exe + "' --fill '" + (s.home() / "varnholtsample.db3").string() +
                             "' 3000000 > /dev/null";
    if (std::system(fill.c_str()) != 0) throw std::runtime_error("filling the database failed");
    const double db_mb = static_cast<double>(std::filesystem::file_size(s.home() / "varnholtsample.db3")) / 1e6;
    std::atomic<int> backups{0};
    std::thread backup([&] {
      while (!stop) {
        try {
          backups += Client("127.0.0.1", admin_port).Request("POST", "/backup").status == 200;
        } catch (const std::exception&) {
        }
      }
    });
    auto asks = [&](const char* path) {
      return [path, admin_port] { return Client("127.0.0.1", admin_port).Request("GET", path).status == 200; };
    };
    HonestLoop ready_loop(asks("/ready"), 200ms), live_loop(asks("/live"), 20ms);
    std::this_thread::sleep_for(10s);
    const auto live = live_loop.Finish(), ready = ready_loop.Finish();
    stop = true;
    backup.join();
    const size_t wrong = live.calls - live.ok + ready.calls - ready.ok;
    std::printf("\nAdmin listener, 10 s of backups of a %.0f MB database and an LDAP server that never answers\n"
                "  %d backups; /live %zu asked, p99 %.1f ms; /ready %zu asked, slowest %.1f ms; wrong %zu\n",
                db_mb, backups.load(), live.calls, live.p99, ready.calls, ready.most, wrong);
    const double live_bound = g_latency_targets ? 50 : 1000, ready_bound = g_latency_targets ? 1000 : 2000;
    Check(wrong == 0, "admin: every /live and /ready answered 200");
    Check(live.p99 < live_bound, "admin: /live p99 under " + std::to_string(int(live_bound)) + " ms");
    Check(ready.most < ready_bound, "admin: every /ready under " + std::to_string(int(ready_bound)) + " ms");
    // The LDAP server goes away, so the check in progress ends and the
    // server stops at once.
    boost::system::error_code ec;
    tcp::socket wake(hole_ioc);
    wake.connect(hole.local_endpoint(), ec);
    holder.join();
    held.clear();
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 32 clients saving 4 MiB people with new user ids, and readers that save a
// small row (2 KB), ask for ListPeople and never read, all from one address; an honest
// page from another address saves small rows and logs on meanwhile.
void LargeSaves(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "trusted_proxy=127.0.0.1\n");
  const vh::client::HeaderList attacker = {{"X-Forwarded-For", "10.66.0.1"}};
  const vh::client::HeaderList honest = {{"X-Forwarded-For", "10.77.0.1"}};
  std::atomic<bool> stop{false};
  std::atomic<double> rss_most{0};
  std::vector<std::thread> pool;
  std::atomic<uint64_t> attacks{0};
  const std::string big = std::string(4 * 1024 * 1024, 'b');
  for (int t = 0; t < 32; ++t)
    pool.emplace_back([&, t] {
      Client c("127.0.0.1", s.port());
      c.Logon("REVeduro", kPassword, attacker);
      for (uint64_t i = 0; !stop; ++i) {
        try {
          c.Call("POST", "root/Calculator.SavePerson",
                 "[\"big" + std::to_string(t) + "-" + std::to_string(i) + "\",\"n\",\"c\",\"" + big + "\"]",
                 attacker);
        } catch (const std::exception&) {
          c = Client("127.0.0.1", s.port());
          c.Logon("REVeduro", kPassword, attacker);
        }
        ++attacks;
        // 20 tries a second each, 640 in all: the attackers share the
        // server's two cores, and unpaced they measure the machine, not the
        // server. (Before the call body limit, 32 such clients made about 5
        // saves a second between them.)
        std::this_thread::sleep_for(50ms);
      }
    });
  pool.emplace_back([&] {  // the readers who never read
    Client c("127.0.0.1", s.port());
    c.Logon("REVeduro", kPassword, attacker);
    boost::asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> readers;
    for (uint64_t i = 0; !stop; ++i) {
      try {
        c.Call("POST", "root/Calculator.SavePerson",
               "[\"r" + std::to_string(i) + "\",\"n\",\"c\",\"" + std::string(2000, 'r') + "\"]", attacker);
        auto& r = *readers.emplace_back(std::make_unique<tcp::socket>(ioc));
        r.open(tcp::v4());
        r.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        r.connect({boost::asio::ip::make_address("127.0.0.1"), s.port()});
        boost::asio::write(r, boost::asio::buffer("GET " + c.Sign("root/Calculator.ListPeople") +
                                                  " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.66.0.1\r\n\r\n"));
        if (readers.size() > 200) readers.erase(readers.begin());
        ++attacks;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<double> saves, logons;
  int wrong = 0;
  std::thread page([&] {
    Client c("127.0.0.1", s.port());
    c.Logon("REVeduro", kPassword, honest);
    for (uint64_t i = 0; !stop; ++i) {
      auto start = Clock::now();
      try {
        const bool ok = c.Call("POST", "root/Calculator.SavePerson",
                               "[\"honest" + std::to_string(i % 50) + "\",\"n\",\"c\",\"a\"]", honest)
                            .body == "{\"result\":[\"\"]}";
        saves.push_back(Ms(Clock::now() - start));
        wrong += !ok;
        start = Clock::now();
        Client fresh("127.0.0.1", s.port());
        wrong += fresh.Logon("REVeduro", kPassword, honest).status != 200;
        logons.push_back(Ms(Clock::now() - start));
      } catch (const std::exception&) {
        ++wrong;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto end = Clock::now() + seconds;
  while (Clock::now() < end) {
    rss_most = std::max(rss_most.load(), s.RssMb());
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  page.join();
  for (auto& th : pool) th.join();
  const double save_p99 = Percentile(saves, 0.99), logon_p99 = Percentile(logons, 0.99);
  std::printf("\n32 x 4 MiB saves and ListPeople readers who never read, %d s, from one address\n",
              static_cast<int>(seconds.count()));
  std::printf("  attack requests %llu; honest page: %zu saves p99 %.1f ms, %zu logons p99 %.1f ms, "
              "wrong %d; resident memory at most %.1f MB\n",
              static_cast<unsigned long long>(attacks.load()), saves.size(), save_p99, logons.size(),
              logon_p99, wrong, rss_most.load());
  Check(wrong == 0, "large saves: every honest answer right");
  // The latency targets hold on a machine that runs nothing else; beside
  // other tests (CTest) only a bound that no timing can break is checked.
  const double save_bound = g_latency_targets ? 100 : 1000, logon_bound = g_latency_targets ? 50 : 1000;
  Check(save_p99 >= 0 && save_p99 < save_bound,
        "large saves: honest small saves p99 under " + std::to_string(int(save_bound)) + " ms");
  Check(logon_p99 >= 0 && logon_p99 < logon_bound,
        "large saves: honest logons p99 under " + std::to_string(int(logon_bound)) + " ms");
  Check(rss_most < 256, "large saves: resident memory under 256 MB");
  Check(s.Alive(), "large saves: the server is still running");
}

// Every kind of refusal an unsigned client can cause, for `seconds`: what
// the log grows by, and what an hour of it would take of the log's 128 MB.
void UnsignedFloodLog(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "");
  const uint64_t before = s.LogBytes();
  const std::string long_name(12000, 'n');
  const uint64_t n = Hammer(4, seconds, [&](int t, uint64_t i) {
    thread_local Client c("127.0.0.1", s.port());
    try {
      switch ((i + static_cast<uint64_t>(t)) % 4) {
        case 0:
          c.Request("POST", "/root/auth", "UserName=" + long_name + "&Password=" + std::string(64, '0') +
                                              "&ClientNonce=" + std::string(64, 'c'));
          break;
        case 1: c.Logon("Admin", "wrong"); break;
        case 2: c.Request("GET", "/root/Calculator.help?session_signature=" + std::string(24, '0')); break;
        default: c.Logon("REVeduro", kPassword); break;
      }
    } catch (const std::exception&) {
      c = Client("127.0.0.1", s.port());
    }
    return true;
  });
  const double grown_kb = static_cast<double>(s.LogBytes() - before) / 1024.0;
  const double hour_mb = grown_kb / 1024.0 * 3600.0 / static_cast<double>(seconds.count());
  std::printf("\nUnsigned flood, %d s: %llu requests, the log grew %.1f KB (%.1f MB an hour; it keeps 128 MB)\n",
              static_cast<int>(seconds.count()), static_cast<unsigned long long>(n), grown_kb, hour_mb);
  Check(hour_mb < 16, "unsigned flood: an hour of it takes less than an eighth of the log");
}

// Signed calls of the public account at full speed, of every kind one can
// make (calls, saves past the write rate, a method's error, unknown methods,
// lists, logouts and new logons), with an event log of one 256 KB file and
// an access log of 4 files of 1 MB: the event log's first line is still there
// (nothing the calls write is an event that is not throttled), an hour of it
// would take less than an eighth of the event log's default 128 MB, and the
// access log holds what it is set to, whatever it was given.
void SignedCallsLog(const std::string& exe, std::chrono::seconds seconds) {
  Server s(exe, "log_max_size=256K\nlog_max_files=1\naccess_log_max_size=1M\naccess_log_max_files=4\n");
  auto files = [&](const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(s.home())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix) && n.size() == prefix.size() + 19 && n.ends_with(".log")) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  auto first_line = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const auto events = files("varnholtsample ");
  if (events.size() != 1) throw std::runtime_error("signed calls: no single event log at the start");
  const std::string first = first_line(events[0]);
  const uint64_t events_before = std::filesystem::file_size(events[0]);
  double rss_most = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      rss_most = std::max(rss_most, s.RssMb());
      std::this_thread::sleep_for(100ms);
    }
  });
  const uint64_t n = Hammer(4, seconds, [&](int t, uint64_t i) {
    thread_local std::unique_ptr<Client> c;
    try {
      if (!c) {
        c = std::make_unique<Client>("127.0.0.1", s.port());
        c->Logon("REVeduro", kPassword);
      }
      switch ((i + static_cast<uint64_t>(t)) % 6) {
        case 0: c->Call("GET", "root/Calculator.help?padding=" + std::string(40, 'p')); break;
        case 1: c->Call("POST", "root/Calculator.SavePerson", R"(["f","n","c","a"])"); break;
        case 2: c->Call("GET", "root/Calculator.SearchPeople?namestub=abc"); break;
        case 3: c->Call("GET", "root/Calculator.nothing"); break;
        case 4: c->Call("GET", "root/Calculator.ListPeople"); break;
        default:
          c->Logout();
          c->Logon("REVeduro", kPassword);
          break;
      }
    } catch (const std::exception&) {
      c.reset();
    }
    return true;
  });
  const double honest = HonestMs(s);
  done = true;
  watch.join();
  uint64_t held = 0, lines = 0;
  const auto access = files("varnholtsample-access ");
  for (const auto& f : access) {
    held += std::filesystem::file_size(f);
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) ++lines;
  }
  const auto events_after = files("varnholtsample ");
  const double event_kb =
      events_after.empty()
          ? 0.0
          : static_cast<double>(std::filesystem::file_size(events_after[0]) - events_before) / 1024.0;
  const double event_hour_mb = event_kb / 1024.0 * 3600.0 / static_cast<double>(seconds.count());
  const double written_mb = lines ? static_cast<double>(held) / static_cast<double>(lines) * static_cast<double>(n) / 1e6 : 0;
  std::printf("\nSigned calls, %d s from 4 clients: %llu calls; the access log took about %.1f MB (%.0f MB an hour) "
              "and holds %.2f MB in %zu files (1 MB x 4 set); the event log is %s, grew %.1f KB (%.1f MB an hour), "
              "first line %s; resident memory at most %.1f MB, honest round %.1f ms\n",
              static_cast<int>(seconds.count()), static_cast<unsigned long long>(n), written_mb,
              written_mb * 3600.0 / static_cast<double>(seconds.count()), static_cast<double>(held) / 1e6,
              access.size(), events_after == events ? "its first file" : "a new file", event_kb, event_hour_mb,
              !events_after.empty() && first_line(events_after[0]) == first ? "still there" : "gone", rss_most,
              honest);
  Check(events_after == events && first_line(events_after[0]) == first,
        "signed calls: the event log's first line is still there");
  Check(event_hour_mb < 16, "signed calls: an hour of them takes less than an eighth of the event log");
  Check(access.size() == 4, "signed calls: the access log keeps its 4 files");
  for (const auto& f : access)
    Check(std::filesystem::file_size(f) <= (1u << 20), "signed calls: an access file within 1 MB: " + f.string());
  Check(honest >= 0 && honest < 1000, "signed calls: an honest logon and help within a second");
  Check(rss_most < 128, "signed calls: resident memory under 128 MB");
  Check(s.Alive(), "signed calls: the server is still running");
}

void Soak(const std::string& exe, int seconds) {
  // 256 users, each at an address of their own (through the trusted proxy):
  // one address's write rate is a page's, not 256 pages'.
  Server s(exe, "trusted_proxy=127.0.0.1\n");
  std::string public_key;
  {
    Client c("127.0.0.1", s.port());
    const int logon = c.Logon("REVeduro", kPassword).status;
    const auto key = c.Call("GET", "root/NetAuth.GetPublicKey");
    if (key.status != 200 || key.body.size() != 79)
      throw std::runtime_error("soak: the public key (logon " + std::to_string(logon) + ") answered " +
                               std::to_string(key.status) + " " + key.body.substr(0, 200));
    public_key = key.body.substr(12, 64);
  }
  const std::string who =
      "{\"result\":[\"{\\\"rows\\\":[{\\\"ID\\\":0,\\\"userid\\\":\\\"failed JWT \\\",\\\"password\\\":\\\"\\\"}]}\"]}";
  std::atomic<uint64_t> requests{0}, wrong{0};
  std::atomic<bool> stop{false};
  std::mutex said_mu;
  std::vector<std::string> said;  // the first wrong answers
  double rss_at_10s = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; ++t) {
    pool.emplace_back([&, t] {
      std::vector<Client> clients;  // 16 threads x 16 kept-alive connections = 256
      std::vector<vh::client::HeaderList> from;
      for (int i = 0; i < 16; ++i) {
        from.push_back({{"X-Forwarded-For", "10.88." + std::to_string(t) + "." + std::to_string(i)}});
        clients.emplace_back("127.0.0.1", s.port());
        clients.back().Logon("REVeduro", kPassword, from.back());
      }
      for (uint64_t n = 0; !stop; ++n) {
        Client& c = clients[n % clients.size()];
        const vh::client::HeaderList& h = from[n % clients.size()];
        bool ok = false;
        std::string what;  // the answer that was wrong, for the report
        try {
          vh::client::HttpAnswer r;
          switch (n % 5) {
            case 0: r = c.Call("GET", "root/Calculator.help", {}, h); ok = r.body == "{\"result\":[\"hello\"]}"; break;
            case 1:
              r = c.Call("GET", "root/NetAuth.GetPublicKey", {}, h);
              ok = r.body == "{\"result\":[\"" + public_key + "\"]}";
              break;
            case 2: r = c.Call("GET", "root/NetAuth.WhoAmI", {}, h); ok = r.body == who; break;
            case 3: {
              // A bounded set of rows, reached in the first seconds: what grows after
              // that is the server's, not the table's.
              const std::string id = "s" + std::to_string(t) + "-" + std::to_string(n % 64);
              r = c.Call("POST", "root/Calculator.SavePerson", "[\"" + id + "\",\"N\",\"C\",\"A\"]", h);
              ok = r.body == "{\"result\":[\"\"]}";
              break;
            }
            default: r = c.Call("GET", "root/Calculator.ListPeople", {}, h); ok = r.status == 200; break;
          }
          if (!ok) what = "call " + std::to_string(n % 5) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 160);
        } catch (const std::exception& e) {
          what = "call " + std::to_string(n % 5) + ": " + e.what();
        }
        ++requests;
        if (!ok && ++wrong <= 5) {
          std::lock_guard lock(said_mu);
          said.push_back(what);
        }
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(10s);
  rss_at_10s = s.RssMb();
  while (Clock::now() - start < std::chrono::seconds(seconds)) std::this_thread::sleep_for(100ms);
  const double rss_end = s.RssMb();
  stop = true;
  for (auto& th : pool) th.join();
  std::printf("\nSoak: 256 kept-alive connections, mixed signed calls, %d s\n", seconds);
  std::printf("  requests %llu, wrong answers %llu, resident memory %.1f MB after 10 s, %.1f MB at the end\n",
              static_cast<unsigned long long>(requests.load()), static_cast<unsigned long long>(wrong.load()),
              rss_at_10s, rss_end);
  for (const auto& w : said) std::printf("  wrong: %s\n", w.c_str());
  Check(wrong == 0, "soak: every answer right");
  Check(rss_end <= rss_at_10s * 1.10, "soak: memory at the end within 10% of its value after 10 s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXECUTABLE [--soak-seconds N] [--only NAME] [--latency-targets] [--long]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also when CTest ends the run
  if (sodium_init() < 0) return 2;
  // The connection attacks hold thousands of sockets here and in the server.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string exe = argv[1];
  int soak = 60;
  std::string only;  // one attack by its name, for a quicker look
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--soak-seconds") soak = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--latency-targets") g_latency_targets = true;
    if (std::string(argv[i]) == "--long") g_long = true;
  }
  auto run = [&](const char* name) { return only.empty() || only == name; };
  try {
  if (run("idle")) {
    Server s(exe, "");
    std::printf("Idle: resident memory %.1f MB\n\n", s.RssMb());
  }
  if (run("bodies")) StalledBodies(exe);
  if (run("cap")) DescriptorsAtTheCap(exe);
  if (run("logons")) LogonFlood(exe, false);
  if (run("addresses")) LogonFlood(exe, true);
  if (run("sealed")) SealedTexts(exe);
  if (!g_rows.empty())
    std::printf("%-36s %10s %14s %16s\n", "attack (default settings)", "requests", "memory (MB)", "honest round (ms)");
  for (const auto& r : g_rows)
    std::printf("%-36s %10llu %14.1f %16.1f\n", r.attack.c_str(), static_cast<unsigned long long>(r.requests),
                r.rss_mb, r.honest_ms);
  const std::string fill_exe = (std::filesystem::path(argv[0]).parent_path() / "varnholt_raw_sqlite").string();
  // Each attack a page meets, with an honest client measured throughout.
  const auto attack_time = g_long ? 60s : 10s;
  if (run("announced")) AnnouncedBodies(exe, g_long ? 30s : 5s);
  if (run("capbodies")) BodiesAtTheCap(exe, g_long ? 30s : 4s);
  if (run("readers")) SlowReadersAtTheCap(exe, fill_exe, attack_time);
  if (run("table")) LargeTableReaders(exe, fill_exe);
  if (run("pages")) IdlePageConnections(exe, attack_time);
  if (run("tls")) SilentTls(exe);
  if (run("flood")) LogonFloodSessions(exe, attack_time);
  if (run("guessing")) GuessingBehindOneAddress(exe, attack_time);
  if (run("sameaddress")) SameAddressSessions(exe, attack_time);
  if (run("fulltable")) FullTableNewPage(exe, attack_time);
  if (run("admin")) AdminUnderLoad(exe, fill_exe);
  if (!g_fair.empty()) {
    std::printf("\n%-64s %-34s %9s %10s %9s\n", "attack", "honest client", "answered", "p99 (ms)", "RSS (MB)");
    for (const auto& r : g_fair)
      std::printf("%-64s %-34s %4zu/%-4zu %10.1f %9.1f\n", r.attack.c_str(), r.honest.c_str(), r.tally.ok,
                  r.tally.calls, r.tally.p99, r.rss_most);
  }
  if (run("saves")) LargeSaves(exe, 20s);
  if (run("log")) UnsignedFloodLog(exe, 10s);
  if (run("log")) SignedCallsLog(exe, attack_time);
  if (run("soak")) Soak(exe, soak);
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    g_ok = false;
  }
  std::printf("\n%s\n", g_ok ? "every bound held" : "A BOUND DID NOT HOLD");
  return g_ok ? 0 : 1;
}
