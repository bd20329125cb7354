// ListPeople of a table too large to keep ready: streamed from a read
// snapshot, the same bytes as the kept answer, with a bound on how many
// streams run and on how long one whose client takes nothing holds its snapshot.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/services.h"
#include "model/records.h"
#include "model/schema.h"
#include "people/calculator.h"
#include "test_server.h"
#include "wire.h"

namespace vh::people {
namespace {

using testing::TestServer;
namespace asio = boost::asio;

// ListPeople's answer body made the plain way: the rows text through the
// generic result writer. The kept and the streamed answer must both be it.
std::string Expected(ServiceCalculator& calc) {
  std::string out;
  api::AppendAnswerBody(out, api::Result{calc.ListPeople("")});
  return out;
}

// The whole of a source's pieces.
std::string Drain(api::BodySource& source) {
  std::string out;
  while (source.Next(out)) {
  }
  return out;
}

// On each side of the size limit, to the byte: kept up to it, streamed past
// it, and the same bytes either way.
TEST(StreamedAnswer, KeptUpToTheLimitAndStreamedPastItAsTheSameBytes) {
  testing::TempDir dir;
  auto db = model::Database::Open((dir / "t.db3").string());
  model::CreateMissingTables(*db, "x");
  model::WriteTransaction(*db, [&](model::Connection& c) {
    for (int i = 0; i < 400; ++i) {
      model::LocalPeople p;
      p.userid = "u" + std::to_string(i);
      p.name = "quote \" and\nbreak";
      p.address = std::string(i % 300, 'a' + i % 26);
      model::Add(*db, c, p);
    }
  });
  const std::string whole = Expected(*std::make_unique<ServiceCalculator>(*db, nullptr));
  ASSERT_GT(whole.size(), 64u * 1024) << "several stream pieces";
  for (size_t limit : {whole.size(), whole.size() - 1, size_t{1024}}) {
    SCOPED_TRACE(limit);
    ServiceCalculator calc(*db, nullptr, PeopleLimits{limit, 2});
    api::ReadyAnswer kept = calc.PeopleAnswer(true);
    EXPECT_EQ(kept != nullptr, limit >= whole.size());
    if (kept) EXPECT_TRUE(kept->plain == whole);
    auto stream = calc.StreamPeople();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(Drain(*stream) == whole);
  }
}

// A reader on a raw socket with a small receive buffer: the server's writes
// to it stall until it reads.
struct Reader {
  Reader(uint16_t port, const std::string& request, const char* from = "127.0.0.1") {
    s.open(asio::ip::tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.bind({asio::ip::make_address(from), 0});
    s.connect(testing::Loopback(port));
    asio::write(s, asio::buffer(request));
  }
  // Reads until at least `bytes` have come.
  void ReadAtLeast(size_t bytes) {
    char buf[4096];
    while (got.size() < bytes) got.append(buf, s.read_some(asio::buffer(buf)));
  }
  // The rest, until the server closes.
  std::string Rest() { return got + testing::ReadToClose(s); }

  asio::io_context ioc;
  asio::ip::tcp::socket s{ioc};
  std::string got;
};

std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

class StreamedAnswerTest : public ::testing::Test {
 protected:
  explicit StreamedAnswerTest(const std::string& extra = "")
      : server(testing::BaseIni("people_ready_max=64K\npeople_streams=4\nstream_stall_seconds=2\n" + extra)) {}
  std::string Request(const char* version, const char* more = "") {
    return "GET " + guest.Sign("root/Calculator.ListPeople") + " HTTP/" + version +
           "\r\nHost: x\r\nConnection: close\r\n" + more + "\r\n";
  }
  ServiceCalculator& Calc() { return *server.parts.calculator; }

