// The built executable at its limits: out of descriptors it backs off instead
// of spinning, and its log never grows past its ceiling.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "host/process.h"
#include "test_server.h"

namespace vh::host {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// CPU seconds (user + system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::filesystem::path> Logs(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> logs;
  for (auto& e : std::filesystem::directory_iterator(home))
    if (e.path().extension() == ".log") logs.push_back(e.path());
  std::sort(logs.begin(), logs.end());
  return logs;
}

class LimitsTest : public ::testing::Test {
 protected:
  void Configure(const std::string& extra) {
    testing::WriteFile(home / "varnholtsample.ini", testing::BaseIni(extra, 0));
  }
  // Waits for the console's ready line; the port is the one the server names.
  bool Started(Process& p) {
    if (!p.WaitFor("Press [Enter] to close the server.")) return false;
    port = p.ApiPort();
    return port != 0;
  }
  std::map<std::string, std::string> Env() {
    return {{"VARNHOLTSAMPLE_HOME", home.path().string()}, {"NOTIFY_SOCKET", ""}};
  }
  // Runs call(c, t, i) from four threads t, each on a connection that
  // `connect` makes (anew after a failure), until `length` has passed. The
  // server's console echo comes to our pipe: it is read until the flood is
  // over, so that a server that writes a lot never blocks on it. Returns the
  // number of calls made.
  uint64_t Flood(Process& p, std::chrono::seconds length, const std::function<client::Client()>& connect,
                 const std::function<void(client::Client&, int, uint64_t)>& call) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::atomic<uint64_t> sent{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
      flood.emplace_back([&, t] {
        struct Done {
          std::atomic<int>& n;
          ~Done() { ++n; }
        } done{finished};
        auto c = connect();
        for (uint64_t i = 0; std::chrono::steady_clock::now() < end; ++i, ++sent) {
          try {
            call(c, t, i);
          } catch (const std::exception&) {
            c = connect();
          }
        }
      });
    }
    while (finished < 4) {
      p.Drain();
      std::this_thread::sleep_for(5ms);
    }
    for (auto& t : flood) t.join();
    return sent;
  }
  testing::TempDir home;
  uint16_t port = 0;
};

TEST_F(LimitsTest, OutOfDescriptorsAcceptBacksOffAndRecovers) {
  // A cap above what the descriptors allow, so accept itself runs out.
  Configure("max_connections=1000\n");
  Process p({"-c"}, Env(), true, {"prlimit", "--nofile=64:64"});
  ASSERT_TRUE(Started(p)) << p.output();
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(ioc);
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  std::this_thread::sleep_for(500ms);  // the server is now out of descriptors
  const double cpu_before = CpuSeconds(p.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(p.pid()) - cpu_before, 0.5) << "no busy retry of accept";
  held.clear();
  // Once the connections close, the server accepts and serves again.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    try {
      auto c = client::Client("127.0.0.1", port);
      served = c.Logon("REVeduro", testing::kTestPassword).status == 200 &&
               c.Call("GET", "root/Calculator.help").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(served);
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0) << p.output();
  const std::string log = testing::ReadFile(Logs(home.path()).at(0));
  size_t lines = 0;
  for (size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << "the failure is reported";
  EXPECT_LE(lines, 6u) << "at most one line a second, and one on recovery: " << log;
}

