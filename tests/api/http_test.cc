// The wire contract, driven over loopback with a real HTTP client.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "model/database.h"
#include "model/records.h"
#include "black_hole.h"
#include "test_server.h"
#include "wire.h"

namespace vh::api {
namespace {

using testing::Gunzip;
using testing::RawExchange;
using testing::TestServer;

// Compared byte for byte, CRLFs included, by the tests for unsigned calls, changed URLs and closed
// sessions: a caller can't tell from the body which of these it was.
constexpr const char* kInvalidSignature =
    "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Authentication Failed: Invalid signature (0)\"\r\n}";

// A new fixture, and with it a new server, is made for each test. That is why tests can count on
// LocalPeople being empty and its first row getting ID 1.
class HttpTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(HttpTest, AssemblyCompletes) { EXPECT_TRUE(server.result.ok) << server.result.message; }

// These targets lie outside the REST root and get a bare status without a body. "/rootless" shows
// that the root must match as a whole path segment, not as a prefix. The Origin header is sent on
// purpose: without it the missing cross-origin line would prove nothing.
TEST_F(HttpTest, HttpLayerAnswers) {
  auto c = server.NewClient();
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/", 400},
      {"GET", "/other/x", 404},
      {"GET", "/rootless", 404},
      {"POST", "/", 404},
  };
  for (const auto& k : cases) {
    auto a = c.Request(k.method, k.target, {}, {{"Origin", "https://page.example"}});
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(a.body, "") << k.target;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "") << "no cross-origin lines on " << k.target;
  }
}