  TestServer server;
  client::Client guest = server.Guest();
};

// Whatever the framing (chunks for 1.1, the close for 1.0) and whether
// gzipped, the answer is the kept one's bytes; below the limit it is still
// the kept answer with its length.
TEST_F(StreamedAnswerTest, EveryFormIsTheWholeAnswer) {
  struct Case {
    int rows;
    bool streamed;
  } cases[] = {{20, false}, {3000, true}};
  int filled = 0;
  for (const Case& c : cases) {
    testing::FillPeople(server, c.rows - filled, 100);
    filled = c.rows;
    const std::string whole = Expected(Calc());
    for (const char* version : {"1.1", "1.0"})
      for (const bool gzip : {false, true}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, HTTP/" + version + (gzip ? " gzip" : ""));
        Reader r(server.port(), Request(version, gzip ? "Accept-Encoding: gzip\r\n" : ""));
        const std::string answer = r.Rest();
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        const bool chunked = testing::RawHeader(answer, "Transfer-Encoding") == "chunked";
        EXPECT_EQ(chunked, c.streamed && std::string(version) == "1.1");
        EXPECT_EQ(testing::RawHeader(answer, "Content-Length").empty(), c.streamed);
        EXPECT_EQ(testing::RawHeader(answer, "Content-Encoding"), gzip ? "gzip" : "");
        std::string body = BodyOf(answer);
        if (chunked) {
          ASSERT_NO_THROW(body = testing::Dechunk(body));
        }
        if (gzip) body = testing::Gunzip(body);
        EXPECT_EQ(body.size(), whole.size());
        EXPECT_TRUE(body == whole);
      }
  }
  EXPECT_EQ(Calc().PeopleStreamsAlive(), 0u) << "each stream ends with its answer";
}

// The answer is the table as it was when its first piece was made: a row
// added and a row changed while it is sent are not in it, and are in the next.
TEST_F(StreamedAnswerTest, WritesDuringTheStreamAreNotInIt) {
  testing::FillPeople(server, 4000, 3000);
  const std::string before = Expected(Calc());
  Reader r(server.port(), Request("1.1"));
  r.ReadAtLeast(1024);  // its first piece is made: the snapshot is taken
  ASSERT_EQ(guest.Call("POST", "root/Calculator.SavePerson", R"(["latecomer","n","c","a"])").status, 200);
  ASSERT_EQ(guest.Call("POST", "root/Calculator.SavePerson", R"(["r3999","renamed","c","a"])").status, 200);
  std::string body;
  ASSERT_NO_THROW(body = testing::Dechunk(BodyOf(r.Rest())));
  EXPECT_EQ(body.size(), before.size());
  EXPECT_TRUE(body == before);
  const std::string after = guest.Call("GET", "root/Calculator.ListPeople").body;
  EXPECT_NE(after.find("latecomer"), std::string::npos);
  EXPECT_NE(after.find("renamed"), std::string::npos);
}

// Past people_streams in all, or half of them from one address, a call is
// refused 503 with Retry-After, the error answer and the cross-origin lines;
// once a stream ends, the next is served.
TEST_F(StreamedAnswerTest, TheNumberOfStreamsIsBoundedInAllAndPerAddress) {
  testing::FillPeople(server, 4000, 3000);
  const std::string whole = Expected(Calc());
  std::vector<std::unique_ptr<Reader>> stalled;
  auto refused_from = [&](const char* from) {
    Reader r(server.port(), Request("1.1", "Origin: http://page.example\r\n"), from);
    const std::string answer = r.Rest();
    if (!answer.starts_with("HTTP/1.1 503 ")) return false;
    EXPECT_EQ(testing::RawHeader(answer, "Retry-After"), "1");
    EXPECT_EQ(testing::RawHeader(answer, "Access-Control-Allow-Origin"), "*");
    EXPECT_NE(answer.find("\"errorCode\":503"), std::string::npos) << answer;
    EXPECT_NE(answer.find("too many large answers"), std::string::npos) << answer;
    return true;
  };
  struct Step {
    const char* from;
    size_t alive;  // streams alive after it, when it is not refused
    bool refused;
  } steps[] = {
      {"127.0.0.2", 1, false}, {"127.0.0.2", 2, false},
      {"127.0.0.2", 2, true},  // its address holds half of them
      {"127.0.0.3", 3, false}, {"127.0.0.4", 4, false},
      {"127.0.0.5", 4, true},  // all of them are held
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.from) + " with " + std::to_string(Calc().PeopleStreamsAlive()) + " alive");
    if (st.refused) {
      EXPECT_TRUE(refused_from(st.from));
      continue;
    }
    stalled.push_back(std::make_unique<Reader>(server.port(), Request("1.1"), st.from));
    ASSERT_TRUE(testing::WaitUntil([&] { return Calc().PeopleStreamsAlive() == st.alive; }));
  }
  stalled.pop_back();  // a reader goes away: its stream ends
  ASSERT_TRUE(testing::WaitUntil([&] { return Calc().PeopleStreamsAlive() == 3; }));
  auto served = guest.Call("GET", "root/Calculator.ListPeople");
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == whole);
}

