// The admin listener over loopback: health, and a backup taken while writes go on.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <set>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "model/database.h"
#include "model/records.h"
#include "black_hole.h"
#include "test_server.h"
#include "wire.h"

namespace vh::host {
namespace {

using testing::TestServer;

class AdminTest : public ::testing::Test {
 protected:
  // The admin listener binds a free port and says which.
  explicit AdminTest(const std::string& extra = "") {
    server.emplace(testing::BaseIni("admin_port=0\nbackups_kept=2\n" + extra));
    admin_port = server->parts.admin ? server->parts.admin->port() : 0;
  }
  client::HttpAnswer Admin(const char* method, const char* path) {
    return client::Client("127.0.0.1", admin_port).Request(method, path);
  }
  // Each request's status, and a text its answer holds.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* in_body;
  };
  void ExpectAnswers(std::initializer_list<Case> cases) {
    for (const auto& k : cases) {
      auto a = Admin(k.method, k.path);
      EXPECT_EQ(a.status, k.status) << k.method << " " << k.path << ": " << a.body;
      EXPECT_NE(a.body.find(k.in_body), std::string::npos) << a.body;
    }
  }
  uint16_t admin_port = 0;
  std::optional<TestServer> server;
};

TEST_F(AdminTest, HealthAnswers) {
  ExpectAnswers({
      {"GET", "/live", 200, R"("status":"live")"},
      {"GET", "/ready", 200, R"("status":"ready")"},
      {"GET", "/ready", 200, R"("ldap":"not configured")"},
      {"POST", "/live", 405, "use GET"},
      {"GET", "/backup", 405, "use POST"},
      {"GET", "/other", 404, "not found"},
      {"GET", "/metrics", 200, "# TYPE varnholtsample_requests_total counter"},
      {"GET", "/metrics", 200, "varnholtsample_sessions "},
      {"GET", "/metrics", 200, "\nprocess_resident_memory_bytes "},
      {"GET", "/metrics", 200, "\nprocess_open_fds "},
      {"GET", "/metrics", 200, "\nprocess_cpu_seconds_total "},
      {"GET", "/metrics", 200, "\nprocess_start_time_seconds "},
      {"POST", "/metrics", 405, "use GET"},
  });
  // The main port knows none of it.
  EXPECT_EQ(server->NewClient().Request("GET", "/live").status, 404);
  // Every request is counted in both its count and its duration, answers
  // of the HTTP layer (a 400 here) included.
  auto count_of = [&](const std::string& line_start) {
    const std::string text = Admin("GET", "/metrics").body;
    const size_t at = text.find("\n" + line_start);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(text.find(' ', at + 1)));
  };
  const double requests = count_of(R"(varnholtsample_requests_total{kind="http",status="400"})");
  const double timed = count_of(R"(varnholtsample_request_duration_seconds_count{kind="http"})");
  EXPECT_TRUE(testing::RawExchange(server->port(), "GET /root/timestamp HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
                  .starts_with("HTTP/1.1 400 "));
  EXPECT_EQ(count_of(R"(varnholtsample_requests_total{kind="http",status="400"})"), std::max(requests, 0.0) + 1);
  EXPECT_EQ(count_of(R"(varnholtsample_request_duration_seconds_count{kind="http"})"), std::max(timed, 0.0) + 1);
}

class AdminWithDeadLdap : public AdminTest {
 protected:
  AdminWithDeadLdap() : AdminTest("[ldap]\nuri=ldap://127.0.0.1:1\ntimeout=1\n") {}
};

TEST_F(AdminWithDeadLdap, AnUnreachablePeerIsDegradedNotDown) {
  auto a = Admin("GET", "/ready");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("status":"degraded")"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("ldap":"unreachable: )"), std::string::npos) << a.body;
}

