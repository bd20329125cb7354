// varnholtsample-call against an in-process server: one signed call per run,
// the result as a person reads it, the password never from the command line,
// and the session closed afterwards.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/process.h"
#include "model/records.h"
#include "test_server.h"

namespace vh::testing {
namespace {

class CallTool : public ::testing::Test {
 protected:
  // Runs the tool against the server; returns the exit code, output in `out`.
  int Call(std::vector<std::string> args, std::map<std::string, std::string> env = {},
           std::vector<std::string> launcher = {}) {
    args.insert(args.begin(), {"--server", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    if (!env.count("VARNHOLTSAMPLE_PASSWORD")) env["VARNHOLTSAMPLE_PASSWORD"] = kTestPassword;
    // Device tokens go to the test's own folder, never the runner's home.
    if (!env.count("XDG_STATE_HOME")) env["XDG_STATE_HOME"] = (server.home / "state").string();
    Process p(args, env, false, launcher, VARNHOLT_CALL_EXE);
    const int code = p.Wait();
    out = p.output();
    return code;
  }
  size_t Sessions() const { return server.parts.rest->sessions().Count(); }

  TestServer server;
  std::string out;
};

TEST_F(CallTool, CallsPrintsAndLogsOut) {
  EXPECT_EQ(Call({"Calculator.help"}), 0) << out;
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(Sessions(), 0u) << "the tool logs out";

  EXPECT_EQ(Call({"Calculator.SavePerson", "u1", "Zoë \"Q\"", "NZ", "1 Main St"}), 0) << out;
  EXPECT_EQ(Call({"Calculator.ListPeople", ""}), 0) << out;
  // JSON text in the result is printed parsed and indented.
  EXPECT_EQ(out,
            "{\n  \"rows\": [\n    {\n      \"ID\": 1,\n      \"userid\": \"u1\",\n"
            "      \"name\": \"Zoë \\\"Q\\\"\",\n      \"country\": \"NZ\",\n"
            "      \"address\": \"1 Main St\"\n    }\n  ]\n}\n");

  EXPECT_EQ(Call({"--json", "NetAuth.SubmitPass", "\"a\"", "\"b\"", "\"c\""}), 0) << out;
  EXPECT_EQ(out, "false\n") << "a result that is not text is printed as JSON";
  EXPECT_EQ(Sessions(), 0u);
}

TEST_F(CallTool, PasswordComesFromAFileOrTheEnvironment) {
  WriteFile(server.home / "pw", std::string(kTestPassword) + "\n");
  EXPECT_EQ(Call({"--password-file", (server.home / "pw").string(), "Calculator.help"},
                 {{"VARNHOLTSAMPLE_PASSWORD", "wrong"}}),
            0)
      << out;
  EXPECT_EQ(Call({"--password-env=MY_PW", "Calculator.help"},
                 {{"MY_PW", kTestPassword}, {"VARNHOLTSAMPLE_PASSWORD", "wrong"}}),
            0)
      << out;
  EXPECT_EQ(Call({"--password-env", "UNSET_PW", "Calculator.help"}), 1);
  EXPECT_NE(out.find("UNSET_PW is not set"), std::string::npos) << out;
}

// The tool keeps the device token of each account it logged on as, alone
// readable by its user, and shows it: a guesser at the same address (this
// test's own client) then does not lock it out.
TEST_F(CallTool, KeepsItsDeviceTokenAndLogsOnWhileItsAddressGuesses) {
  ASSERT_EQ(Call({"--user", "User", "Calculator.help"}), 0) << out;
  const auto file = server.home / "state" / "varnholtsample" / "device-tokens";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
  const std::string kept = ReadFile(file);
  EXPECT_TRUE(kept.starts_with("http://127.0.0.1:" + std::to_string(server.port()) + "/\tuser\t")) << kept;

  for (int i = 0; i < 10; ++i) server.NewClient().Logon("User", "guess");
  EXPECT_EQ(Call({"--user", "User", "Calculator.help"}, {{"XDG_STATE_HOME", (server.home / "other").string()}}), 1)
      << "without the token the address's limit holds";
  EXPECT_NE(out.find("failed: 429"), std::string::npos) << out;
  EXPECT_EQ(Call({"--user", "User", "Calculator.help"}), 0) << out;
  EXPECT_EQ(ReadFile(file), kept) << "the same token, still trusted";

  std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_EQ(Call({"--user", "User", "Calculator.help"}), 1) << "a token others could read is not shown";
  EXPECT_NE(out.find("is not a file of this user's alone"), std::string::npos) << out;
}

// Whatever sits in the token file's place (a pipe left there by anyone who
// may write in the folder), the tool neither waits on it nor uses it, and
// puts a file of its own there.
TEST_F(CallTool, SomethingElseInTheTokenFilesPlaceIsNotUsed) {
  const auto dir = server.home / "state" / "varnholtsample";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "device-tokens").c_str(), 0600), 0);
  EXPECT_EQ(Call({"--user", "User", "Calculator.help"}, {}, {"timeout", "20"}), 0) << "not waiting: " << out;
  EXPECT_NE(out.find("is not a file of this user's alone"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "device-tokens"));
}

// A server that answers every logon with a device token of `token`, and
// anything else with a nonce. One request per connection.
class TokenServer {
 public:
  explicit TokenServer(std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TokenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
      std::string request;
      char buf[4096];
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
        request.append(buf, static_cast<size_t>(n));
      const std::string body = request.find("Password=") != std::string::npos
          ? "{\"result\":\"1+" + std::string(64, 'A') + "\",\"devicetoken\":\"" + token_ + "\"}"
          : "{\"result\":\"" + std::string(64, '0') + "\"}";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::write(c, answer.data() + at, answer.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
  }
  const std::string token_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// What one server answers as its token (a server that is not what it says,
// or anyone between the tool and a server over plain HTTP) must not cost the
// tokens the tool keeps for the other servers, nor stand in for theirs.
TEST_F(CallTool, AServersTokenCostsNoOtherServersToken) {
  ASSERT_EQ(Call({"--user", "User", "Calculator.help"}), 0) << out;
  const std::string here = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const std::string& token : {std::string(2 << 20, 'a'), "x\\n" + here + "\\tuser\\t" + std::string(96, 'f')}) {
    TokenServer other(token);
    Call({"--user", "User", "--server", other.url(), "Calculator.help"});
  }
  for (int i = 0; i < 10; ++i) server.NewClient().Logon("User", "guess");
  EXPECT_EQ(Call({"--user", "User", "Calculator.help"}), 0) << "this server's token is still shown: " << out;
}

TEST_F(CallTool, FailuresExitNonZeroWithTheServersText) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    const char* text;
  } cases[] = {
      {{"Calculator.help"}, {{"VARNHOLTSAMPLE_PASSWORD", "wrong"}}, 1,
       "logon as REVeduro at http://127.0.0.1:"},
      {{"Calculator.help"}, {{"VARNHOLTSAMPLE_PASSWORD", "wrong"}}, 1, "Invalid password"},
      {{"--user", "Admin", "Calculator.help"}, {}, 1, "Calculator.help failed: 403"},
      {{"Calculator.Nope"}, {}, 1, "Calculator.Nope failed: 404"},
      {{"Calculator.Nope"}, {}, 1, "The server has no method Calculator.Nope: a name is Service.Method"},
      {{"--password", "qwertyz", "Calculator.help"}, {}, 2, "never taken as an argument"},
      {{"help"}, {}, 2, "is not of the form Service.Method"},
      {{}, {}, 2, "no Service.Method given"},
      {{"--json", "Calculator.ListPeople", "{"}, {}, 2, "is not a JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Call(c.args, c.env), c.code) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  EXPECT_EQ(Sessions(), 0u) << "a failed call still logs out";
}

TEST_F(CallTool, WithoutPasswordOrTerminalItSaysWhatToDo) {
  // setsid: no controlling terminal to ask on.
  EXPECT_EQ(Call({"Calculator.help"}, {{"VARNHOLTSAMPLE_PASSWORD", ""}}, {"setsid", "-w"}), 2);
  EXPECT_NE(out.find("no password: set VARNHOLTSAMPLE_PASSWORD"), std::string::npos) << out;
}

// The operator's front to account administration on the admin listener.
TEST(CallToolAdmin, ListsSetsAndRemovesAccounts) {
  TestServer server(BaseIni("admin_port=0\n"));  // a free port, which the listener reports
  const uint16_t admin_port = server.parts.admin->port();
  model::Database& db = *server.parts.database;
  model::WriteTransaction(db, [&](model::Connection& c) {
    model::AuthUser bob;
    bob.LogonName = "bob";
    bob.GroupRights = model::LoadFirst<model::AuthGroup>(c, "Ident = ?", {"User"}).ID;
    bob.SetPassword("old-password");
    model::Add(db, c, bob);
  });
  auto bob = server.NewClient();
  ASSERT_EQ(bob.Logon("bob", "old-password").status, 200);
  const std::string admin = "http://127.0.0.1:" + std::to_string(admin_port) + "/";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;
  } cases[] = {
      {{"accounts"}, 0, "bob\tgroup User\t1 session(s)\tlast logon 20"},
      {{"sessions", "bob"}, 0, "session "},
      {{"password", "bob"}, 0, "bob: password set; 1 session(s) closed"},
      {{"remove", "bob"}, 0, "bob: removed; 0 session(s) closed"},
      {{"remove", "bob"}, 1, "remove bob failed: 404 no account bob"},
      {{"remove", "REVeduro"}, 1, "made again at every start"},
      {{"frob"}, 2, "unknown command frob"},
      {{"remove"}, 2, "remove takes the account's name"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"--admin", admin};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Process p(args, {{"VARNHOLTSAMPLE_PASSWORD", "new-password"}}, false, {}, VARNHOLT_CALL_EXE);
    EXPECT_EQ(p.Wait(), k.code) << k.args[0];
    EXPECT_NE(p.output().find(k.output), std::string::npos) << p.output();
  }
  EXPECT_NE(server.NewClient().Logon("bob", "new-password").body.find("Unknown user"), std::string::npos);
}

TEST(CallToolServer, AddressesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* prefix;
    bool tls;
  } good[] = {
      {"http://127.0.0.1:8080/", "127.0.0.1", 8080, "/", false},
      {"http://localhost", "localhost", 80, "/", false},
      {"http://[::1]:81/api", "::1", 81, "/api/", false},
      {"https://example.org/vs/", "example.org", 443, "/vs/", true},
      {"https://127.0.0.1:8443", "127.0.0.1", 8443, "/", true},
  };
  for (const Case& c : good) {
    client::ServerAddress a = client::ParseServerAddress(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.prefix, c.prefix) << c.url;
    EXPECT_EQ(a.tls, c.tls) << c.url;
  }
  for (const char* bad : {"127.0.0.1:8080", "ftp://x/", "http://u:p@x/", "http://x:0/", "http:///a",
                          "http://x/?q=1"})
    EXPECT_THROW(client::ParseServerAddress(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vh::testing
