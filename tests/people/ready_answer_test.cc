// ListPeople's kept answer: made once per state of the file, never older than
// a commit of the server's that finished before the request, and another
// process's commits show after a millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/database.h"
#include "model/records.h"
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
  // Kept ready up to 64 MB, so that the large answers here are kept ones.
  TestServer server{testing::BaseIni("people_ready_max=64M\n")};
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

// Readers that ask for ListPeople and do not read hold older answers alive
// only while those fit, with the current one, in people_ready_max: past it
// the connections still sending the oldest are closed. Each round: a save,
// then a reader with a small receive buffer that stalls its answer (larger
// than what the kernel's buffers take). Answers of 12 MB kept up to 16M: no
// more than two alive, the readers of all but the last two closed. Answers
// of 6 MB kept up to 64M: every reader, however slow, gets its whole answer
// while others save.
struct SlowReadersCase {
  int rows;  // of 3,000-byte addresses
  const char* ready_max;
  bool older_cut;
};

class SlowReaders : public ::testing::TestWithParam<SlowReadersCase> {
 protected:
  TestServer server{testing::BaseIni(std::string("people_ready_max=") + GetParam().ready_max + "\n")};
};

TEST_P(SlowReaders, HoldOlderAnswersOnlyWithinTheKeptBound) {
  const bool large = GetParam().older_cut;
  testing::FillPeople(server, GetParam().rows, 3000);
  ServiceCalculator& calc = *server.parts.calculator;
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), calc.PeopleAnswersAlive());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto c = server.Guest();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> readers;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(c.Call("POST", "root/Calculator.SavePerson",
                     "[\"round" + std::to_string(round) + "\",\"n\",\"c\",\"a\"]").status, 200);
    auto& s = *readers.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
    s.open(boost::asio::ip::tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect(testing::Loopback(server.port()));
    boost::asio::write(s, boost::asio::buffer("GET " + c.Sign("root/Calculator.ListPeople") +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Its answer is made (and now stalls on the way out).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!calc.PeopleAnswer(false) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(calc.PeopleAnswer(false)) << "round " << round;
  }
  done = true;
  watch.join();
  if (large) {
    EXPECT_LE(most.load(), 2u);
  } else {
    EXPECT_GE(most.load(), 3u) << "older answers that fit stay for their readers";
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string got = testing::ReadToClose(*readers[round], std::chrono::seconds(10));
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << "round " << round;
    const size_t length = std::stoul(testing::RawHeader(got, "Content-Length"));
    const bool whole = got.size() - head - 4 == length;
    EXPECT_EQ(whole, !large || round >= kRounds - 2) << "round " << round << ": " << got.size() - head - 4
                                                     << " of " << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlowReaders,
                         ::testing::Values(SlowReadersCase{4000, "16M", true}, SlowReadersCase{2000, "64M", false}),
                         [](const auto& info) { return info.param.older_cut ? "TwoAnswersAtMost" : "AnswersThatFitStay"; });

}  // namespace
}  // namespace vh::people
