// The staff directory search over MariaDB and over SQLite, and the heartbeat.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <thread>

#include "people/directory.h"
#include "people/heartbeat.h"
#include "test_server.h"

namespace vh::people {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;


std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The sample directory as one SQLite file in `dir`.
std::string MakeSqliteDirectory(const testing::TempDir& dir) {
  const std::string path = (dir / "directory.db3").string();
  const std::string sql =
      Run(std::string("bash ") + VARNHOLT_SOURCE_DIR + "/scripts/directory-sample.sh both");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return path;
}

size_t Rows(const std::string& answer) {
  auto v = boost::json::parse(answer);
  return v.is_array() ? v.as_array().size() : 0;
}

TEST(DirectorySearch, AnswerForms) {
  testing::TempDir dir;
  auto d = OpenDirectory("sqlite:directory.db3", (MakeSqliteDirectory(dir), dir.path().string()));
  EXPECT_EQ(d->Search("nomatch", "%ou=%"),
            "{\"fieldCount\":7,\"values\":[\"givennames\",\"surname\",\"name\",\"userid\","
            "\"officedesk\",\"extension\",\"dept\"],\"rowCount\":0}\n");
  EXPECT_EQ(d->Search("Smi%", "%ou=Science%"),
            "[{\"givennames\":\"Bob\",\"surname\":\"Smithers\",\"name\":\"Bob Smithers\","
            "\"userid\":\"bsmithers\",\"officedesk\":\"O'Neil Hall\",\"extension\":null,"
            "\"dept\":\"Physics\\nLab\"}]\n");
  EXPECT_EQ(d->Search("Smythe", "%ou=%"),
            "[{\"givennames\":\"Cleo\",\"surname\":\"Smythe\",\"name\":\"Cleo Smythe\","
            "\"userid\":\"csmythe\",\"officedesk\":null,\"extension\":7301,"
            "\"dept\":\"Law \\\"Clinic\\\"\"}]\n");
  const std::string smiths = d->Search("Smith", "%ou=%");
  EXPECT_EQ(Rows(smiths), 80u) << "85 match; the query stops at 80";
  EXPECT_TRUE(smiths.starts_with("[{\"givennames\":\"Ann01\""));
  EXPECT_EQ(Rows(d->Search("Smi%", "%ou=Arts%")), 80u);
  EXPECT_EQ(Rows(d->Search("Smith%", "%ou=Law%")), 0u);
  EXPECT_EQ(Rows(d->Search("Smithson", "%ou=%")), 0u) << "no person row, no answer";
  EXPECT_THROW(OpenDirectory("ftp://x/"), DirectoryError);
  EXPECT_THROW(OpenDirectory("sqlite:"), DirectoryError);
  EXPECT_THROW(OpenDirectory("sqlite:/nonexistent/dir.db3")->Search("a", "%"), DirectoryError);
}

TEST(DirectorySearch, MariaDbAndSqliteAnswerAlike) {
  VH_NEED_MARIADB();
  testing::TempDir dir;
  auto lite = OpenDirectory("sqlite:" + MakeSqliteDirectory(dir));
  auto maria = OpenDirectory(testing::TestPeers().MysqlUrl());
  struct Case {
    const char* stub;
    const char* pattern;
  } cases[] = {{"Smith", "%ou=%"},        {"Smi%", "%ou=Science%"}, {"Smythe", "%ou=Law%"},
               {"nomatch", "%ou=%"},      {"Brown", "%ou=Arts%"},   {"Smi%", "%ou=Arts%"},
               {"Smithson", "%ou=%"},     {"%", "%ou=%"}};
  for (const auto& k : cases) EXPECT_EQ(maria->Search(k.stub, k.pattern), lite->Search(k.stub, k.pattern)) << k.stub;
  maria->KeepAlive();
  EXPECT_THROW(OpenDirectory(testing::TestPeers().MysqlUrl("dir", "wrong"))->Search("a", "%"), DirectoryError);
  try {
    OpenDirectory("mysql://dir:secret-pw@127.0.0.1:1/")->Search("a", "%");
    FAIL();
  } catch (const DirectoryError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-pw"), std::string::npos) << e.what();
  }
}

TEST(DirectorySearch, OverHttpBothKindsGiveTheSameBytes) {
  VH_NEED_MARIADB();
  testing::TempDir dir;
  const std::string file = MakeSqliteDirectory(dir);
  testing::TestServer lite(testing::BaseIni("[directory]\nurl=sqlite:" + file + "\n"));
  testing::TestServer maria(testing::BaseIni("[directory]\nurl=" + testing::TestPeers().MysqlUrl() + "\n"));
  auto a = lite.Guest(), b = maria.Guest();
  for (const char* body :
       {R"(["Smi%"])", R"(["Smi%","Science",true,true,true,true,true,true,true])",
        R"({"namestub":"Smythe","faculty":"Law","flagactive":1})", R"(["nomatch",""])"}) {
    auto x = a.Call("POST", "root/Calculator.SearchPeople", body);
    auto y = b.Call("POST", "root/Calculator.SearchPeople", body);
    EXPECT_EQ(x.status, 200) << body;
    EXPECT_EQ(x.body, y.body) << body;
  }
  auto flags_off = a.Call("GET", "root/Calculator.SearchPeople?namestub=Smi%25&faculty=Science");
  auto flags_on = a.Call("GET",
                         "root/Calculator.SearchPeople?namestub=Smi%25&faculty=Science&flagstaff=true&flaggrad=1");
  EXPECT_EQ(flags_off.body, flags_on.body);
  auto none = a.Call("POST", "root/Calculator.SearchPeople", R"(["nomatch"])");
  EXPECT_TRUE(none.body.ends_with("\\\"rowCount\\\":0}\\n\"]}")) << none.body;
}

// A TCP forwarder to the MariaDB peer that the test can stop and start.
class Proxy {
 public:
  explicit Proxy(uint16_t target) : target_(target) {
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Proxy() {
    asio::post(ioc_, [this] { CloseAll(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  void Stop() {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      CloseAll();
      done.set_value();
    });
    done.get_future().wait();
  }
  void Start() {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      acceptor_.emplace(ioc_);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
      acceptor_->open(ep.protocol());
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      acceptor_->bind(ep);
      acceptor_->listen();
      Accept();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct Pair {
    tcp::socket a, b;
    std::array<char, 16384> ab{}, ba{};
  };
  void CloseAll() {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& p : pairs_) {
      p->a.close(ec);
      p->b.close(ec);
    }
    pairs_.clear();
  }
  void Accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto p = std::make_shared<Pair>(Pair{std::move(s), tcp::socket(ioc_)});
      boost::system::error_code cec;
      p->b.connect({asio::ip::make_address("127.0.0.1"), target_}, cec);
      if (!cec) {
        pairs_.push_back(p);
        Pump(p, p->a, p->b, p->ab);
        Pump(p, p->b, p->a, p->ba);
      }
      Accept();
    });
  }
  void Pump(std::shared_ptr<Pair> p, tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf), [this, p, &from, &to, &buf](boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        to.close(ignored);
        return;
      }
      asio::async_write(to, asio::buffer(buf.data(), n), [this, p, &from, &to, &buf](boost::system::error_code ec, size_t) {
        if (!ec) Pump(p, from, to, buf);
      });
    });
  }

  uint16_t target_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DirectorySearch, SurvivesTheServerGoingAwayAndComingBack) {
  VH_NEED_MARIADB();
  Proxy proxy(testing::TestPeers().mariadb_port);
  auto d = OpenDirectory("mysql://dir:dirpw@127.0.0.1:" + std::to_string(proxy.port()) + "/");
  const std::string expected = d->Search("Brown", "%ou=Arts%");
  ASSERT_EQ(Rows(expected), 1u);
  proxy.Stop();
  EXPECT_THROW(d->Search("Brown", "%ou=Arts%"), DirectoryError);
  EXPECT_THROW(d->KeepAlive(), DirectoryError);
  proxy.Start();
  EXPECT_EQ(d->Search("Brown", "%ou=Arts%"), expected) << "a lost connection is opened again";
}

