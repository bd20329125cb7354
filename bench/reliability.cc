// The server under attack, and a soak: prints the figures of
// docs/reliability.md and fails (exit 1) when a bound does not hold.
//
//   varnholt_reliability EXECUTABLE [--soak-seconds N]
//
// It starts EXECUTABLE in console mode over a fresh home folder on a free
// loopback port, then for each attack measures the server's resident memory
// and how long an honest page takes to log on and call help. Every request
// goes to 127.0.0.1 only, and every loop is bounded in count and time.
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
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
  Server(const std::string& exe, const std::string& extra_settings) : port_(FreePort()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vhproof-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    std::ofstream(home_ / "varnholtsample.ini")
        << "[server]\ndomain=example.org\n[settings]\nInitialPassword=" << kPassword
        << "\nTokenSecret=kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz\nport=" << port_
        << "\n" << extra_settings;
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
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
    // Ready once the demo account logs on: the port opens before the
    // assembly has made the accounts.
    for (int i = 0; i < 200; ++i) {
      try {
        Client c("127.0.0.1", port_);
        if (c.Logon("REVeduro", kPassword).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the server did not start");
  }
  ~Server() {
    if (write(stdin_, "\n", 1) != 1) kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    close(stdin_);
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

 private:
  uint16_t port_;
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
    const std::string head = "POST /root/Calculator.help HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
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
  // or fresh logons from 60,000 addresses through the trusted proxy: enough
  // to reach the server-wide cap of 50,000 sessions.
  const uint64_t n = Hammer(4, many_addresses ? 20s : 10s, [&](int t, uint64_t i) {
    thread_local Client c("127.0.0.1", s.port());
    const uint64_t k = i * 4 + static_cast<uint64_t>(t);
    if (many_addresses && k >= 60000) return false;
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
  Report(many_addresses ? "logon flood from 60,000 addresses" : "logon flood from one address", n, s, 128);
}

void SealedTexts(const std::string& exe) {
  Server s(exe, "");
  const double idle = s.RssMb();
  const std::string body = "[\"" + std::string(4 * 1024 * 1024 - 64, 'a') + "\",\"ab\",\"\"]";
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
  Report("16 callers of 4 MiB sealed texts", n, s, idle + 64 + 96);
}

void Soak(const std::string& exe, int seconds) {
  Server s(exe, "");
  std::string public_key;
  {
    Client c("127.0.0.1", s.port());
    c.Logon("REVeduro", kPassword);
    std::string b = c.Call("GET", "root/NetAuth.GetPublicKey").body;
    public_key = b.substr(12, 64);
  }
  const std::string who =
      "{\"result\":[\"{\\\"rows\\\":[{\\\"ID\\\":0,\\\"userid\\\":\\\"failed JWT \\\",\\\"password\\\":\\\"\\\"}]}\"]}";
  std::atomic<uint64_t> requests{0}, wrong{0};
  std::atomic<bool> stop{false};
  double rss_at_10s = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; ++t) {
    pool.emplace_back([&, t] {
      std::vector<Client> clients;  // 16 threads x 16 kept-alive connections = 256
      for (int i = 0; i < 16; ++i) {
        clients.emplace_back("127.0.0.1", s.port());
        clients.back().Logon("REVeduro", kPassword);
      }
      for (uint64_t n = 0; !stop; ++n) {
        Client& c = clients[n % clients.size()];
        bool ok = false;
        try {
          switch (n % 5) {
            case 0: ok = c.Call("GET", "root/Calculator.help").body == "{\"result\":[\"hello\"]}"; break;
            case 1: ok = c.Call("GET", "root/NetAuth.GetPublicKey").body == "{\"result\":[\"" + public_key + "\"]}"; break;
            case 2: ok = c.Call("GET", "root/NetAuth.WhoAmI").body == who; break;
            case 3: {
              // A bounded set of rows, reached in the first seconds: what grows after
              // that is the server's, not the table's.
              const std::string id = "s" + std::to_string(t) + "-" + std::to_string(n % 64);
              ok = c.Call("POST", "root/Calculator.SavePerson", "[\"" + id + "\",\"N\",\"C\",\"A\"]").body ==
                   "{\"result\":[\"\"]}";
              break;
            }
            default: ok = c.Call("GET", "root/Calculator.ListPeople").status == 200; break;
          }
        } catch (const std::exception&) {
        }
        ++requests;
        if (!ok) ++wrong;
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
  Check(wrong == 0, "soak: every answer right");
  Check(rss_end <= rss_at_10s * 1.10, "soak: memory at the end within 10% of its value after 10 s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXECUTABLE [--soak-seconds N]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 2;
  const std::string exe = argv[1];
  int soak = 60;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--soak-seconds") soak = std::stoi(argv[i + 1]);
  {
    Server s(exe, "");
    std::printf("Idle: resident memory %.1f MB\n\n", s.RssMb());
  }
  StalledBodies(exe);
  DescriptorsAtTheCap(exe);
  LogonFlood(exe, false);
  LogonFlood(exe, true);
  SealedTexts(exe);
  std::printf("%-36s %10s %14s %16s\n", "attack (default settings)", "requests", "memory (MB)", "honest round (ms)");
  for (const auto& r : g_rows)
    std::printf("%-36s %10llu %14.1f %16.1f\n", r.attack.c_str(), static_cast<unsigned long long>(r.requests),
                r.rss_mb, r.honest_ms);
  Soak(exe, soak);
  std::printf("\n%s\n", g_ok ? "every bound held" : "A BOUND DID NOT HOLD");
  return g_ok ? 0 : 1;
}