// Each log moves to a new file at its own size and keeps its own newest
// files, those of earlier runs included, and counts and removes no file of
// the other's name form (nor any other file). Signed calls fill the access
// log; logons of an account of its own (each one an event) the event log.
TEST_F(LimitsTest, EachLogMovesToANewFileAndKeepsItsNewest) {
  Configure("log_max_size=64K\nlog_max_files=3\naccess_log_max_size=64K\naccess_log_max_files=2\n");
  testing::WriteFile(home / "varnholtsample 20000101 000000.log", "old\n");
  testing::WriteFile(home / "varnholtsample-access 20000101 000000.log", "old\n");
  testing::WriteFile(home / "unrelated.log", "kept\n");
  Process p({"-c"}, Env());
  ASSERT_TRUE(Started(p)) << p.output();
  for (int i = 0; i < 2000; ++i) {
    client::Client("127.0.0.1", port).Logon("Supervisor", testing::kTestPassword);
    if (i % 100 == 0) p.Drain();  // the console echo goes to our pipe
  }
  auto c = client::Client("127.0.0.1", port);
  ASSERT_EQ(c.Logon("REVeduro", testing::kTestPassword).status, 200);
  for (int i = 0; i < 3000; ++i) {
    c.Call("GET", "root/Calculator.help?padding=" + std::string(40, 'p'));
    if (i % 100 == 0) p.Drain();
  }
  ASSERT_EQ(c.Call("GET", "root/Calculator.ListPeople").status, 200);
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0);
  struct Case {
    const char* log;
    std::regex name;
    const char* oldest;
    size_t files;
    const char* newest_holds;
  } cases[] = {
      {"the event log", std::regex(R"(varnholtsample \d{8} \d{6}\.log)"), "varnholtsample 20000101 000000.log", 3,
       "stopped by"},
      {"the access log", std::regex(R"(varnholtsample-access \d{8} \d{6}\.log)"),
       "varnholtsample-access 20000101 000000.log", 2, R"(GET "Calculator.ListPeople" 200)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.log);
    std::vector<std::filesystem::path> logs;
    for (const auto& log : Logs(home.path()))
      if (std::regex_match(log.filename().string(), k.name)) logs.push_back(log);
    ASSERT_EQ(logs.size(), k.files);
    EXPECT_FALSE(std::filesystem::exists(home / k.oldest)) << "the oldest went";
    for (const auto& log : logs) EXPECT_LE(std::filesystem::file_size(log), 64u * 1024) << log;
    EXPECT_NE(testing::ReadFile(logs.back()).find(k.newest_holds), std::string::npos) << "the newest is the current one";
  }
  EXPECT_TRUE(std::filesystem::exists(home / "unrelated.log")) << "other files are not the logs'";
}

// Signed calls of the public account at full speed, of every kind one can
// make: each answered request is a line of the access log, and those that
// fail alike (429s, a method's error, logouts) are throttled events. With an
// event log of one 64 KB file and the access log 3 of 64 KB, 6 s of it from
// four threads rolls the access log over many times; the event log's first
// line is still there, and the access log holds what it is set to.
TEST_F(LimitsTest, SignedCallsAtFullSpeedNeverRollTheEventLogOver) {
  Configure("log_max_size=64K\nlog_max_files=1\naccess_log_max_size=64K\naccess_log_max_files=3\n");
  Process p({"-c"}, Env());
  ASSERT_TRUE(Started(p)) << p.output();
  const std::regex event_name(R"(varnholtsample \d{8} \d{6}\.log)");
  const std::regex access_name(R"(varnholtsample-access \d{8} \d{6}\.log)");
  auto named = [&](const std::regex& name) {
    std::vector<std::filesystem::path> logs;
    for (const auto& log : Logs(home.path()))
      if (std::regex_match(log.filename().string(), name)) logs.push_back(log);
    return logs;
  };
  ASSERT_EQ(named(event_name).size(), 1u);
  const std::filesystem::path event_log = named(event_name)[0];
  std::string first_line;  // written out within a second
  ASSERT_TRUE(testing::WaitUntil([&] {
    const std::string text = testing::ReadFile(event_log);
    first_line = text.substr(0, text.find('\n'));
    return text.find('\n') != std::string::npos;
  }));
  auto guest = [&] {
    auto c = client::Client("127.0.0.1", port);
    c.Logon("REVeduro", testing::kTestPassword);
    return c;
  };
  const uint64_t sent = Flood(p, 6s, guest, [&](client::Client& c, int t, uint64_t i) {
    switch ((i + t) % 6) {
      case 0: c.Call("GET", "root/Calculator.help?padding=" + std::string(40, 'p')); break;
      case 1: c.Call("POST", "root/Calculator.SavePerson", R"(["f","n","c","a"])"); break;  // then 429s
      case 2: c.Call("GET", "root/Calculator.SearchPeople?namestub=abc"); break;  // an error each
      case 3: c.Call("GET", "root/Calculator.nothing"); break;
      case 4: c.Call("GET", "root/Calculator.ListPeople"); break;
      default:  // a logout, and a new session for the next calls
        c.Logout();
        c.Logon("REVeduro", testing::kTestPassword);
        break;
    }
  });
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_GT(sent, 4000u);
  const auto events = named(event_name);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event_log) << "the event log never moved on, after " << sent << " calls";
  const std::string text = testing::ReadFile(event_log);
  EXPECT_TRUE(text.starts_with(first_line + "\n")) << text.substr(0, 2000);
  EXPECT_NE(text.find("stopped by"), std::string::npos);
  EXPECT_NE(text.find("more like it since the last such line"), std::string::npos) << "repeats are counted";
  const auto access = named(access_name);
  ASSERT_EQ(access.size(), 3u);
  for (const auto& log : access) EXPECT_LE(std::filesystem::file_size(log), 64u * 1024) << log;
  EXPECT_GT(std::filesystem::file_size(access[0]), 60u * 1024) << "full files before the current one";
}