// An LDAP server that takes the connection and never answers StartTLS, with
// a time-out of 30 s: /ready answers without waiting for it (the check
// runs on), names it as not answering, and /live is answered meanwhile.
TEST(AdminChecks, APeerThatNeverAnswersHoldsUpNeitherLiveNorReady) {
  TestServer server{TestServer::Deferred{}};
  testing::BlackHole ldap;  // destroyed first: the check in progress then ends
  testing::WriteFile(server.home / "varnholtsample.ini",
                     testing::BaseIni("admin_port=0\n[ldap]\nuri=ldap://127.0.0.1:" + std::to_string(ldap.port()) +
                                      "\nstarttls=true\ntimeout=30\n"));
  server.Start();
  ASSERT_TRUE(server.result.ok) << server.result.message;
  ASSERT_TRUE(server.parts.admin);
  client::Client admin("127.0.0.1", server.parts.admin->port());
  for (int i = 0; i < 3; ++i) {  // the second and third find the first check still running
    auto ready = admin.Request("GET", "/ready");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_NE(ready.body.find(R"("status":"degraded")"), std::string::npos) << ready.body;
    EXPECT_NE(ready.body.find(R"("ldap":"unreachable: no answer after )"), std::string::npos) << ready.body;
    EXPECT_NE(ready.body.find(R"("database":"ok")"), std::string::npos) << ready.body;
    EXPECT_EQ(admin.Request("GET", "/live").status, 200);
  }
}

// Once the main listener stops taking connections, /ready says so while
// its connections drain.
TEST_F(AdminTest, ReadyIsDownOnceTheMainListenerStops) {
  server->parts.http->Stop();
  auto ready = Admin("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find(R"("listener":"down")"), std::string::npos) << ready.body;
  EXPECT_EQ(Admin("GET", "/live").status, 200);
}

// A member of staff leaves: the operator sees the account and its session,
// sets a password (the session closes), then removes the account (its new
// session closes, and it can no longer log on).
TEST_F(AdminTest, AccountsAreListedChangedAndRemovedAndTheirSessionsClose) {
  model::Database& db = *server->parts.database;
  model::WriteTransaction(db, [&](model::Connection& c) {
    model::AuthUser alice;
    alice.LogonName = "alice";
    alice.DisplayName = "Alice A.";
    alice.GroupRights = model::LoadFirst<model::AuthGroup>(c, "Ident = ?", {"User"}).ID;
    alice.SetPassword("old-password");
    ASSERT_GT(model::Add(db, c, alice), 0);
  });
  auto as_alice = [&](const char* password) {
    auto c = server->NewClient();
    EXPECT_EQ(c.Logon("alice", password).status, 200);
    return c;
  };
  auto first = as_alice("old-password");
  ASSERT_EQ(first.Call("GET", "root/Calculator.help").status, 200);

  auto listed = boost::json::parse(Admin("GET", "/accounts").body).at("accounts").as_array();
  bool found = false;
  for (const auto& a : listed)
    if (a.at("name") == "alice") {
      found = true;
      EXPECT_EQ(a.at("group"), "User");
      EXPECT_EQ(a.at("sessions"), 1);
      EXPECT_TRUE(a.at("lastLogon").is_int64()) << a;
    }
  EXPECT_TRUE(found) << listed;
  EXPECT_NE(Admin("GET", "/accounts/Alice/sessions").body.find(R"("madeACall":true)"), std::string::npos);

  auto set = client::Client("127.0.0.1", admin_port).Request("PUT", "/accounts/alice/password", R"({"password":"new-password"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_NE(set.body.find(R"("sessionsClosed":1)"), std::string::npos) << set.body;
  EXPECT_EQ(first.Call("GET", "root/Calculator.help").status, 403) << "its session closed at once";
  EXPECT_EQ(server->NewClient().Logon("alice", "old-password").status, 403);
  auto second = as_alice("new-password");

  ExpectAnswers({
      {"DELETE", "/accounts/REVeduro", 409, "made again at every start"},
      {"DELETE", "/accounts/nobody", 404, "no account nobody"},
      {"DELETE", "/accounts/%zz", 400, "percent-encoded"},
      {"PUT", "/accounts/alice/password", 400, "not empty"},
      {"POST", "/accounts", 405, "use GET"},
      {"DELETE", "/accounts/alice", 200, R"("sessionsClosed":1)"},
      {"DELETE", "/accounts/alice", 404, "no account alice"},
  });
  EXPECT_EQ(second.Call("GET", "root/Calculator.help").status, 403);
  EXPECT_NE(server->NewClient().Logon("alice", "new-password").body.find("Unknown user"), std::string::npos);
}

// Reachable from other hosts, the admin listener answers only /live, /ready
// and /metrics without its token, and everything with it; the start-up line
// lists what it answers.
TEST(AdminToken, NeededOffLoopbackAndCheckedWhenSet) {
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with a token" : "without a token");
    TestServer server{TestServer::Deferred{}};
    const std::string token = "0123456789abcdef0123456789abcdef";
    testing::WriteFile(server.home / "admin.token", token + "\n");
    testing::WriteFile(server.home / "varnholtsample.ini",
                       testing::BaseIni(std::string("admin_port=0\nadmin_bind=0.0.0.0\n") +
                                        (with_token ? "admin_token_file=admin.token\n" : "")));
    std::ostringstream log;
    {
      auto logger = std::make_shared<spdlog::logger>("admin", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
      logger->set_level(spdlog::level::info);
      const auto before = spdlog::default_logger();
      spdlog::set_default_logger(logger);
      server.Start();
      spdlog::set_default_logger(before);
    }
    ASSERT_TRUE(server.result.ok) << server.result.message;
    const std::string line = "Admin listener on 0.0.0.0:" + std::to_string(server.parts.admin->port()) +
                             (with_token ? " (/live, /ready, /metrics, /backup, /accounts)" : " (/live, /ready, /metrics)\n");
    EXPECT_NE(log.str().find(line), std::string::npos) << log.str();
    client::Client admin("127.0.0.1", server.parts.admin->port());
    EXPECT_EQ(admin.Request("GET", "/live").status, 200);
    EXPECT_EQ(admin.Request("GET", "/metrics").status, 200);
    EXPECT_EQ(admin.Request("POST", "/backup").status, 401);
    EXPECT_EQ(admin.Request("GET", "/accounts").status, 401);
    EXPECT_EQ(admin.Request("POST", "/backup", "", {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(admin.Request("POST", "/backup", "", {{"Authorization", "Bearer " + token}}).status,
              with_token ? 200 : 401);
  }
}

TEST_F(AdminTest, ABackupDuringWritesHoldsEveryRowWrittenBeforeIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};  // saves answered so far, numbered from 0
  std::thread writer([&] {
    auto c = server->Guest();
    for (int i = 0; !stop; ++i) {
      auto a = c.Call("POST", "root/Calculator.SavePerson", "[\"w" + std::to_string(i) + "\",\"n\",\"c\",\"a\"]");
      if (a.status != 200) ADD_FAILURE() << a.body;
      answered = i + 1;
    }
  });
  while (answered < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> paths;
  std::vector<int> before;
  for (int i = 0; i < 3; ++i) {
    before.push_back(answered.load());
    auto a = Admin("POST", "/backup");
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = boost::json::parse(a.body);
    paths.emplace_back(v.at("path").as_string());
    EXPECT_GT(v.at("bytes").to_number<int64_t>(), 0);
  }
  stop = true;
  writer.join();

  // Each copy opens, is whole, and holds every save answered before it began.
  const std::string& last = paths.back();
  model::Connection copy(last);  // with the collation its indexes name
  auto rows = [&](const char* sql) {
    std::vector<std::string> out;
    auto st = copy.Prepare(sql);
    while (st.Step()) out.emplace_back(st.ColumnText(0));
    return out;
  };
  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::set<std::string> ids;
  for (auto& id : rows("SELECT userid FROM LocalPeople")) ids.insert(id);
  for (int i = 0; i < before.back(); ++i)
    EXPECT_TRUE(ids.count("w" + std::to_string(i))) << "w" << i << " was answered before the backup";

  // backups_kept=2: the oldest of the three is gone.
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  EXPECT_TRUE(std::filesystem::exists(paths[1]));
  EXPECT_EQ(std::filesystem::path(last).parent_path(), server->home.path() / "backups");
}

// A burst of backups within one second: each answered copy is there when
// answered, and the newest backups_kept are what remains.
TEST_F(AdminTest, ABurstOfBackupsKeepsTheNewest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 14; ++i) {
    auto a = Admin("POST", "/backup");
    ASSERT_EQ(a.status, 200) << a.body;
    paths.emplace_back(boost::json::parse(a.body).at("path").as_string());
    EXPECT_TRUE(std::filesystem::exists(paths.back())) << "answered " << i << ": " << paths.back();
  }
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(server->home.path() / "backups"))
    left.insert(e.path().string());
  EXPECT_EQ(left, (std::set<std::string>{paths[12], paths[13]}));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size())
      << "no name repeats";
}

class AdminWithSmallDatabase : public AdminTest {
 protected:
  AdminWithSmallDatabase() : AdminTest("max_database_size=1M\n") {}
};

// Past max_database_size writes are refused with a clear error answer; reads,
// logons and /ready go on, nothing stored is lost, and a restart on the full
// file works.
TEST_F(AdminWithSmallDatabase, AFullDatabaseRefusesWritesAndKeepsEverythingElse) {
  auto c = server->Guest();
  const std::string filler(16 * 1024, 'a');
  std::vector<std::string> stored;
  client::HttpAnswer refused;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "p" + std::to_string(i);
    auto a = c.Call("POST", "root/Calculator.SavePerson", "[\"" + id + "\",\"n\",\"c\",\"" + filler + "\"]");
    if (a.status != 200) {
      refused = a;
      break;
    }
    stored.push_back(id);
  }
  ASSERT_EQ(refused.status, 500) << "1 MB holds fewer than 200 rows of 16 KB";
  EXPECT_NE(refused.body.find("\"errorCode\":500"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("EDatabaseError"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("the database is full: nothing was stored"), std::string::npos) << refused.body;
  for (const char* sql : {"INSERT", "UPDATE", "SAVEPOINT", "RELEASE", "COMMIT", "LocalPeople", "db3"})
    EXPECT_EQ(refused.body.find(sql), std::string::npos) << "the answer shows no SQL or file: " << refused.body;
  EXPECT_GT(stored.size(), 20u);
  auto ready = Admin("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_NE(ready.body.find(R"("status":"degraded")"), std::string::npos) << ready.body;
  EXPECT_NE(ready.body.find(R"("database":"full)"), std::string::npos) << ready.body;
  EXPECT_NE(Admin("GET", "/metrics").body.find(R"(varnholtsample_writes_refused_total{reason="full"} 1)"),
            std::string::npos);

  auto listed = [&](client::Client& by) {
    auto a = by.Call("GET", "root/Calculator.ListPeople");
    EXPECT_EQ(a.status, 200);
    size_t n = 0;
    for (const auto& id : stored) n += a.body.find("\\\"" + id + "\\\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(listed(c), stored.size()) << "reads go on";

  server->Restart();
  ASSERT_TRUE(server->result.ok) << server->result.message;
  auto again = server->Guest();
  EXPECT_EQ(listed(again), stored.size()) << "nothing stored was lost";
  EXPECT_EQ(again.Call("POST", "root/Calculator.SavePerson", "[\"new\",\"n\",\"c\",\"" + filler + "\"]").status, 500)
      << "still full after the restart";
  EXPECT_EQ(again.Call("POST", "root/Calculator.SavePerson", R"(["p0","renamed","c","a"])").status, 200)
      << "a change that fits in place is still written";
}

// Every save into a full database fails alike, and each wrote an error line
// of its own (20 MB of log in 15 s). Now a repeated error is one line a
// second per method and error class, saying how many were left out; another
// error in the same second keeps a line of its own.
TEST(FullDatabaseLog, RepeatedErrorsAreOneLineASecondWithTheirCount) {
  std::ostringstream log;
  const auto before = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("full", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);  // before the server starts: its threads see only this one
  uint64_t refused = 0;
  double seconds = 0;
  {
    TestServer server(testing::BaseIni("max_database_size=1M\nwrites_per_second_per_address=0\n"));
    auto c = server.Guest();
    const std::string filler(16 * 1024, 'a');
    for (int i = 0; i < 200 && refused == 0; ++i)
      refused += c.Call("POST", "root/Calculator.SavePerson",
                        "[\"p" + std::to_string(i) + "\",\"n\",\"c\",\"" + filler + "\"]").status == 500;
    ASSERT_EQ(refused, 1u) << "1 MB holds fewer than 200 rows of 16 KB";
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500); ++i) {
      ASSERT_EQ(c.Call("POST", "root/Calculator.SavePerson",
                       "[\"q" + std::to_string(i) + "\",\"n\",\"c\",\"" + filler + "\"]").status, 500);
      ++refused;
      if (i == 10) {
        EXPECT_EQ(c.Call("POST", "root/Calculator.SearchPeople", R"(["abc"])").status, 500);
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  spdlog::set_default_logger(before);
  const std::string text = log.str();
  uint64_t lines = 0, accounted = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Calculator.SavePerson raised EDatabaseError: the database is full") == std::string::npos)
      continue;
    ++lines;
    ++accounted;
    if (const size_t at = line.find("(and "); at != std::string::npos) accounted += std::stoull(line.substr(at + 5));
  }
  EXPECT_GE(lines, 2u) << text.substr(0, 4000);
  EXPECT_LE(static_cast<double>(lines), seconds + 2) << "one line a second, after " << refused << " refusals";
  EXPECT_LE(accounted, refused);
  EXPECT_GT(accounted, refused / 4) << "the lines say how many were left out";
  EXPECT_NE(text.find("Calculator.SearchPeople raised EDirectoryError"), std::string::npos)
      << "another kind in the same second has its own line";
}

// backups_dir puts the backups elsewhere (another disk); relative, it is
// taken from the home folder.
TEST(AdminBackups, GoToBackupsDir) {
  testing::TempDir elsewhere;
  for (const std::string dir : {elsewhere.path().string() + "/copies", std::string("kept")}) {
    SCOPED_TRACE(dir);
    TestServer server(testing::BaseIni("admin_port=0\nbackups_dir=" + dir + "\n"));
    auto a = client::Client("127.0.0.1", server.parts.admin->port()).Request("POST", "/backup");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::filesystem::path made(std::string(boost::json::parse(a.body).at("path").as_string()));
    EXPECT_EQ(made.parent_path(), dir == "kept" ? server.home.path() / "kept" : std::filesystem::path(dir));
    EXPECT_TRUE(std::filesystem::is_regular_file(made));
  }
}

}  // namespace
}  // namespace vh::host