// A browser sends its preflight without a signature, so the request must succeed without a
// session. The requested header names come back in Access-Control-Allow-Headers.
TEST_F(HttpTest, PreflightNeedsNoSession) {
  auto c = server.NewClient();
  auto a = c.Request("OPTIONS", "/root/Calculator.help", {},
                     {{"Origin", "https://page.example"},
                      {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  std::vector<std::string> names;
  // Headers are joined to "name: value" in the order they arrived, so the comparison below checks
  // order and spelling as well as values.
  for (const auto& [k, v] : a.header_list) names.push_back(k + ": " + v);
  std::vector<std::string> expected = {
      "Access-Control-Allow-Headers: content-type",
      "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS",
      "Access-Control-Max-Age: 1728000",
      "Access-Control-Expose-Headers: content-length,location,server-internalstate",
      "Access-Control-Allow-Origin: *"};
  // Has to stop the test when it fails, since begin() + 5 on a shorter list would run past its
  // end.
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);

  // Without an Origin the request is still answered 204, on any path, but gets no cross-origin
  // lines.
  auto no_origin = c.Request("OPTIONS", "/anything");
  EXPECT_EQ(no_origin.status, 204);
  EXPECT_EQ(no_origin.Header("Access-Control-Allow-Headers"), "");
  EXPECT_EQ(no_origin.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(HttpTest, UnsignedCallsAreRefused) {
  auto c = server.NewClient();
  auto a = c.Request("GET", "/root/Calculator.help", {}, {{"Origin", "https://x.example"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, kInvalidSignature);
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << "REST answers carry the CORS lines";
  EXPECT_EQ(a.Header("Connection"), "Keep-Alive");
  EXPECT_NE(a.Header("Server"), "");
  EXPECT_NE(a.Header("X-Powered-By"), "");
  EXPECT_NE(a.Header("Server-InternalState"), "") << "the first start wrote rows";
  // The signature is checked before the name is looked up, so an unsigned caller gets 403 for a
  // service that doesn't exist too. A signed call to an unknown method gets 404.
  EXPECT_EQ(c.Request("GET", "/root/NoSuch.thing").status, 403);
}

TEST_F(HttpTest, UnknownVerb) {
  auto c = server.NewClient();
  auto a = c.Request("FROB", "/root/Calculator.help");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\r\n\"errorCode\":400,\r\n\"errorText\":\"Unknown Verb FROB\"\r\n}");
}

// The method may be joined to its service by a dot or a slash, in any letter case. A further path
// segment, such as the 7, and a parameter the method doesn't know are ignored.
TEST_F(HttpTest, SignedCallsReachTheServiceInAnyLetterCase) {
  auto c = server.Guest();
  for (const char* url : {"root/Calculator.help", "ROOT/CALCULATOR.HELP", "root/calculator/help",
                          "root/Calculator/help/7", "root/Calculator.help?unused=1"}) {
    auto a = c.Call("GET", url);
    EXPECT_EQ(a.status, 200) << url;
    EXPECT_EQ(a.body, "{\"result\":[\"hello\"]}") << url;
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_EQ(c.Call("POST", "root/Calculator.help").body, "{\"result\":[\"hello\"]}");
  auto unknown = c.Call("GET", "root/Calculator.nothing");
  EXPECT_EQ(unknown.status, 404);
}

// One row is saved first. Each form then either passes the clue "x", which finds that row, or
// passes none, which lists all rows. With a single row both give the same answer.
TEST_F(HttpTest, ArgumentFormsGiveTheSameAnswer) {
  auto c = server.Guest();
  ASSERT_EQ(c.Call("POST", "root/Calculator.SavePerson", R"(["x","N","C","A"])").body,
            "{\"result\":[\"\"]}");
  // The inner object is text inside a JSON string, so the backslashes here are really on the wire;
  // the raw literal keeps them readable.
  const std::string expected =
      R"({"result":["{\"rows\":[{\"ID\":1,\"userid\":\"x\",\"name\":\"N\",\"country\":\"C\",\"address\":\"A\"}]}"]})";
  struct Case {
    const char* url;
    const char* body;
  } cases[] = {
      {"root/Calculator.ListPeople", R"(["x"])"},
      {"root/Calculator.ListPeople", R"({"CLUE":"x","other":1})"},
      {"root/Calculator.ListPeople", "null"},
      {"root/Calculator.ListPeople", ""},
      {"root/Calculator.ListPeople?clue=x", ""},
      {"root/Calculator.ListPeople?[%22x%22]", ""},
      {"root/Calculator.ListPeople?%5B%22x%22%5D", ""},
  };
  // Every form is sent as a POST, so the last three also show that arguments are taken from the
  // URL when the body is empty.
  for (const auto& k : cases) {
    auto a = c.Call("POST", k.url, k.body);
    EXPECT_EQ(a.status, 200) << k.url << " " << k.body;
    EXPECT_EQ(a.body, expected) << k.url << " " << k.body;
  }
  // Name=value pairs are decoded; the SavePerson values arrive as text.
  c.Call("GET", "root/Calculator.SavePerson?userid=x&name=two+words&country=%C3%BC&address=a%26b");
  // The save above used userid x again and so updated the row. "+" became a space, %C3%BC became
  // ü, and %26 became an & inside the value instead of starting a new pair.
  auto list = c.Call("GET", "root/Calculator.ListPeople");
  EXPECT_NE(list.body.find(R"(\"name\":\"two words\",\"country\":\"ü\",\"address\":\"a&b\")"),
            std::string::npos)
      << list.body;
}

TEST_F(HttpTest, UndecodableArgumentsAnswer406) {
  auto c = server.Guest();
  // Wraps a text in the 406 envelope, so the cases below list only the part that differs.
  auto error = [](const std::string& text) {
    return "{\r\n\"errorCode\":406,\r\n\"errorText\":\"" + text + "\"\r\n}";
  };
  // The error names the parameter that failed. In ["a",,"b"] the gap is in second place, so name
  // is blamed. In {"country":false} the absent userid and name are accepted and the false is what
  // fails. "hello" is no JSON at all, so no parameter can be named and the general text is given.
  struct Case {
    const char* url;
    const char* body;
    std::string text;
  } cases[] = {
      {"root/Calculator.SavePerson", R"([1,"a","b","c"])",
       "ICalculator.SavePerson failed on userid:RawUTF8 [missing or invalid value]"},
      {"root/Calculator.SavePerson", R"(["a",,"b"])",
       "ICalculator.SavePerson failed on name:RawUTF8 [missing or invalid value]"},
      {"root/Calculator.SavePerson", R"({"country":false})",
       "ICalculator.SavePerson failed on country:RawUTF8 [missing or invalid value]"},
      {"root/Calculator.SearchPeople", R"(["a","b","yes"])",
       "ICalculator.SearchPeople failed on flagstaff:Boolean [missing or invalid value]"},
      {"root/Calculator.SearchPeople?namestub=a&flagvisitor=maybe", "",
       "ICalculator.SearchPeople failed on flagvisitor:Boolean [missing or invalid value]"},
      {"root/Calculator.SavePerson", "hello",
       "sicShared execution failed (probably due to bad input parameters) for "
       "Calculator.SavePerson"},
  };
  for (const auto& k : cases) {
    auto a = c.Call("POST", k.url, k.body);
    EXPECT_EQ(a.status, 406) << k.body;
    EXPECT_EQ(a.body, error(k.text)) << k.body;
  }
  EXPECT_EQ(c.Call("GET", "root/Calculator.ListPeople").body, "{\"result\":[\"{\\\"rows\\\":[]}\"]}")
      << "nothing was saved by a refused call";
}

// Text arguments must be UTF-8 whichever way they come: bytes the JSON parser
// refuses in a body are refused in the URL's name=value pairs with the same
// answer, and nothing is stored; text that is UTF-8 is stored as it came.
TEST_F(HttpTest, InvalidUtf8IsRefusedAlikeInTheUrlAndTheBody) {
  auto c = server.Guest();
  // The rows sit on both sides of each edge of UTF-8: U+D7FF and U+E000 are good while the
  // surrogates between them are not, and U+10FFFF is good while the next code point is not.
  struct Case {
    const char* what;
    const char* percent;  // the name as the URL carries it
    bool valid;
  } cases[] = {
      {"a lead byte at the end", "%C3", false},
      {"a lead byte before ASCII", "%E2%82A", false},
      {"a continuation byte alone", "%80", false},
      {"C0 and C1 leads (overlong ASCII)", "%C0%AF%C1%BF", false},
      {"an overlong three-byte form", "%E0%80%AF", false},
      {"an overlong four-byte form", "%F0%80%80%AF", false},
      {"a high surrogate", "%ED%A0%80", false},
      {"a low surrogate", "%ED%BF%BF", false},
      {"a surrogate pair in CESU form", "%ED%A0%BD%ED%B8%80", false},
      {"past U+10FFFF", "%F4%90%80%80", false},
      {"an F5 lead", "%F5%80%80%80", false},
      {"an FF byte", "%FF", false},
      {"two-byte text", "%C3%BC", true},
      {"the euro sign", "%E2%82%AC", true},
      {"U+D7FF, just below the surrogates", "%ED%9F%BF", true},
      {"U+E000, just above them", "%EE%80%80", true},
      {"U+FFFF", "%EF%BF%BF", true},
      {"an emoji (four bytes)", "%F0%9F%98%80", true},
      {"U+10FFFF", "%F4%8F%BF%BF", true},
  };
  const std::string refused =
      "{\r\n\"errorCode\":406,\r\n\"errorText\":\"ICalculator.SavePerson failed on name:RawUTF8 "
      "[missing or invalid value]\"\r\n}";
  std::vector<std::string> stored;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    std::string bytes;
    // Turns the URL form into the raw bytes for the JSON body. "%E2%82A" gives E2, 82 and then a
    // plain "A". Each % must be followed by two hex digits, which the table keeps to.
    for (const char* p = k.percent; *p;) {
      if (*p != '%') {
        bytes += *p++;
        continue;
      }
      bytes += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
      p += 3;
    }
    // The URL save uses userid u<i> and the body save b<i>. A shared userid would make the second
    // save overwrite the first, and the counts at the end would be half.
    const std::string n = std::to_string(i);
    auto in_url = c.Call("GET", "root/Calculator.SavePerson?userid=u" + n + "&name=" + k.percent +
                                    "&country=c&address=a");
    // The bytes go between the quotes unescaped. That works because none of the rows decodes to a
    // quote, a backslash or a control character.
    auto in_body = c.Call("POST", "root/Calculator.SavePerson", "[\"b" + n + "\",\"" + bytes + "\",\"c\",\"a\"]");
    EXPECT_EQ(in_url.status, k.valid ? 200 : 406) << k.what << ": " << in_url.body;
    // The whole bodies are compared, so for a refused name the error text must agree too, not just
    // the status.
    EXPECT_EQ(in_url.body, in_body.body) << k.what << ": the URL and the body are answered alike";
    if (k.valid) {
      stored.push_back(bytes);
    } else {
      EXPECT_EQ(in_url.body, refused) << k.what;
    }
  }
  const std::string list = c.Call("GET", "root/Calculator.ListPeople").body;
  for (const auto& bytes : stored) {
    size_t seen = 0;
    // The escaped quotes on both sides make the search match a whole name. Going on from at + 1
    // finds the next row with the same name.
    for (size_t at = list.find("\\\"name\\\":\\\"" + bytes + "\\\""); at != std::string::npos;
         at = list.find("\\\"name\\\":\\\"" + bytes + "\\\"", at + 1))
      ++seen;
    EXPECT_EQ(seen, 2u) << "stored as it came, from the URL and from the body: " << bytes;
  }
  size_t rows = 0;
  for (size_t at = list.find("\\\"userid\\\""); at != std::string::npos; at = list.find("\\\"userid\\\"", at + 1))
    ++rows;
  // Seven of the names are valid, so 14 rows are expected: one from the URL and one from the body
  // for each.
  EXPECT_EQ(rows, 2 * stored.size()) << "a refused call stores nothing: " << list;
}

// A database error other than a full file (here another program holding the
// write lock past the busy timeout) answers 500 without the statement: the
// SQL text and the file's path go to the log only.
TEST_F(HttpTest, ADatabaseErrorAnswersWithoutTheStatement) {
  auto c = server.Guest();
  // A second connection to the server's own file plays the other program.
  model::Connection other((server.home / "varnholtsample.db3").string());
  // IMMEDIATE takes SQLite's write lock at once, without writing anything. A plain BEGIN would
  // take no lock yet, and the save would go through.
  other.Exec("BEGIN IMMEDIATE");
  auto a = c.Call("POST", "root/Calculator.SavePerson", R"(["x","n","c","a"])");
  // Released before the checks, so the lock is not held any longer than the one call needs.
  other.Exec("ROLLBACK");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find(R"("Message":"the database could not do it; the server's event log says why")"),
            std::string::npos) << a.body;
  // Fragments of the SQL, the table's name and the file's extension: if one turns up in the body,
  // the statement or the path has got out.
  for (const char* shown : {"BEGIN", "SAVEPOINT", "INSERT", "LocalPeople", "db3"})
    EXPECT_EQ(a.body.find(shown), std::string::npos) << a.body;
}

TEST_F(HttpTest, TooManyUrlParametersAnswer500) {
  auto c = server.Guest();
  std::string url = "root/Calculator.ListPeople?clue=a";
  // clue and p0 to p127 make 129 parameters, one past the limit even before the signature is
  // counted.
  for (int i = 0; i < 128; ++i) url += "&p" + std::to_string(i) + "=1";
  auto a = c.Call("GET", url);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Security Policy: Accept up to 128 parameters for "), std::string::npos)
      << a.body;
  // The error comes as an object under "error", the form used for exceptions, and not as the plain
  // "errorText" of the 403 and 406 answers.
  EXPECT_TRUE(a.body.starts_with("{\r\n\"errorCode\":500,\r\n\"error\":\r\n{")) << a.body;
}

// An exception raised inside a method is reported under its class name, with the service and
// method as Address. It is provoked here by a search while the test's settings name no staff
// directory.
TEST_F(HttpTest, MethodErrorIsTheObjectForm) {
  auto c = server.Guest();
  auto a = c.Call("POST", "root/Calculator.SearchPeople", R"(["abc%"])");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"EDirectoryError\":{\"ClassName\":"
            "\"EDirectoryError\",\"Address\":\"Calculator.SearchPeople\",\"Message\":\"No staff "
            "directory is configured ([directory] url)\"}}\r\n}");
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").status, 200) << "the server goes on";
}

TEST_F(HttpTest, GzipFromTheThreshold) {
  auto c = server.Guest();
  // One row's answer is below 1024 bytes; many rows' is above.
  c.Call("POST", "root/Calculator.SavePerson", R"(["u0","n","c","a"])");
  // gzip is offered, so the plain answer is due to its size: one row comes to little more than 100
  // bytes.
  auto small = c.Call("GET", "root/Calculator.ListPeople", {}, {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_LT(small.body.size(), 1024u);
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  // Together with u0 this makes 30 rows of about 80 bytes, some 2400 in all and well past the
  // threshold.
  for (int i = 1; i < 30; ++i)
    c.Call("POST", "root/Calculator.SavePerson", "[\"u" + std::to_string(i) + "\",\"n\",\"c\",\"a\"]");
  auto plain = c.Call("GET", "root/Calculator.ListPeople");
  ASSERT_GE(plain.body.size(), 1024u);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  auto zipped = c.Call("GET", "root/Calculator.ListPeople", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(zipped.body), plain.body);
  // Content-Length has to count the compressed bytes, as those are what the client reads from the
  // connection.
  EXPECT_EQ(std::stoul(zipped.Header("Content-Length")), zipped.body.size());
}

TEST_F(HttpTest, KeptAliveConnectionServesManyRequests) {
  // Three requests on one connection, then the server keeps it open.
  const std::string req = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // All three requests go out together, so the server must answer them in turn from one stream.
  // Only the last asks for a close, which ends the exchange.
  std::string all = RawExchange(server.port(), req + req + last);
  size_t answers = 0;
  // Each answer has one status line, so counting those counts the answers.
  for (size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_NE(all.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
}

TEST_F(HttpTest, IdleAndStalledConnectionsAreClosedAfterThreeSeconds) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  tcp::socket idle(ioc), stalled(ioc);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // This connection sends a whole request, is answered, and then stays silent: the idle case.
  boost::asio::write(idle, boost::asio::buffer(std::string("GET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n")));
  // This one breaks off in the middle of a header's name, so the server is left waiting for the
  // rest of the request.
  boost::asio::write(stalled, boost::asio::buffer(std::string("GET /root/timestamp HTTP/1.1\r\nHo")));
  const auto start = std::chrono::steady_clock::now();
  // Reads and discards until the server closes, then gives the time since the common start. Were
  // each wait timed from its own call, the second would come out near zero, because both
  // connections run out together while the first is being read.
  auto closed_after = [&](tcp::socket& s) {
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);  // the answer, then the end
    return std::chrono::steady_clock::now() - start;
  };
  const auto idle_for = closed_after(idle);
  const auto stalled_for = closed_after(stalled);
  // The lower bound is a little below three seconds because the server's timer may start before
  // start is taken. The upper bound leaves room for a slow machine.
  EXPECT_GE(idle_for, std::chrono::milliseconds(2900));
  EXPECT_LT(idle_for, std::chrono::milliseconds(4500));
  EXPECT_GE(stalled_for, std::chrono::milliseconds(2900));
  EXPECT_LT(stalled_for, std::chrono::milliseconds(4500));
}

TEST_F(HttpTest, OversizedRequestsAreRefusedAndHarmNothing) {
  std::string big_header = "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nX-Big: " +
                           std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(server.port(), big_header).starts_with("HTTP/1.1 431 "));
  // The head announces 8 MiB and nothing follows, so the 413 must come from the declared length
  // without waiting for the body.
  std::string big_body = "POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(8 * 1024 * 1024) + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(server.port(), big_body).starts_with("HTTP/1.1 413 "));
  // The escape ends after \x01 because "g" is no hex digit, so the request begins with a control
  // character where a verb should stand.
  EXPECT_TRUE(RawExchange(server.port(), "\x01garbage\r\n\r\n").starts_with("HTTP/1.1 400 "));
  auto c = server.Guest();
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").status, 200);
}

TEST_F(HttpTest, ChangedUrlByteIsRefused) {
  auto c = server.Guest();
  std::string target = c.Sign("root/Calculator.ListPeople?clue=abc");
  // The target must first pass as signed; otherwise the refusal below might come from a bad
  // signature and not from the change.
  auto ok = c.Request("GET", target);
  EXPECT_EQ(ok.status, 200);
  std::string changed = target;
  // clue=abc becomes clue=xbc. Length and syntax stay the same and the signature is kept, so one
  // different byte is all there is to notice.
  changed[changed.find("abc")] = 'x';
  auto a = c.Request("GET", changed);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, kInvalidSignature);
}

TEST_F(HttpTest, LogonAnswerAndFailures) {
  auto c = server.NewClient();
  auto a = c.Logon("REVeduro", testing::kTestPassword);
  ASSERT_EQ(a.status, 200) << a.body;
  // The part of the answer that is the same at each logon. The session's key in front of it
  // differs each time and is checked by its form alone.
  const std::string expected_tail =
      ",\"logonid\":4,\"logonname\":\"REVeduro\",\"logondisplay\":\"REVeduro\",\"logongroup\":5,"
      "\"timeout\":60,\"server\":\"varnholtsample\",\"version\":\"\"}";
  EXPECT_TRUE(a.body.starts_with("{\"result\":\"" + std::to_string(c.session_id()) + "+"));
  EXPECT_TRUE(a.body.ends_with(expected_tail)) << a.body;
  // The key is the session's number, a "+" and 64 characters: with a nine-digit number that makes
  // 74.
  EXPECT_EQ(c.key_text().size(), std::to_string(c.session_id()).size() + 1 + 64);

  auto unknown = server.NewClient().Logon("nobody", "x");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body,
            "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Authentication Failed: Unknown user (2)\"\r\n}");
  auto wrong = server.NewClient().Logon("REVeduro", "wrong");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body,
            "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Authentication Failed: Invalid password (3)\"\r\n}");
  // A ClientNonce of 32 characters is still a nonce request.
  auto nonce = server.NewClient().Request(
      "GET", "/root/auth?UserName=REVeduro&Password=x&ClientNonce=" + std::string(32, 'a'));
  EXPECT_EQ(nonce.status, 200);
  // The frame {"result":""} has 13 characters and the nonce 64, so the body is 77 long. The
  // meaningless password does no harm, because this step only hands out the nonce.
  EXPECT_EQ(nonce.body.size(), std::string("{\"result\":\"\"}").size() + 64);
}

