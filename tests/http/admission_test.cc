// What one client can make the server hold: connections, request bodies and
// sessions stay under their caps while an honest client is served.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "http/admission.h"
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

// Who gives way at a cap, among stand-in connections of one I/O thread.
class Standin : public ConnectionBase {
 public:
  Standin(ConnectionCounts& counts, std::string key, Standing standing)
      : counts_(counts), key_(std::move(key)), standing_(standing) {
    if (!key_.empty()) count_ = counts_.Add(key_);
  }
  ~Standin() override { Close(); }
  void Start() override {}
  void Refuse() override {}
  void Close() override {
    if (!closed_ && !key_.empty()) counts_.Remove(key_);
    closed_ = true;
  }
  void CheckDeadline(int64_t) override {}
  Standing StandingAt(int64_t) const override { return closed_ ? Standing{} : standing_; }
  const std::string& CountedAs() const override { return key_; }
  size_t AddressConnections() const override { return count_ ? count_->load() : 0; }
  bool closed() const { return closed_; }

 private:
  ConnectionCounts& counts_;
  std::string key_;
  Standing standing_;
  ConnectionCounts::Counter count_;
  bool closed_ = false;
};

TEST(Admission, WhoGivesWayAtTheCaps) {
  using K = Standing::Kind;
  struct Held {
    const char* address;  // "" stands for a trusted proxy
    Standing standing;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    const char* newcomer;
    size_t cap, per_address;
    std::vector<size_t> give_way;  // indexes into `held`
    bool refused;
  };
  const Standing idle_long{K::Quiet, 100, 0}, idle_short{K::Quiet, 900, 0};
  const Standing slow{K::Progressing, 950, 10 * 1024}, slower{K::Progressing, 990, 1024},
      fast{K::Progressing, 999, 1 << 20}, answered{};
  const std::vector<Case> cases = {
      {"below the caps nobody gives way", {{"a", idle_long}, {"b", idle_long}}, "c", 3, 8, {}, false},
      {"the longest quiet of the address holding most",
       {{"b", idle_long}, {"a", idle_short}, {"a", Standing{K::Quiet, 500, 0}}}, "c", 3, 8, {2}, false},
      {"a body behind the rate goes before the bodies of its address in progress",
       {{"a", slower}, {"a", Standing{K::Quiet, 980, 0}}, {"a", fast}}, "c", 3, 8, {1}, false},
      {"a kept-alive idle connection stays; the address holding most gives up the body that moved least",
       {{"h", idle_long}, {"a", slow}, {"a", slower}, {"a", fast}}, "n", 4, 8, {2}, false},
      {"of equal bytes lately, the one longest without progress",
       {{"a", Standing{K::Progressing, 500, 10}}, {"a", Standing{K::Progressing, 400, 10}}, {"a", slower}}, "b", 3,
       8, {1}, false},
      {"bodies in progress stay for a newcomer whose address holds as many",
       {{"a", slower}, {"a", slower}, {"n", fast}}, "n", 3, 8, {}, true},
      {"an idle connection of an address holding fewer stays for a newcomer of an address holding more",
       {{"a", slower}, {"a", slower}, {"h", idle_short}}, "a", 3, 8, {}, true},
      {"with none else to give way, an address recycles its own idle connection",
       {{"a", slower}, {"a", idle_short}, {"h", slower}}, "a", 3, 8, {1}, false},
      {"a trusted proxy's idle connection gives way to anyone", {{"", idle_short}, {"a", slower}}, "b", 2, 8, {0},
       false},
      {"connections being answered never give way", {{"a", answered}, {"a", answered}}, "b", 2, 8, {}, true},
      {"a trusted proxy's bodies in progress are no address's to give up", {{"", slower}, {"", slower}}, "b", 2, 8,
       {}, true},
      {"a trusted proxy's newcomer recycles the proxy's idle connection, not a body of an address holding one",
       {{"a", slower}, {"", idle_short}}, "", 2, 8, {1}, false},
      {"a trusted proxy's newcomer leaves an address holding one its kept-alive page while one holds more",
       {{"h", idle_long}, {"a", slower}, {"a", slower}}, "", 3, 8, {1}, false},
      {"past its share, an address gives up its quiet connection, not a progressing one",
       {{"n", slower}, {"n", idle_short}, {"b", idle_long}}, "n", 16, 2, {1}, false},
      {"past its share with none quiet, the newcomer is refused", {{"n", slower}, {"n", slow}, {"b", idle_long}},
       "n", 16, 2, {}, true},
      {"one made room past the share is room under the cap too",
       {{"n", idle_long}, {"n", idle_short}, {"b", idle_long}}, "n", 3, 2, {0}, false},
  };
  for (const Case& k : cases) {
    ConnectionCounts counts;
    std::vector<std::shared_ptr<Standin>> held;
    std::vector<std::weak_ptr<ConnectionBase>> weak;
    for (const Held& h : k.held) weak.push_back(held.emplace_back(std::make_shared<Standin>(counts, h.address, h.standing)));
    Standin newcomer(counts, k.newcomer, Standing{K::Quiet, 1000, 0});
    const auto refused = MakeRoom(weak, newcomer, held.size() + 1, k.cap, k.per_address, 1000);
    std::vector<size_t> gave_way;
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i]->closed()) gave_way.push_back(i);
    EXPECT_EQ(gave_way, k.give_way) << k.what;
    EXPECT_EQ(refused.has_value(), k.refused) << k.what << ": " << refused.value_or("admitted");
  }
}

