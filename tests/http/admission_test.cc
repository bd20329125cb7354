// What one client can make the server hold: connections, request bodies and
// sessions stay under their caps while an honest client is served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "http/server.h"
#include "test_server.h"
#include "wire.h"

namespace vh::http {
namespace {

using namespace std::chrono_literals;
using testing::BaseIni;
using testing::Loopback;
using testing::ReadToClose;
using testing::TestServer;
using Socket = boost::asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;

// An honest page's round: log on and call help, timed.
Clock::duration HonestRound(const TestServer& server) {
  const auto start = Clock::now();
  auto c = server.NewClient();
  EXPECT_EQ(c.Logon("REVeduro", testing::kTestPassword).status, 200);
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").body, "{\"result\":[\"hello\"]}");
  return Clock::now() - start;
}

class Attack {
 public:
  explicit Attack(uint16_t port) : port_(port) {}
  // Opens a connection and sends `bytes` on it (nothing when empty).
  Socket& Open(const std::string& bytes = {}) {
    sockets_.emplace_back(ioc_);
    sockets_.back().connect(Loopback(port_));
    if (!bytes.empty()) boost::asio::write(sockets_.back(), boost::asio::buffer(bytes));
    return sockets_.back();
  }
  std::vector<Socket>& sockets() { return sockets_; }

 private:
  uint16_t port_;
  boost::asio::io_context ioc_;
  std::vector<Socket> sockets_;
};

std::string StalledPost(size_t length, size_t sent) {
  return "POST /root/Calculator.help HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + std::string(sent, 'x');
}

// A POST to a table (4 MiB bodies) from `from`, through the trusted proxy,
// announcing `length` bytes and sending `sent` of them.
std::string TablePost(const std::string& from, size_t length, size_t sent) {
  return "POST /root/LocalPeople HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + from +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(sent, 'x');
}

// Sends a small call from `from` and returns its status.
int SmallCall(const TestServer& server, const std::string& from) {
  auto c = server.NewClient();
  const client::HeaderList h = {{"X-Forwarded-For", from}};
  if (c.Logon("REVeduro", testing::kTestPassword, h).status != 200) return -1;
  return c.Call("POST", "root/Calculator.SavePerson", R"(["small","n","c","a"])", h).status;
}

// Bodies are charged as they arrive, past their free first 64 KiB; one
// address holds at most a quarter of the budget; small calls always pass.
TEST(Admission, BodiesAreChargedAsTheyArriveAndShared) {
  TestServer server(BaseIni("body_budget=8M\ntrusted_proxy=127.0.0.1\n"));
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  // Announced and never sent: nothing held, however many.
  for (int i = 0; i < 16; ++i) attack.Open(TablePost("10.5.0.1", 4 << 20, 1000));
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() >= 16; }));
  EXPECT_EQ(http.BodyBytesHeld(), 0u);
  EXPECT_EQ(SmallCall(server, "10.5.0.1"), 200) << "the attacker's own address still calls";

  // One address past its quarter (2 MiB) is refused with the error answer.
  Socket& greedy = attack.Open();
  boost::system::error_code ec;
  boost::asio::write(greedy, boost::asio::buffer(TablePost("10.5.0.2", 4 << 20, 3 << 20)), ec);
  const std::string refused = ReadToClose(greedy);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.substr(0, 200);
  EXPECT_EQ(testing::RawHeader(refused, "Retry-After"), "1");
  EXPECT_EQ(testing::RawHeader(refused, "Access-Control-Allow-Origin"), "*");
  EXPECT_NE(refused.find("\"errorText\":\"Server busy"), std::string::npos) << refused.substr(0, 400);

  // Four addresses just under their share hold most of the budget; the
  // fifth that sends a large body is refused; small calls go on from all.
  for (int a = 0; a < 4; ++a)
    attack.Open(TablePost("10.6.0." + std::to_string(a), 4 << 20, (2 << 20) + 32 * 1024));
  ASSERT_TRUE(testing::WaitUntil([&] { return http.BodyBytesHeld() == 4u * ((2 << 20) + 32 * 1024 - 64 * 1024); }))
      << http.BodyBytesHeld();
  Socket& late = attack.Open();
  boost::asio::write(late, boost::asio::buffer(TablePost("10.6.0.9", 4 << 20, 1 << 20)), ec);
  EXPECT_TRUE(ReadToClose(late).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(SmallCall(server, "10.6.0.9"), 200);
  EXPECT_EQ(SmallCall(server, "10.7.0.1"), 200);
  attack.sockets().clear();
  EXPECT_TRUE(testing::WaitUntil([&] { return http.BodyBytesHeld() == 0; })) << "closing gives the budget back";
}