TEST_F(HttpTest, GroupRightsDecideServicesAndTables) {
  // Admin's group may do nothing at all.
  auto admin = server.NewClient();
  // The logon itself succeeds, so the 403 that follows is about rights and carries reason (1), not
  // the reason (0) of a bad signature.
  ASSERT_EQ(admin.Logon("Admin", testing::kTestPassword).status, 200);
  auto refused = admin.Call("GET", "root/Calculator.help");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Authentication Failed: Remote service "
            "execution not allowed (1)\"\r\n}");
  // REVeduro may call services and touch no table.
  auto guest = server.Guest();
  for (const char* url : {"root/AuthUser", "root/AuthGroup/1", "root/LocalPeople"})
    EXPECT_EQ(guest.Call("GET", url).status, 403) << url;
  EXPECT_EQ(guest.Call("DELETE", "root/AuthUser/1").status, 403);

  // A group allowed to read LocalPeople (4) and add to it, and nothing else.
  server.parts.bridge->LimitAccess("Supervisor", "2,4,0,4,0,0,0", 300);
  auto sup = server.NewClient();
  ASSERT_EQ(sup.Logon("Supervisor", testing::kTestPassword).status, 200);
  // The ID of 99 in the body is ignored: the database numbers the row, and Location points to 1.
  // Fields left out are stored as null, as the reads below show.
  auto created = sup.Call("POST", "root/LocalPeople", R"({"userid":"t1","name":"N","ID":99})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.Header("Location"), "root/LocalPeople/1");
  EXPECT_EQ(sup.Call("GET", "root/LocalPeople").body,
            R"([{"ID":1,"userid":"t1","name":"N","country":null,"address":null}])");
  EXPECT_EQ(sup.Call("GET", "root/LocalPeople/1").body,
            R"({"ID":1,"userid":"t1","name":"N","country":null,"address":null})");
  // Reading is allowed, so a missing row is a plain 404. The writes below name a row that exists
  // and still get 403, which shows they are refused by right.
  EXPECT_EQ(sup.Call("GET", "root/LocalPeople/2").status, 404);
  EXPECT_EQ(sup.Call("PUT", "root/LocalPeople/1", R"({"name":"M"})").status, 403);
  EXPECT_EQ(sup.Call("DELETE", "root/LocalPeople/1").status, 403);
  EXPECT_EQ(sup.Call("GET", "root/AuthUser").status, 403);
}