// A connection's bytes lately: this window's and the last one's, none once a
// whole window has passed without any.
TEST(Admission, LatelyForgetsBytesAWindowAfterTheyStopped) {
  Lately l;
  l.Add(100, 50);
  l.Add(900, 5);
  EXPECT_EQ(l.At(950), 55u);
  EXPECT_EQ(l.At(1900), 55u) << "the last window still counts";
  l.Add(1950, 3);
  EXPECT_EQ(l.At(2500), 3u) << "the window before the last does not";
  EXPECT_EQ(l.At(3999), 0u);
  l.Add(5000, 7);
  EXPECT_EQ(l.At(5000), 7u) << "after a gap, nothing of before";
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
  o.body_min_rate = 1;  // 10 bytes keep a body ahead of the rate for 10 s
  TestServer server(BaseIni("max_connections=8\n"), o);
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  for (int i = 0; i < 8; ++i) attack.Open(StalledPost(1000, 10));  // all inside a body, from one address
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

// Whether the server has closed `s`, whatever it sent before.
bool ClosedByServer(Socket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}
size_t ClosedByServer(std::vector<Socket>& sockets) {
  size_t n = 0;
  for (Socket& s : sockets) n += ClosedByServer(s);
  return n;
}

// A body that has fallen behind the rate holds its place for nothing: at the
// cap it makes room at once, long before its grace would end.
TEST(Admission, AtTheCapABodyBehindTheRateMakesRoomWithoutGrace) {
  HttpOptions o;
  o.io_threads = 1;
  o.body_grace = 60s;
  TestServer server(BaseIni("max_connections=8\n"), o);
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  for (int i = 0; i < 8; ++i) attack.Open(StalledPost(1000, 10));
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 8; }));
  Socket& late = attack.Open("GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = ReadToClose(late, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_EQ(ClosedByServer(attack.sockets()), 2u) << "one stalled body gave way, and the newcomer is done";
}

// Two I/O threads, between which consecutive connections alternate; bodies
// of a few bytes stay ahead of the rate, and idle connections stay open.
HttpOptions TwoIoThreads() {
  HttpOptions o;
  o.io_threads = 2;
  o.body_min_rate = 1;
  o.keep_alive = 60s;
  return o;
}

// Each I/O thread chooses among its own connections. With two threads,
// consecutive connections alternate between them, so the newcomer lands
// beside the body in progress, and only the other thread's idle connection
// can make room: it does, and the newcomer is served, not refused.
TEST(Admission, AtTheCapRoomIsMadeOnAnotherIoThread) {
  TestServer server(BaseIni("max_connections=2\n"), TwoIoThreads());
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  attack.Open(StalledPost(1000, 10));
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 1; }));
  attack.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 2; }));
  Socket& late = attack.Open("GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = ReadToClose(late, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(ClosedByServer(attack.sockets()[1])) << "the idle one gave way";
  EXPECT_FALSE(ClosedByServer(attack.sockets()[0])) << "the body in progress stays";
}

// Newcomers that arrive faster than the I/O thread admits them wait in its
// queue together; each must find a place of its own. (One closed to make
// room stayed the longest idle until its last handler ran, so every
// newcomer queued behind the first "closed" it again and got in.)
TEST(Admission, ABurstAtTheCapLeavesNoMoreOpenThanTheCap) {
  HttpOptions o;
  o.io_threads = 2;  // the acceptor's thread hands newcomers to the other faster than it admits them
  o.keep_alive = 60s;  // idle connections stay until they make room
  TestServer server(BaseIni("max_connections=16\n"), o);
  HttpServer& http = *server.parts.http;
  Attack attack(server.port());
  for (int i = 0; i < 16; ++i) attack.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return http.OpenConnections() == 16; }));
  for (int i = 0; i < 64; ++i) attack.Open();
  EXPECT_TRUE(testing::WaitUntil([&] { return ClosedByServer(attack.sockets()) == 64; }, 10s))
      << ClosedByServer(attack.sockets()) << " of 64 closed";
  EXPECT_EQ(http.OpenConnections(), 16u);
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