// Ten starts that fail in a row (the port taken), with three files kept:
// the log of the run that served before them is still there.
TEST_F(LimitsTest, ARestartLoopKeepsTheLogOfTheLastRunThatServed) {
  Configure("log_max_files=3\n");
  {
    Process p({"-c"}, Env());
    ASSERT_TRUE(Started(p)) << p.output();
    p.Write("\n");
    ASSERT_EQ(p.Wait(), 0);
  }
  const auto served = Logs(home.path());
  ASSERT_EQ(served.size(), 1u);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc);
  taken.open(boost::asio::ip::tcp::v4());
  taken.bind({boost::asio::ip::make_address("0.0.0.0"), 0});
  taken.listen();
  testing::WriteFile(home / "varnholtsample.ini",
                     testing::BaseIni("log_max_files=3\n", taken.local_endpoint().port()));
  for (int i = 0; i < 10; ++i) {
    Process p({"-c"}, Env());
    EXPECT_EQ(p.Wait(), 1) << "a failed start ends at once: " << p.output();
  }
  const auto logs = Logs(home.path());
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(served[0])) << "the served run's log is kept";
  for (const auto& log : logs)
    if (log != served[0]) EXPECT_TRUE(log.filename().string().ends_with(" failed.log")) << log;
}

// An hour of unsigned flood, compressed: 4 files of 64 KB are 1/512 of the
// default 8 of 16 MB, so 8 s of flood weigh like an hour at the defaults.
// Every kind of refusal any client can cause, with long names, from several
// threads; the line written before it is still in the files after.
TEST_F(LimitsTest, AnUnsignedFloodLeavesTheEarlierLogInPlace) {
  Configure("log_max_size=64K\nlog_max_files=4\n");
  Process p({"-c"}, Env());
  ASSERT_TRUE(Started(p)) << p.output();
  ASSERT_EQ(client::Client("127.0.0.1", port).Logon("Supervisor", testing::kTestPassword).status, 200);
  const std::string long_name(12000, 'n');
  auto plain = [&] { return client::Client("127.0.0.1", port); };
  const uint64_t sent = Flood(p, 8s, plain, [&](client::Client& c, int t, uint64_t i) {
    switch ((i + t) % 6) {
      case 0:  // unknown names, 12,000 characters each
        c.Request("POST", "/root/auth",
                  "UserName=" + long_name + std::to_string(i) + "&Password=" + std::string(64, '0') +
                      "&ClientNonce=" + std::string(64, 'c'));
        break;
      case 1: c.Logon("Admin", "wrong"); break;  // 403, then 429
      case 2: c.Request("GET", "/root/Calculator.help?session_signature=" + std::string(24, '0')); break;
      case 3: c.Logon("REVeduro", testing::kTestPassword); break;  // the public account
      case 4: c.Request("GET", "/root/" + std::string(4000, 'x')); break;
      default: c.Request("GET", "/root/auth?UserName=" + std::string(4000, 'u')); break;
    }
  });
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0);
  std::string all;
  for (const auto& log : Logs(home.path())) all += testing::ReadFile(log);
  EXPECT_GT(sent, 1000u);
  EXPECT_NE(all.find("opened for Supervisor"), std::string::npos)
      << "the line before the flood was lost after " << sent << " requests";
  EXPECT_NE(all.find("more like it since the last such line"), std::string::npos);
  EXPECT_EQ(all.find(std::string(100, 'n')), std::string::npos) << "client text is cut";
}

}  // namespace
}  // namespace vh::host