TEST_F(HttpTest, LogoutClosesOnlyTheNamedOwnSession) {
  auto c = server.Guest();
  auto other = server.Guest();
  const std::string id = std::to_string(c.session_id());
  // Both sessions belong to the same user, yet one can't close the other: the number must be that
  // of the session that signed the call.
  EXPECT_EQ(c.Call("GET", "root/auth?UserName=REVeduro&Session=" + std::to_string(other.session_id())).status, 400);
  EXPECT_EQ(c.Call("GET", "root/auth?UserName=reveduro&Session=" + id).status, 400)
      << "the logon name compares exactly";
  auto out = c.Call("GET", "root/auth?UserName=REVeduro&Session=" + id);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  // Once closed, the session is unknown, so its calls fail exactly like unsigned ones.
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").body, kInvalidSignature);
  EXPECT_EQ(other.Call("GET", "root/Calculator.help").status, 200);
}

// 640 saves within a blink from one address is past any write rate a page
// needs; the rate is not what this is about.
class HttpTestUnlimited : public ::testing::Test {
 protected:
  // The setting is put into the server's ini text before it starts. With the default rate some of
  // the 640 saves could be refused and the counts below would not hold.
  TestServer server{testing::BaseIni("writes_per_second_per_address=0\n")};
};

TEST_F(HttpTestUnlimited, SixtyFourClientsAtOnce) {
  std::vector<std::future<int>> done;
  for (int i = 0; i < 64; ++i) {
    // launch::async gives each client a thread of its own. Under the default policy a call may be
    // deferred until get(), and the clients would then run one by one.
    done.push_back(std::async(std::launch::async, [this, i] {
      auto c = server.Guest();
      int ok = 0;
      for (int k = 0; k < 10; ++k) {
        const std::string id = "p" + std::to_string(i);
        auto save = c.Call("POST", "root/Calculator.SavePerson", "[\"" + id + "\",\"n\",\"c\",\"" + std::to_string(k) + "\"]");
        auto help = c.Call("GET", "root/Calculator.help");
        // Adds 1 only if both answers are right, so a result of 10 means that all ten rounds of
        // this client went well.
        ok += save.body == "{\"result\":[\"\"]}" && help.body == "{\"result\":[\"hello\"]}";
      }
      return ok;
    }));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), 10);
  auto c = server.Guest();
  auto list = c.Call("GET", "root/Calculator.ListPeople");
  size_t rows = 0;
  // Counts rows by their "ID" key. Upper case and the quotes keep "userid" from matching.
  for (size_t at = list.body.find("\\\"ID\\\""); at != std::string::npos; at = list.body.find("\\\"ID\\\"", at + 1)) ++rows;
  EXPECT_EQ(rows, 64u) << "one row per userid, each updated in place";
  // Each client saves its address as 0 to 9 in turn, so 9 is what the last update leaves.
  EXPECT_NE(list.body.find(R"(\"address\":\"9\")"), std::string::npos);
}

}  // namespace
}  // namespace vh::api