// New sessions live in a ring of max_new_sessions places: a flood pushes out
// those that never made a call, and not one that did.
TEST(Admission, ALogonFloodPushesOutOnlyNewSessionsThatNeverMadeACall) {
  TestServer server(BaseIni("max_new_sessions=50\nmax_sessions=1000\ntrusted_proxy=127.0.0.1\n"));
  session::SessionList& sessions = server.parts.rest->sessions();
  auto used = server.Guest();
  ASSERT_EQ(used.Call("GET", "root/Calculator.help").status, 200);
  auto idle = server.Guest();  // never makes a call
  Flood(server, 300, 1, [](int) {});
  EXPECT_EQ(sessions.Count(), 51u) << "the ring's 50 and the used one";
  EXPECT_EQ(sessions.Evicted(), 251u);
  EXPECT_EQ(used.Call("GET", "root/Calculator.help").status, 200) << "a session that made a call stays";
  EXPECT_EQ(idle.Call("GET", "root/Calculator.help").status, 403) << "the ring came round to it";
}

// The used sessions at their cap, every one in use and every address within
// its share: a flood of sessions that each make a call closes none of them,
// and its own sessions are answered from the ring all the same.
TEST(Admission, AtTheUsedCapSessionsInUseStayAndNewcomersAreServed) {
  TestServer server(BaseIni("max_sessions=50\ntrusted_proxy=127.0.0.1\n"));
  session::SessionList& sessions = server.parts.rest->sessions();
  auto honest = server.Guest();
  ASSERT_EQ(honest.Call("GET", "root/Calculator.help").status, 200);
  auto fresh = server.Guest();  // logs on before the flood, calls after it
  auto flooder = server.NewClient();
  for (int i = 0; i < 400; ++i) {
    const vh::client::HeaderList from = {{"X-Forwarded-For", "192.0.2.1, 10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)}};
    ASSERT_EQ(flooder.Logon("REVeduro", testing::kTestPassword, from).status, 200);
    ASSERT_EQ(flooder.Call("GET", "root/Calculator.help", {}, from).status, 200) << i;
    if (i % 10 == 0) ASSERT_EQ(honest.Call("GET", "root/Calculator.help").status, 200) << i;
  }
  EXPECT_EQ(sessions.Evicted(), 0u);
  EXPECT_EQ(sessions.Count(), 402u);
  EXPECT_EQ(honest.Call("GET", "root/Calculator.help").status, 200);
  EXPECT_EQ(fresh.Call("GET", "root/Calculator.help").status, 200) << "a new session outlives the flood";
}

TEST(Admission, TheProxysForwardedAddressIsBelievedOnlyFromTheProxy) {
  // Without trusted_proxy every logon counts against the peer's own address.
  TestServer server(BaseIni(""));
  Flood(server, 12, 12, [](int) {});
  const auto open = server.parts.rest->sessions().OfAccount("REVeduro");
  ASSERT_EQ(open.size(), 12u);
  for (const auto& s : open) EXPECT_EQ(s.address, "127.0.0.1");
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

// Each I/O thread chooses among its own connections. A newcomer whose thread
// holds only a kept-alive page of one connection must not close it while
// another thread holds connections of an address holding more: those give
// way first, wherever they live. (Connections alternate between the two
// threads: the page and the newcomer land on one, the bodies on the other.)
TEST(Admission, AKeptAlivePageStaysWhileAnotherThreadHoldsAnAddressHoldingMore) {
  TestServer server(BaseIni("max_connections=3\n"), TwoIoThreads());
  HttpServer& http = *server.parts.http;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<Socket>> held;
  const auto open = [&](size_t n) { return testing::WaitUntil([&] { return http.OpenConnections() == n; }); };
  Socket& page = OpenFrom(held, ioc, "127.0.0.1", server.port());  // first thread
  ASSERT_TRUE(open(1));
  OpenFrom(held, ioc, "127.0.0.2", server.port(), StalledPost(1000, 10));  // second thread
  ASSERT_TRUE(open(2));
  Socket& spare = OpenFrom(held, ioc, "127.0.0.2", server.port());  // first thread
  ASSERT_TRUE(open(3));
  spare.close();
  ASSERT_TRUE(open(2));
  OpenFrom(held, ioc, "127.0.0.2", server.port(), StalledPost(1000, 10));  // second thread
  ASSERT_TRUE(open(3));
  const std::string timestamp = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Socket>> mine;
  EXPECT_TRUE(ReadToClose(OpenFrom(mine, ioc, "127.0.0.3", server.port(), timestamp), 5s)
                  .starts_with("HTTP/1.1 200 OK"));
  EXPECT_FALSE(ClosedByServer(page)) << "the page holding one connection was closed";
  EXPECT_TRUE(ClosedByServer(*held[1]) || ClosedByServer(*held[3])) << "a body of the address holding two gave way";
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
