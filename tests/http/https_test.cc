// HTTPS: the same answers as plain HTTP, only TLS 1.2 and 1.3 with ALPN
// http/1.1, resumption by rotating tickets, reloads that keep open
// connections and refuse bad pairs, and handshakes under a deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "host/process.h"
#include "http/tls.h"
#include "test_server.h"
#include "tls_probe.h"

namespace vh::testing {
namespace {

namespace fs = std::filesystem;

// The test CA and its certificates (scripts/test-ca.sh), once per test process.
const fs::path& TestCa() {
  static TempDir dir;
  // Made on first use and shared by the tests that follow. dir has to come first, as the script
  // writes below it. Should the script fail, the exception leaves ca unmade and the next caller
  // tries again.
  static const fs::path ca = [] {
    const fs::path p = dir / "ca";
    const std::string cmd = "bash '" VARNHOLT_SOURCE_DIR "/scripts/test-ca.sh' '" + p.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("test-ca.sh failed");
    return p;
  }();
  return ca;
}

// Puts a certificate and its key under the fixed names the settings use, over whatever is there.
// The mode is set after the copy and replaces the old one, so the key is again open to its owner
// alone, as the server demands, even if a test had let others read it.
void UsePair(const fs::path& home, const std::string& name) {
  fs::copy_file(TestCa() / (name + ".pem"), home / "cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(TestCa() / (name + ".key"), home / "key.pem", fs::copy_options::overwrite_existing);
  fs::permissions(home / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
}

// Port 0 lets the system choose, so tests have to ask for the TLS port after the start. The file
// names are relative to the server's home, where UsePair puts them.
const std::string kTlsIni = "[tls]\nport=0\ncertificate=cert.pem\nkey=key.pem\n";

class Https : public ::testing::Test {
 protected:
  // The files must be there before Start reads them, which is why the server is made Deferred. The
  // handshake timeout is set before the start as well; its 400 ms keep the test that waits for it
  // short.
  void SetUp() override {
    UsePair(server.home.path(), "server");
    WriteFile(server.home / "varnholtsample.ini", BaseIni(kTlsIni));
    server.options.http.handshake_timeout = std::chrono::milliseconds(400);
    server.Start();
    ASSERT_TRUE(server.result.ok) << server.result.message;
  }
  uint16_t tls_port() const { return server.parts.http->tls_port(); }
  client::Client TlsClient() const {
    return client::Client(client::ServerAddress{"127.0.0.1", tls_port(), "/", true},
                          client::TlsOptions{(TestCa() / "ca.pem").string()});
  }
  TlsProbeOptions Verified() const {
    TlsProbeOptions o;
    o.ca_file = (TestCa() / "ca.pem").string();
    return o;
  }

  TestServer server{TestServer::Deferred{}};
};

// Everything but the Date line, which moves with the clock.
std::string WithoutDate(const client::HttpAnswer& a) {
  std::string out = std::to_string(a.status) + "\n";
  for (const auto& [k, v] : a.header_list)
    if (k != "Date") out += k + ": " + v + "\n";
  return out + a.body;
}

TEST_F(Https, AnswersAreThoseOfPlainHttp) {
  client::Client plain = server.Guest();
  client::Client tls = TlsClient();
  ASSERT_EQ(tls.Logon("REVeduro", kTestPassword).status, 200);
  const client::HeaderList gzip{{"Accept-Encoding", "gzip"}, {"Origin", "http://page.example"}};
  ASSERT_EQ(plain.Call("POST", "root/Calculator.SavePerson", R"(["u1","Ann","NZ","x"])").status, 200);
  struct Case {
    const char* what;
    std::function<client::HttpAnswer(client::Client&)> ask;
  } cases[] = {
      {"signed help", [](client::Client& c) { return c.Call("GET", "root/Calculator.help"); }},
      {"ListPeople, gzip, cross-origin",
       [&](client::Client& c) { return c.Call("POST", "root/Calculator.ListPeople", "[\"\"]", gzip); }},
      {"a nonce", [](client::Client& c) { return c.Request("GET", "/root/auth?UserName=REVeduro"); }},
      {"unsigned method", [](client::Client& c) { return c.Request("GET", "/root/Calculator.help"); }},
      {"not found", [](client::Client& c) { return c.Request("GET", "/elsewhere"); }},
      {"preflight",
       [](client::Client& c) {
         return c.Request("OPTIONS", "/root/Calculator.help", {},
                          {{"Origin", "http://page.example"}, {"Access-Control-Request-Headers", "x"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WithoutDate(c.ask(tls)), WithoutDate(c.ask(plain)));
  }
}

TEST_F(Https, OnlyTls12And13WithHttp11) {
  struct Case {
    const char* what;
    // The versions the client offers. A max of 0 sets no upper limit, so the row without ALPN,
    // from 1.2 up, ends at 1.3.
    int min, max;
    // Empty means that the client offers no protocol, and then none is agreed on. Offering only h2
    // is different: the handshake fails instead of going on without a common protocol.
    std::string alpn;
    bool ok;
    const char* version;
  } cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, 0, "http/1.1", true, "TLSv1.3"},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "http/1.1", true, "TLSv1.2"},
      {"no ALPN", TLS1_2_VERSION, 0, "", true, "TLSv1.3"},
      {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "http/1.1", false, ""},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "http/1.1", false, ""},
      {"h2 only", TLS1_2_VERSION, 0, "h2", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsProbeOptions o = Verified();
    o.min_version = c.min;
    o.max_version = c.max;
    o.alpn = c.alpn;
    TlsProbe p(tls_port(), o);
    EXPECT_EQ(p.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.version(), c.version);
    EXPECT_EQ(p.alpn(), c.alpn);
    EXPECT_NE(p.Exchange("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"),
              std::string::npos);
  }
}

TEST_F(Https, TicketsResumeUntilTheirKeyIsRetired) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TlsProbeOptions o = Verified();
    // Pinned to a single version, since the two hand out tickets differently: 1.2 within the
    // handshake, 1.3 after it.
    o.min_version = o.max_version = version;
    SSL_SESSION* session = nullptr;
    {
      TlsProbe first(tls_port(), o);
      ASSERT_TRUE(first.ok());
      first.Exchange("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n");  // TLS 1.3 sends tickets late
      session = first.session();
    }
    auto resumes = [&] {
      TlsProbeOptions r = o;
      r.resume = session;
      TlsProbe again(tls_port(), r);
      return again.ok() && again.reused();
    };
    EXPECT_TRUE(resumes());
    server.parts.http->tls()->RotateTicketKeys();
    EXPECT_TRUE(resumes()) << "an older key still opens its tickets";
    // Starts at 1 because one rotation is done already: with N keys kept, these N - 1 make N in
    // all, just enough to push out the key that sealed the ticket.
    for (size_t i = 1; i < http::TlsContext::kTicketKeysKept; ++i)
      server.parts.http->tls()->RotateTicketKeys();
    EXPECT_FALSE(resumes()) << "a retired key's tickets give a full handshake";
    SSL_SESSION_free(session);
  }
}

// TLS 1.3 clients use a ticket once, so each resumption must hand out the
// next ticket; otherwise every other connection of a client makes a full
// handshake.
int tickets_seen = 0;
TEST_F(Https, EveryResumptionGivesTheNextTicket) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Client caching must be on for the callback to run at all; the internal store is off, so the
  // context keeps no session and what is resumed comes from ssl itself.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // OpenSSL takes a plain function pointer here, so the lambda can capture nothing and the count
  // lives outside the test.
  SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
    ++tickets_seen;
    return 0;  // not kept: the connection object holds its session
  });
  // One object for all three connections: it holds the last session it was given and offers that
  // on the next connect.
  SSL* ssl = SSL_new(ctx);
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectLoopback(tls_port());
    ASSERT_GE(fd, 0);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(SSL_session_reused(ssl), i > 0 ? 1 : 0) << "connection " << i;
    // Under TLS 1.3 tickets follow the handshake and are taken in while reading, so the count
    // starts here and is complete once the loop below has read to the close.
    tickets_seen = 0;
    const std::string req = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(tickets_seen, 1) << "connection " << i;
    // Needed before SSL_clear, which drops a session whose connection was not shut down; the next
    // connect would then have nothing to resume.
    SSL_shutdown(ssl);
    SSL_clear(ssl);  // keeps the session for the next connection
    ::close(fd);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(Https, BadPairsAreRefusedAndTheOldOneStays) {
  const fs::path home = server.home.path();
  TlsProbe open(tls_port(), Verified());
  ASSERT_TRUE(open.ok());
  // Makes a new connection at each call, so it shows the certificate in use at that moment, unlike
  // open, which keeps the one from its own handshake.
  auto subject = [&] { return TlsProbe(tls_port(), Verified()).subject(); };
  EXPECT_EQ(subject(), "/CN=localhost");

  // A key that is not the certificate's.
  fs::copy_file(TestCa() / "second.pem", home / "cert.pem", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(server.parts.http->ReloadTls());
  EXPECT_EQ(subject(), "/CN=localhost");
  // The right pair, but a key that others may read.
  UsePair(home, "second");
  // UsePair has just closed the file to others, so this bit is the only thing wrong with the pair.
  fs::permissions(home / "key.pem", fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(server.parts.http->ReloadTls());
  EXPECT_EQ(subject(), "/CN=localhost");
  // No files at all.
  fs::remove(home / "cert.pem");
  EXPECT_FALSE(server.parts.http->ReloadTls());
  // And then a good one: new connections get it, the open one is served on.
  UsePair(home, "second");
  EXPECT_TRUE(server.parts.http->ReloadTls());
  EXPECT_EQ(subject(), "/CN=second localhost");
  EXPECT_NE(open.Exchange("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"),
            std::string::npos);
  EXPECT_EQ(open.subject(), "/CN=localhost");
}

// A TCP connection that starts a ClientHello and says no more.
struct Stalled {
  explicit Stalled(uint16_t port) {
    fd = ConnectLoopback(port, 10);
    // A record header announcing 512 bytes of handshake (0x0200), then the type byte of a
    // ClientHello. The server has six bytes and waits for the rest.
    connected = fd >= 0 && ::send(fd, "\x16\x03\x01\x02\x00\x01", 6, 0) == 6;
  }
  ~Stalled() { ::close(fd); }
  // True once the server has closed it (without a byte of answer).
  bool Closed() {
    char c;
    // Zero means an orderly close. A byte of answer gives 1, and a reset or a timeout gives -1, so
    // none of these counts as closed.
    return ::recv(fd, &c, 1, 0) == 0;
  }
  int fd = -1;
  bool connected = false;
};

TEST_F(Https, AStalledHandshakeIsClosedAtItsDeadline) {
  Stalled stalled(tls_port());
  ASSERT_TRUE(stalled.connected);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.Closed());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));  // its deadline (400 ms), give or take a sweep
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The first nine bytes of a connection decide whether TLS state is made
// for it at all.
TEST(FirstRecordSize, TakesOnlyTheStartOfAPlausibleClientHello) {
  struct Case {
    const char* what;
    // Five bytes of record header (type, version, length) and four of handshake header (type,
    // length in three bytes).
    std::array<unsigned char, http::kClientHelloHead> head;
    // The record with its header: 0x0200 is 512, plus 5 makes 517, and 0x4000 is 16384, which
    // makes 16389. The hello's own length has a limit too: 0x004000 passes and 0x004001 does not.
    // nullopt stands for a start that is refused.
    std::optional<size_t> record;
  };
  const Case cases[] = {
      {"a browser's 512-byte hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc}, 517},
      {"a hello of the largest size taken", {0x16, 0x03, 0x03, 0x40, 0x00, 0x01, 0x00, 0x40, 0x00}, 16389},
      {"a hello one byte larger", {0x16, 0x03, 0x03, 0x40, 0x00, 0x01, 0x00, 0x40, 0x01}, std::nullopt},
      {"a hello of 131,000 bytes", {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x01, 0xff, 0xb8}, std::nullopt},
      {"a record over 2^14 bytes", {0x16, 0x03, 0x01, 0x40, 0x01, 0x01, 0x00, 0x01, 0x00}, std::nullopt},
      {"a record too short for a handshake header", {0x16, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
      {"another handshake message first", {0x16, 0x03, 0x01, 0x00, 0x40, 0x02, 0x00, 0x00, 0x3c}, std::nullopt},
      {"an alert record", {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28, 0x00, 0x00}, std::nullopt},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T'}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::FirstRecordSize(c.head.data()), c.record) << c.what;
}

TEST(HttpsLimits, AnOversizedClientHelloIsRefusedAtItsHeader) {
  TestServer server{TestServer::Deferred{}};
  UsePair(server.home.path(), "server");
  WriteFile(server.home / "varnholtsample.ini", BaseIni(kTlsIni));
  server.options.http.handshake_timeout = std::chrono::minutes(5);  // not what closes it
  server.Start();
  ASSERT_TRUE(server.result.ok) << server.result.message;
  // Six bytes go out with the connect; the three sent next complete the nine that decide, 0x01ffb8
  // being 131,000.
  Stalled big(server.parts.http->tls_port());
  ASSERT_TRUE(big.connected);
  // The length of a ClientHello of 131,000 bytes, in a record of 512.
  ASSERT_EQ(::send(big.fd, "\x01\xff\xb8", 3, MSG_NOSIGNAL), 3);
  // Far below the five minutes of the handshake timeout: if the hello were not refused at its
  // header, recv would give up with -1 and Closed would be false.
  const timeval wait{60, 0};
  ::setsockopt(big.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_TRUE(big.Closed()) << "closed for what it announced, long before its deadline";
  client::Client good(client::ServerAddress{"127.0.0.1", server.parts.http->tls_port(), "/", true},
                      client::TlsOptions{(TestCa() / "ca.pem").string()});
  EXPECT_EQ(good.Request("GET", "/root/timestamp").status, 200);
}

TEST(HttpsLimits, HandshakesCountAgainstTheCapAndGiveWayFirst) {
  TestServer server{TestServer::Deferred{}};
  UsePair(server.home.path(), "server");
  // The cap has to stand before kTlsIni, whose [tls] line would otherwise take it into that
  // section.
  WriteFile(server.home / "varnholtsample.ini", BaseIni("max_connections=3\n" + kTlsIni));
  server.Start();
  ASSERT_TRUE(server.result.ok) << server.result.message;
  // Held by pointer because Stalled closes its descriptor when destroyed: a vector that copied the
  // objects while growing would close sockets still in use.
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(std::make_unique<Stalled>(server.parts.http->tls_port()));
  // A connect can return before the server has accepted, so the count is awaited; a newcomer sent
  // too early would find room and prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return server.parts.http->OpenConnections() == 3; })) << "all three accepted";
  // At the cap a newcomer is served: a waiting handshake makes room (the one
  // waiting longest on the newcomer's I/O thread), long before its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.NewClient().Request("GET", "/root/timestamp").status, 200);
  std::vector<pollfd> fds;
  // A socket closed by the other side becomes readable, so poll reports the handshake that gave
  // way, while one still waiting has nothing to read.
  for (auto& s : stalled) fds.push_back({s->fd, POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 2000), 1) << "one handshake gave way";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Https, TheCommandLineClientVerifiesTheServer) {
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_port()) + "/";
  const std::map<std::string, std::string> env{{"VARNHOLTSAMPLE_PASSWORD", kTestPassword}};
  Process trusted({"--server", url, "--ca-file", (TestCa() / "ca.pem").string(), "Calculator.help"}, env,
                  false, {}, VARNHOLT_CALL_EXE);
  EXPECT_EQ(trusted.Wait(), 0) << trusted.output();
  EXPECT_EQ(trusted.output(), "hello\n");
  Process stranger({"--server", url, "--ca-file", (TestCa() / "other-ca.pem").string(), "Calculator.help"},
                   env, false, {}, VARNHOLT_CALL_EXE);
  EXPECT_EQ(stranger.Wait(), 1);
  EXPECT_NE(stranger.output().find("certificate verify failed"), std::string::npos) << stranger.output();
  EXPECT_NE(stranger.output().find("with --ca-file FILE"), std::string::npos) << stranger.output();
  // The wrong scheme either way is explained in a sentence.
  struct Case {
    std::string url, hint;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/", "does not speak HTTPS on that port"},
      {"http://127.0.0.1:" + std::to_string(tls_port()) + "/", "if it speaks HTTPS on that port, use https://"},
  };
  for (const auto& c : cases) {
    Process wrong({"--server", c.url, "--ca-file", (TestCa() / "ca.pem").string(), "Calculator.help"}, env, false,
                  {}, VARNHOLT_CALL_EXE);
    EXPECT_EQ(wrong.Wait(), 1);
    EXPECT_NE(wrong.output().find(c.hint), std::string::npos) << wrong.output();
  }
}

TEST(HttpsStart, AKeyOthersMayReadStopsTheStart) {
  TestServer server{TestServer::Deferred{}};
  UsePair(server.home.path(), "server");
  // Adds the read bit for others to the owner's 0600, which gives the 0604 that the message must
  // name.
  fs::permissions(server.home / "key.pem", fs::perms::others_read, fs::perm_options::add);
  WriteFile(server.home / "varnholtsample.ini", BaseIni(kTlsIni));
  server.Start();
  EXPECT_FALSE(server.result.ok);
  EXPECT_EQ(server.result.step, 9);
  EXPECT_NE(server.result.message.find("may be read by other users (mode 0604)"), std::string::npos)
      << server.result.message;
}

// The real program: SIGHUP loads the new pair, and a connection opened
// before it is served on.
TEST(HttpsReload, SighupServesTheNewPairAndKeepsOpenConnections) {
  TempDir home;
  UsePair(home.path(), "server");
  WriteFile(home / "varnholtsample.ini", BaseIni("[tls]\nport=0\ncertificate=cert.pem\nkey=key.pem\n", 0));
  Process p({"-c"}, {{"VARNHOLTSAMPLE_HOME", home.path().string()}});
  ASSERT_TRUE(p.WaitFor("Press [Enter]")) << p.output();
  const uint16_t tls = p.TlsPort();
  ASSERT_NE(tls, 0) << p.output();
  TlsProbeOptions o;
  o.ca_file = (TestCa() / "ca.pem").string();
  TlsProbe open(tls, o);
  ASSERT_TRUE(open.ok());
  UsePair(home.path(), "second");
  p.Signal(SIGHUP);
  // The signal is handled at some later moment, so the message is awaited; a probe made at once
  // could still meet the old pair.
  ASSERT_TRUE(p.WaitFor("TLS certificate reloaded from")) << p.output();
  EXPECT_EQ(TlsProbe(tls, o).subject(), "/CN=second localhost");
  EXPECT_NE(open.Exchange("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"),
            std::string::npos);
  // The Enter that the prompt asks for; it ends the program, and the exit code shows that it ended
  // in order.
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0) << p.output();
}

// Anyone who can reach the TLS port can fail handshakes as fast as they
// connect: plain HTTP, a hello that is none, or a close before any byte.
// They are request traffic, so they must not roll the event log over: with
// one event file of 64 KB, thousands of them leave its first line in place.
TEST(HttpsLog, FailedHandshakesNeverRollTheEventLogOver) {
  TempDir home;
  UsePair(home.path(), "server");
  WriteFile(home / "varnholtsample.ini",
            BaseIni("log_max_size=64K\nlog_max_files=1\n[tls]\nport=0\ncertificate=cert.pem\nkey=key.pem\n", 0));
  Process p({"-c"}, {{"VARNHOLTSAMPLE_HOME", home.path().string()}, {"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(p.WaitFor("Press [Enter]")) << p.output();
  const uint16_t tls = p.TlsPort();
  ASSERT_NE(tls, 0) << p.output();
  // Collects the files whose names carry eight digits and then six, and no others. A rollover
  // would show as a second name or a different one.
  auto event_logs = [&] {
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(home.path()))
      if (std::regex_match(e.path().filename().string(), std::regex(R"(varnholtsample \d{8} \d{6}\.log)")))
        logs.push_back(e.path());
    return logs;
  };
  ASSERT_EQ(event_logs().size(), 1u);
  const fs::path event_log = event_logs()[0];
  std::string first_line;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = ReadFile(event_log);
    // Valid only once there is a newline, which is the condition returned next; before that it
    // could hold a half-written line.
    first_line = text.substr(0, text.find('\n'));
    return text.find('\n') != std::string::npos;
  }));
  const std::string sends[] = {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string(5, '\x16') + "garbage", ""};
  std::atomic<uint64_t> failed{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&, t] {
      // Counts the thread as finished when its function returns. It is declared first and so
      // destroyed last, after the io_context is gone.
      struct Done {
        std::atomic<int>& n;
        ~Done() { ++n; }
      } done{finished};
      boost::asio::io_context ioc;
      // The total is shared by the four threads and may end slightly over: the other three can be
      // past this test when it reaches 6000, which allows up to 6003.
      for (uint64_t i = 0; failed < 6000; ++i) {
        boost::asio::ip::tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), tls}, ec);
        if (ec) continue;
        // Starting from its own number, each thread goes through the three kinds in turn; thread 1
        // begins with the garbage.
        const std::string& send = sends[(i + t) % std::size(sends)];
        boost::asio::write(s, boost::asio::buffer(send), ec);
        s.close(ec);
        ++failed;
      }
    });
  // Joining at once would leave the pipe unread; once it is full the program would block on its
  // own output and stop answering.
  while (finished < 4) {
    p.Drain();  // the console echo comes to our pipe
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : flood) t.join();
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0) << p.output();
  ASSERT_EQ(event_logs(), std::vector<fs::path>{event_log})
      << "the event log moved on after " << failed << " failed handshakes";
  const std::string text = ReadFile(event_log);
  EXPECT_TRUE(text.starts_with(first_line + "\n")) << text.substr(0, 2000);
  EXPECT_NE(text.find("TLS handshake with 127.0.0.1 failed"), std::string::npos) << "failures are still said";
}

}  // namespace
}  // namespace vh::testing