namespace vh::api {
namespace {

// Stopping while workers run requests and I/O threads hand new ones over: the
// workers end before the I/O contexts that their answers go back to.
TEST(HttpStop, WhileRequestsRunOnWorkers) {
  // What overlaps with the stop is a matter of timing, so several rounds are run, each with a
  // server of its own.
  for (int round = 0; round < 5; ++round) {
    testing::TestServer server;
    const uint16_t port = server.port();  // the callers never touch the parts being freed
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        // An exception that leaves a thread's function ends the whole program, so the broken
        // connection expected at stop has to be caught in the thread.
        try {
          client::Client c("127.0.0.1", port);
          if (c.Logon("REVeduro", testing::kTestPassword).status != 200) return;
          while (!done) {
            // A call that meets the stop may be answered 404 or 503; any other status is a
            // failure.
            const int status = c.Call("GET", "root/Calculator.ListPeople").status;
            if (status != 200 && status != 404 && status != 503) ADD_FAILURE() << status;
          }
        } catch (const std::exception&) {
          // the server closed the connection as it stopped
        }
      });
    }
    // Gives the callers time to log on and get into their loops, so that the stop finds requests
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host::StopServer(server.parts);
    // Set only after the stop has returned. Set earlier, it would end the load that the stop is
    // meant to be tested under.
    done = true;
    // The threads use c's port and done by reference, so they must end before this round's
    // variables go.
    for (auto& t : callers) t.join();
  }
}

