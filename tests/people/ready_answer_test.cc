// ListPeople's kept answer: made once per state of the file, never older than
// a commit of the server's that finished before the request, and another
// process's commits show after a millisecond.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/database.h"
#include "test_server.h"
#include "util/gzip.h"
#include "wire.h"

namespace vh::people {
namespace {

using testing::Gunzip;
using testing::TestServer;

class ReadyAnswerTest : public ::testing::Test {
 protected:
  std::string List(client::Client& c, bool gzip) {
    client::HeaderList h;
    if (gzip) h.push_back({"Accept-Encoding", "gzip"});
    auto a = c.Call("GET", "root/Calculator.ListPeople", {}, h);
    EXPECT_EQ(a.status, 200);
    if (a.Header("Content-Encoding") != "gzip") return a.body;
    // The kept gzip form is what compressing the answer now would give.
    std::string plain = Gunzip(a.body), again;
    EXPECT_TRUE(util::Gzip(plain, again));
    EXPECT_EQ(again, a.body);
    return plain;
  }
  TestServer server;
};

TEST_F(ReadyAnswerTest, EveryKindOfChangeShowsInTheNextAnswer) {
  auto c = server.Guest();
  // Supervisor may read, add, change and delete LocalPeople rows (table 4).
  server.parts.bridge->LimitAccess("Supervisor", "2,4,0,4,0,4,0,4,0", 300);
  auto admin = server.NewClient();
  ASSERT_EQ(admin.Logon("Supervisor", testing::kTestPassword).status, 200);
  // Enough rows that the answer is above the gzip threshold.
  for (int i = 0; i < 30; ++i)
    c.Call("POST", "root/Calculator.SavePerson", "[\"base" + std::to_string(i) + "\",\"n\",\"c\",\"a\"]");
  const std::string db_path = (server.home / "varnholtsample.db3").string();
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* userid;
    bool present;
  } steps[] = {
      {"a save", [&] { c.Call("POST", "root/Calculator.SavePerson", R"(["saved","n","c","a"])"); },
       "saved", true},
      {"a save that updates",
       [&] { c.Call("POST", "root/Calculator.SavePerson", R"(["SAVED","renamed","c","a"])"); },
       "renamed", true},
      {"a table add",
       [&] { EXPECT_EQ(admin.Call("POST", "root/LocalPeople", R"({"userid":"tabled"})").status, 201); },
       "tabled", true},
      {"a table delete",
       [&] { EXPECT_EQ(admin.Call("DELETE", "root/LocalPeople/30").status, 200); }, "base29", false},
      {"another process",
       [&] {
         model::Connection outside(db_path);
         outside.Exec("INSERT INTO LocalPeople(userid) VALUES('outsider')");
         std::this_thread::sleep_for(model::Database::kOutsideChangeDelay);
       },
       "outsider", true},
  };
  for (const auto& s : steps) {
    List(c, false), List(c, true);  // the answer before the change is kept
    s.change();
    const std::string needle = std::string("\\\"") + s.userid + "\\\"";
    for (bool gzip : {false, true}) {
      const std::string body = List(c, gzip);
      EXPECT_EQ(body.find(needle) != std::string::npos, s.present)
          << s.what << (gzip ? " (gzip)" : " (plain)");
    }
  }
}

TEST_F(ReadyAnswerTest, ASaveAnsweredIsInEveryLaterAnswerUnderConcurrentSaves) {
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  std::vector<int> missing(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto c = server.Guest();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "n" + std::to_string(i);
        c.Call("POST", "root/Calculator.SavePerson", "[\"" + id + "\",\"n\",\"c\",\"a\"]");
        const std::string body = c.Call("GET", "root/Calculator.ListPeople").body;
        if (body.find("\\\"" + id + "\\\"") == std::string::npos) ++missing[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(missing[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vh::people