// A reader that never reads loses its stream after stream_stall_seconds, and
// with it the snapshot that kept the write-ahead log from being checkpointed.
// Its answer ends without the last chunk, so it cannot be taken as whole.
TEST_F(StreamedAnswerTest, AStalledStreamEndsAndLetsTheLogBeCheckpointed) {
  testing::FillPeople(server, 4000, 3000);
  Reader r(server.port(), Request("1.1"));
  r.ReadAtLeast(1024);
  ASSERT_EQ(Calc().PeopleStreamsAlive(), 1u);
  ASSERT_EQ(guest.Call("POST", "root/Calculator.SavePerson", R"(["later","n","c","a"])").status, 200);
  model::Connection outside((server.home / "varnholtsample.db3").string());
  auto checkpoint = [&] {  // frames in the log, frames checkpointed
    model::Statement st = outside.Prepare("PRAGMA wal_checkpoint(PASSIVE)");
    st.Step();
    return std::pair{st.ColumnInt(1), st.ColumnInt(2)};
  };
  const auto held = checkpoint();
  EXPECT_LT(held.second, held.first) << "the snapshot holds the save's frames in the log";
  ASSERT_TRUE(testing::WaitUntil([&] { return Calc().PeopleStreamsAlive() == 0; }, std::chrono::seconds(10)));
  const auto freed = checkpoint();
  EXPECT_EQ(freed.second, freed.first) << "the whole log is checkpointed";
  EXPECT_THROW(testing::Dechunk(BodyOf(r.Rest())), std::runtime_error);
}