class CountingDirectory : public Directory {
 public:
  std::string Search(std::string_view, std::string_view) override { return ""; }
  void KeepAlive() override {
    ++calls;
    if (fail) throw DirectoryError("down");
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

TEST(HeartBeatTest, BeatsAtOnceGoesOnAfterFailuresAndStops) {
  auto dir = std::make_shared<CountingDirectory>();
  dir->fail = true;
  HeartBeat beat(dir, std::chrono::milliseconds(20));
  for (int i = 0; i < 200 && dir->calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(dir->calls.load(), 3) << "failures do not end the heartbeat";
  const auto start = std::chrono::steady_clock::now();
  HeartBeat slow(dir, std::chrono::hours(1));
  beat.Stop();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "stop does not wait out a pause";
  EXPECT_FALSE(HeartBeat(nullptr).running()) << "no directory, no heartbeat";
}

TEST(HeartBeatTest, KeepAliveReachesMariaDb) {
  VH_NEED_MARIADB();
  const std::string log = (testing::TestPeers().dir / "mariadb" / "general.log").string();
  auto count = [&] {
    const std::string text = testing::ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find("Query\tSELECT 1\n"); at != std::string::npos; at = text.find("Query\tSELECT 1\n", at + 1)) ++n;
    return n;
  };
  const size_t before = count();
  {
    HeartBeat beat(OpenDirectory(testing::TestPeers().MysqlUrl()), std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  EXPECT_GE(count(), before + 2) << log;
}

}  // namespace
}  // namespace vh::people