// At stop, a request already running is answered within the drain time;
// with no drain time the connection is closed without its answer.
TEST(HttpStop, RunningRequestsGetTheDrainTime) {
  // SubmitPass gives up after 2 seconds. A drain of 5 seconds outlasts that and the answer gets
  // out; a drain of 0 ends first and the connection is closed.
  struct Case {
    int drain_seconds;
    bool answered;
  } cases[] = {{5, true}, {0, false}};
  for (const auto& k : cases) {
    // Declared before the server, so it is still there while the server is being stopped and
    // destroyed.
    testing::BlackHole ldap;  // SubmitPass waits for it until its 2 s time-out
    testing::TestServer server(testing::BaseIni(
        "stop_drain_seconds=" + std::to_string(k.drain_seconds) + "\n[ldap]\nuri=ldap://127.0.0.1:" +
        std::to_string(ldap.port()) + "\ntimeout=2\n"));
    auto guest = server.Guest();
    const unsigned char* pk = server.parts.bridge->keys.server_pk_bytes.data();
    const std::string body = "[\"" + testing::SealHex("carol", pk) + "\",\"" +
                             testing::SealHex("carol-pw", pk) + "\",\"\"]";
    // Taken before the call starts, so that the wait below can only be satisfied by a connection
    // made after this point.
    const size_t reached = ldap.accepted();
    auto call = std::async(std::launch::async, [&] {
      try {
        return guest.Call("POST", "root/NetAuth.SubmitPass", body);
      } catch (const std::exception&) {
        // A default answer has status 0, which no HTTP answer has, so it can stand for a closed
        // connection.
        return client::HttpAnswer{};  // closed without an answer
      }
    });
    // Running: it has reached the LDAP server, which never answers.
    ASSERT_TRUE(testing::WaitUntil([&] { return ldap.accepted() > reached; }));
    host::StopServer(server.parts);
    const client::HttpAnswer a = call.get();
    if (k.answered) {
      // The LDAP time-out counts as a failed logon: the method returns false with status 200 and
      // raises no error.
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "{\"result\":[false]}");
    } else {
      EXPECT_EQ(a.status, 0) << a.body;
    }
  }
}