TEST(Admission, ABodyThatStopsComingIsClosedAfterItsGrace) {
  HttpOptions o;
  o.body_grace = 1s;
  o.body_min_rate = 1000;
  TestServer server(BaseIni("max_call_body=4M\n"), o);
  Attack attack(server.port());
  const auto start = Clock::now();
  Socket& slow = attack.Open(StalledPost(100000, 100));  // 100 bytes buy 100 ms past the grace
  ReadToClose(slow, 10s);
  const auto closed_after = Clock::now() - start;
  EXPECT_GE(closed_after, 1000ms);
  EXPECT_LT(closed_after, 2500ms);
  EXPECT_TRUE(testing::WaitUntil([&] { return server.parts.http->BodyBytesHeld() == 0; }));

  // A body that keeps coming at the rate is read to its end.
  Socket& steady = attack.Open(StalledPost(3000, 0));
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    boost::asio::write(steady, boost::asio::buffer(std::string(200, 'x')));
  }
  const std::string answer = ReadToClose(steady, 3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << "read in full and answered: " << answer;
}

TEST(Admission, AtTheConnectionCapTheLongestWaitingMakesRoom) {
  TestServer server(BaseIni("max_connections=16\n"));
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  for (int i = 0; i < 16; ++i) attack.Open();  // connected, never a byte
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 16; }));
  for (int round = 0; round < 3; ++round) EXPECT_LT(HonestRound(server), 1s);
  EXPECT_LE(http.OpenConnections(), 17u);
}

TEST(Admission, AtTheCapWithNobodyWaitingTheNewcomerIsRefused) {
  HttpOptions o;
  o.io_threads = 1;  // every connection on the thread that must make room
  TestServer server(BaseIni("max_connections=8\n"), o);
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  for (int i = 0; i < 8; ++i) attack.Open(StalledPost(1000, 10));  // all inside a body
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 8; }));
  Socket& late = attack.Open("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = ReadToClose(late);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_EQ(testing::RawHeader(answer, "Retry-After"), "1");
  // A page on another origin can read why.
  EXPECT_EQ(testing::RawHeader(answer, "Access-Control-Allow-Origin"), "*");
  EXPECT_NE(answer.find("\"errorCode\":503"), std::string::npos) << answer;
  attack.sockets().clear();
  EXPECT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 0; }));
  EXPECT_LT(HonestRound(server), 1s);
}

// Logons from `count` client addresses named through the trusted proxy.
void Flood(const TestServer& server, int logons, int addresses, const std::function<void(int)>& between) {
  auto flooder = server.NewClient();
  for (int i = 0; i < logons; ++i) {
    const std::string from = "10.1." + std::to_string(i % addresses / 250) + "." + std::to_string(i % addresses % 250);
    ASSERT_EQ(flooder.Logon("REVeduro", testing::kTestPassword, {{"X-Forwarded-For", "192.0.2.1, " + from}}).status, 200);
    between(i);
  }
}

TEST(Admission, ALogonFloodFromOneAddressEvictsItsOwnSessions) {
  TestServer server(BaseIni("max_sessions_per_address=20\nmax_sessions=1000\ntrusted_proxy=127.0.0.1\n"));
  session::SessionList& sessions = server.parts.rest->sessions();
  auto honest = server.Guest();  // from 127.0.0.1, and never used during the flood
  Flood(server, 300, 1, [](int) {});
  EXPECT_EQ(sessions.Count(), 21u);
  EXPECT_EQ(sessions.Evicted(), 280u);
  EXPECT_EQ(honest.Call("GET", "root/Calculator.help").status, 200) << "another address keeps its session";
}

TEST(Admission, AtTheServerCapTheSessionUsedLeastRecentlyGoes) {
  TestServer server(BaseIni("max_sessions=50\ntrusted_proxy=127.0.0.1\n"));
  session::SessionList& sessions = server.parts.rest->sessions();
  auto honest = server.Guest();
  auto idle = server.Guest();
  Flood(server, 400, 400, [&](int i) {
    if (i % 10 == 0) {
      ASSERT_EQ(honest.Call("GET", "root/Calculator.help").status, 200) << i;
    }
  });
  EXPECT_EQ(sessions.Count(), 50u);
  EXPECT_EQ(honest.Call("GET", "root/Calculator.help").status, 200) << "a session in use survives";
  EXPECT_EQ(idle.Call("GET", "root/Calculator.help").status, 403) << "an idle one made room";
}