// One connection's answers in order, off the raw bytes: a chunked body
// dechunked, a HEAD answer bodiless, one without a length ended by the close.
// `whole` says its framing ended where it should.
struct WireAnswer {
  std::string head, body;
  bool whole = false;
};
std::vector<WireAnswer> SplitAnswers(std::string_view wire, const std::vector<bool>& heads) {
  std::vector<WireAnswer> out;
  for (const bool is_head : heads) {
    WireAnswer a;
    const size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    a.head = wire.substr(0, end + 4);
    wire.remove_prefix(end + 4);
    if (is_head) {
      a.whole = true;
    } else if (testing::RawHeader(a.head, "Transfer-Encoding") == "chunked") {
      for (size_t eol; (eol = wire.find("\r\n")) != std::string_view::npos;) {
        const size_t size = std::stoul(std::string(wire.substr(0, eol)), nullptr, 16);
        if (wire.size() < eol + 2 + size + 2) break;
        a.body += wire.substr(eol + 2, size);
        wire.remove_prefix(eol + 2 + size + 2);
        if (size == 0) {
          a.whole = true;
          break;
        }
      }
    } else if (const std::string length = testing::RawHeader(a.head, "Content-Length"); !length.empty()) {
      const size_t n = std::stoul(length);
      a.whole = wire.size() >= n;
      a.body = wire.substr(0, n);
      wire.remove_prefix(std::min(n, wire.size()));
    } else {
      a.body = wire;
      wire = {};
      a.whole = true;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Requests pipelined behind a streamed answer on one kept-alive connection
// are each answered in turn: the stream's last chunk ends it exactly, a HEAD
// gets its head alone, Range and If-None-Match change nothing; an HTTP/1.0
// client that asks to be kept alive is not (only the close ends its body).
TEST_F(StreamedAnswerTest, PipelinedRequestsBehindAStreamAreEachAnsweredWhole) {
  testing::FillPeople(server, 3000, 100);
  const std::string whole = Expected(Calc());
  auto req = [&](const char* verb, const char* version, const char* more) {
    return std::string(verb) + " " + guest.Sign("root/Calculator.ListPeople") + " HTTP/" + version +
           "\r\nHost: x\r\n" + more + "\r\n";
  };
  {
    Reader r(server.port(), req("GET", "1.1", "Accept-Encoding: gzip\r\n") + req("HEAD", "1.1", "") +
                                req("GET", "1.1", "Range: bytes=0-10\r\nIf-None-Match: *\r\n") +
                                req("GET", "1.1", "Connection: close\r\n"));
    const auto answers = SplitAnswers(r.Rest(), {false, true, false, false});
    ASSERT_EQ(answers.size(), 4u);
    for (const WireAnswer& a : answers) {
      EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 OK\r\n")) << a.head;
      EXPECT_TRUE(a.whole) << a.head;
    }
    EXPECT_TRUE(testing::Gunzip(answers[0].body) == whole);
    EXPECT_EQ(answers[1].body, "");
    EXPECT_TRUE(answers[2].body == whole);
    EXPECT_TRUE(answers[3].body == whole);
  }
  Reader r(server.port(), req("GET", "1.0", "Connection: keep-alive\r\n"));
  const std::string answer = r.Rest();
  EXPECT_EQ(testing::RawHeader(answer, "Connection"), "close");
  EXPECT_TRUE(BodyOf(answer) == whole);
  EXPECT_EQ(Calc().PeopleStreamsAlive(), 0u);
}


// A client that keeps taking the answer, at about 320 KB/s (a slow link, far
// from one that takes nothing), is not taken for a stalled one: the kernel
// lets the server write again only once a third of the socket's send buffer
// (which grows to MBs) has drained, so a piece can wait on it longer than the
// stall time while the client reads all along.
TEST_F(StreamedAnswerTest, AReaderThatKeepsTakingTheAnswerIsNotEndedAsStalled) {
  testing::FillPeople(server, 4000, 3000);
  const std::string whole = Expected(Calc());
  Reader r(server.port(), Request("1.1"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);  // three stall times
  while (std::chrono::steady_clock::now() < until) {
    r.ReadAtLeast(r.got.size() + 32 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Calc().PeopleStreamsAlive(), 1u) << "ended after " << r.got.size() << " bytes taken";
  std::string body;
  ASSERT_NO_THROW(body = testing::Dechunk(BodyOf(r.Rest())));
  EXPECT_TRUE(body == whole);
}

// A stop that leaves a stream behind (no drain time) ends it before the
// database goes: the connection still holding it is freed later.
class StreamedAnswerStopTest : public StreamedAnswerTest {
 protected:
  StreamedAnswerStopTest() : StreamedAnswerTest("stop_drain_seconds=0\n") {}
};

TEST_F(StreamedAnswerStopTest, AStopEndsTheStreamsItLeaves) {
  testing::FillPeople(server, 4000, 3000);
  Reader r(server.port(), Request("1.1"));
  r.ReadAtLeast(1024);
  ASSERT_EQ(Calc().PeopleStreamsAlive(), 1u);
  host::StopServer(server.parts);
  EXPECT_THROW(testing::Dechunk(BodyOf(r.Rest())), std::runtime_error);
}

}  // namespace
}  // namespace vh::people