// A save still queued behind the writer when the drain time is over: the
// writer hands its answer back after the HTTP server has stopped, and must
// find it stopped, not freed. The answer is dropped with the connection.
TEST(HttpStop, AnAnswerHandedBackAfterTheDrainFindsTheServerStopped) {
  testing::TestServer server(testing::BaseIni("stop_drain_seconds=0\n"));
  auto guest = server.Guest();
  std::future<client::HttpAnswer> call;
  std::future<void> stop;
  // The writer runs a job of the test's until the test lets it go (also
  // when an assertion ends the test early, before the futures above wait
  // for the stop, which waits for the writer).
  std::promise<void> let_go;
  // On the normal path the test has already set the promise, and setting it again throws
  // future_error. That is swallowed here, since an exception leaving a destructor would end the
  // program.
  struct LetGo {
    std::promise<void>& p;
    ~LetGo() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } let_go_at_end{let_go};
  std::atomic<bool> holding{false};
  // The job occupies the writer until the gate opens. share() makes the future copyable, so that
  // the lambda holding it can be copied as well.
  server.parts.database->SubmitWrite(
      [&holding, gate = let_go.get_future().share()](model::Connection&) {
        holding = true;
        gate.wait();
      },
      [](std::exception_ptr) {});
  // The writer must have taken up this job before the save is sent. Otherwise the count of one
  // below could be this job still waiting, not the save.
  ASSERT_TRUE(testing::WaitUntil([&] { return holding.load(); }));
  call = std::async(std::launch::async, [&] {
    try {
      return guest.Call("POST", "root/Calculator.SavePerson", R"(["late","N","C","A"])");
    } catch (const std::exception&) {
      return client::HttpAnswer{};  // closed without an answer
    }
  });
  // One queued write is the save, stuck behind the job that holds the writer.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.parts.database->Queued() == 1; }));
  // Runs in a thread of its own because the stop waits for the writer, and the writer waits for
  // let_go, which this thread sets.
  stop = std::async(std::launch::async, [&] { host::StopServer(server.parts); });
  // The stop has stopped the HTTP server and now waits for the writer.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.parts.database->FinishingWrites(); }));
  // Opened only now, so the save runs and hands back its answer when the HTTP server has already
  // stopped.
  let_go.set_value();
  stop.get();
  // Status 0 is the closed connection: the client gets no answer, although the writer did finish
  // its work.
  EXPECT_EQ(call.get().status, 0);
}

}  // namespace
}  // namespace vh::api