TEST(Admission, TheProxysForwardedAddressIsBelievedOnlyFromTheProxy) {
  // Without trusted_proxy every logon counts against the peer's own address.
  TestServer server(BaseIni("max_sessions_per_address=5\n"));
  Flood(server, 12, 12, [](int) {});
  EXPECT_EQ(server.parts.rest->sessions().Count(), 5u);
}

// A connection from a loopback address of the test's choosing (127.0.0.x),
// which the server counts as that client's.
Socket& OpenFrom(std::vector<std::unique_ptr<Socket>>& held, boost::asio::io_context& ioc,
                 const std::string& from, uint16_t port, const std::string& bytes = {}) {
  auto& s = *held.emplace_back(std::make_unique<Socket>(ioc));
  s.open(boost::asio::ip::tcp::v4());
  s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  s.bind({boost::asio::ip::make_address(from), 0});
  s.connect(Loopback(port));
  if (!bytes.empty()) boost::asio::write(s, boost::asio::buffer(bytes));
  return s;
}

// One address holds at most its share of connections: past it its own
// idle ones make room. At the cap, connections that give nothing (idle, or
// not reading their answer) make room for another address's newcomer.
TEST(Admission, ConnectionsPerAddressAndWhoMakesRoomAtTheCap) {
  HttpOptions o;
  o.io_threads = 1;  // every connection on the thread that must make room
  TestServer server(BaseIni("max_connections=16\nmax_connections_per_address=8\npeople_ready_max=64M\n"), o);
  HttpServer& http = *server.parts.http;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 12; ++i) OpenFrom(held, ioc, "127.0.0.2", server.port());
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 8; }))
      << "its own idle ones made room: " << http.OpenConnections();
  const std::string timestamp = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Socket& newest = OpenFrom(held, ioc, "127.0.0.2", server.port(), timestamp);
  EXPECT_TRUE(ReadToClose(newest).starts_with("HTTP/1.1 200 OK")) << "the newcomer is served";

  held.clear();
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 0; }));

  // Slow readers of a 12 MB answer from two addresses fill the cap.
  testing::FillPeople(server, 4000, 3000);
  auto guest = server.Guest();
  for (const char* from : {"127.0.0.3", "127.0.0.5"})
    for (int i = 0; i < 8; ++i)
      OpenFrom(held, ioc, from, server.port(),
               "GET " + guest.Sign("root/Calculator.ListPeople") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 16; }));
  // An honest newcomer from a third address is served once a reader has
  // taken nothing for two seconds; it never waits behind them for good.
  bool served = false;
  for (int tries = 0; !served && tries < 100; ++tries) {
    std::vector<std::unique_ptr<Socket>> mine;
    served = ReadToClose(OpenFrom(mine, ioc, "127.0.0.4", server.port(), timestamp), 5s)
                 .starts_with("HTTP/1.1 200 OK");
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

// Readers who take a little of a large answer now and then are never idle
// long enough to make room; at the cap a newcomer from an address holding
// fewer connections is still served, at the cost of one of theirs.
TEST(Admission, BarelyBusyReadersDoNotHoldTheCapAgainstOthers) {
  HttpOptions o;
  o.io_threads = 1;
  TestServer server(BaseIni("max_connections=16\npeople_ready_max=64M\n"), o);
  testing::FillPeople(server, 4000, 3000);
  auto guest = server.Guest();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<Socket>> readers;
  for (int i = 0; i < 16; ++i)
    OpenFrom(readers, ioc, "127.0.0.2", server.port(),
             "GET " + guest.Sign("root/Calculator.ListPeople") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return server.parts.http->OpenConnections() == 16; }));
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};  // readers that have had bytes of their answer
  std::thread trickle([&] {
    char buf[1024];
    std::vector<bool> got(readers.size());
    while (!stop) {
      for (size_t i = 0; i < readers.size(); ++i) {
        boost::system::error_code ec;
        readers[i]->non_blocking(true);
        if (readers[i]->read_some(boost::asio::buffer(buf), ec) > 0 && !got[i]) got[i] = true, ++reading;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const bool all_reading = testing::WaitUntil([&] { return reading == 16; }, 30s);
  EXPECT_TRUE(all_reading) << "every answer is being sent";
  std::vector<std::unique_ptr<Socket>> mine;
  const std::string timestamp = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; all_reading && i < 3; ++i)
    EXPECT_TRUE(ReadToClose(OpenFrom(mine, ioc, "127.0.0.4", server.port(), timestamp), 5s)
                    .starts_with("HTTP/1.1 200 OK"))
        << "newcomer " << i;
  stop = true;
  trickle.join();
}

}  // namespace
}  // namespace vh::http
