// Hostile and malformed requests: each gets its answer, the server goes on
// serving, and the database is unchanged.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "http/answer.h"
#include "http/server.h"
#include "test_server.h"
#include "wire.h"

namespace vh::api {
namespace {

using testing::RawExchange;
using testing::RawHeader;
using testing::TestServer;

// Every row of every table, as text: equal dumps mean an unchanged database.
std::string Dump(model::Database& db) {
  // Reads each table in ID order, so the same rows give the same text whatever order the database
  // would pick by itself. A row becomes its table's name, then each column behind a '|', then a
  // line end, so a row added, removed or changed shows in the comparison.
  std::string out;
  auto c = db.Acquire();
  // A table's name can't be bound as a parameter, so it is joined into the SQL; the names come
  // from this fixed list. A table missing here is not compared.
  for (const char* table : {"AuthGroup", "AuthUser", "privileges", "LocalPeople"}) {
    auto st = c->Prepare(std::string("SELECT * FROM ") + table + " ORDER BY ID");
    while (st.Step()) {
      out += table;
      // The parentheses make both appends go to out: first the '|', then the column's text.
      for (int i = 0; i < st.ColumnCount(); ++i) (out += '|') += st.ColumnText(i);
      out += '\n';
    }
  }
  return out;
}

// Without a line end, find gives npos and substr returns the whole text. An empty answer thus
// gives "", which matches no expected status, and the failure shows what did arrive.
std::string Status(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

class HostileTest : public ::testing::Test {
 protected:
  // A raw request line and headers for `target`, with `extra` header lines.
  static std::string Get(const std::string& target, const std::string& extra = "") {
    // Lines in extra must end in CRLF themselves, because the next header follows directly. With
    // extra empty the request is still well formed.
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
  }
  static std::string Post(const std::string& target, const std::string& body) {
    // Content-Length is counted from the body's bytes, so a malformed body still arrives correctly
    // framed and is refused for its content, not its length.
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string Sealed(size_t n) {
    // Sealed with the running server's own public key, so the text itself is good. In the
    // odd-length case the one extra "a" is then the only thing wrong with the first argument.
    return testing::SealHex(std::string(n, 'u'), server.parts.bridge->keys.server_pk_bytes.data());
  }

  // Must stay above guest: members are built in this order and destroyed in reverse, and guest is
  // made from the running server.
  TestServer server;
  client::Client guest = server.Guest();
};

// The cases run one after another against one server, each followed by an ordinary signed call.
// The tables are dumped before the first and after the last, so one stray row from any case fails
// the test.
TEST_F(HostileTest, EachGetsItsAnswerAndChangesNothing) {
  const std::string before = Dump(*server.parts.database);
  const std::string no = "{\"result\":[false]}";
  // The result is JSON text inside a JSON string, so its quotes reach the wire as \" and are
  // written here with one more level of escaping.
  const std::string failed_jwt = "{\"result\":[\"{\\\"rows\\\":[{\\\"ID\\\":0,\\\"userid\\\":\\\"failed JWT \\\",\\\"password\\\":\\\"\\\"}]}\"]}";
  const std::string nonce_q = "/root/auth?UserName=REVeduro&ClientNonce=" + std::string(64, 'c');
  std::string params;
  // p0 to p128 are 129 pairs and follow clue=a, so the request is past the 128 allowed whether or
  // not clue and the signature count.
  for (int i = 0; i < 129; ++i) params += "&p" + std::to_string(i) + "=1";
  std::string cookies;
  // 500 short cookies take 3890 bytes and the davudev cookie after them 4105, about 8000 together.
  // That is well below the 20000 bytes that earn a 431, so the header is read and the token itself
  // is refused.
  for (int i = 0; i < 500; ++i) cookies += "c" + std::to_string(i) + "=v; ";
  cookies += "davudev=" + std::string(4097, 'a');
  // The brackets balance, so this is JSON by its grammar, and its 10000 bytes are far below the
  // 65536 a call body may have. Its depth is what gets it refused.
  std::string deep(5000, '['), deep_close(5000, ']');

  // A request goes out byte for byte, so a row can hold what a proper client would not write, such
  // as two Hosts. Size rows sit just past a limit: 4194305 is 4 MiB plus one, 65537 is 64 KiB plus
  // one. They send no body, so the declared length alone must bring the 413. The longest sealed
  // text makes a body of 65447 bytes, still inside the 64 KiB.
  struct Case {
    const char* what;
    std::string request;
    std::string status;      // the answer's status line
    std::string body_has;    // a part of the body, or ""
  } cases[] = {
      // Verbs.
      {"unknown verb", "FROB /root/Calculator.help HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Unknown Verb FROB"},
      {"empty verb", " /root/Calculator.help HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      // Sizes.
      {"request line over the limit", Get("/root/" + std::string(20000, 'a')),
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"headers over the limit", Get("/root/timestamp", "X-Big: " + std::string(20000, 'b') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"body over the limit",
       "POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      // Bodies a method cannot decode.
      {"body not JSON", Post(guest.Sign("root/Calculator.SavePerson"), "hello"),
       "HTTP/1.1 406 Not Acceptable", "sicShared execution failed"},
      {"truncated JSON", Post(guest.Sign("root/Calculator.SavePerson"), "[\"a\",\"b\""),
       "HTTP/1.1 406 Not Acceptable", ""},
      {"invalid UTF-8", Post(guest.Sign("root/Calculator.SavePerson"), "[\"\xff\xfe\",\"b\",\"c\",\"d\"]"),
       "HTTP/1.1 406 Not Acceptable", ""},
      {"nesting thousands deep", Post(guest.Sign("root/Calculator.SavePerson"), deep + deep_close),
       "HTTP/1.1 406 Not Acceptable", ""},
      {"129 URL parameters", Get(guest.Sign("root/Calculator.ListPeople?clue=a" + params)),
       "HTTP/1.1 500 Internal Server Error", "Security Policy: Accept up to 128 parameters"},
      // Signatures.
      {"short signature", Get("/root/Calculator.help?session_signature=0012d687000003e8b35d99"),
       "HTTP/1.1 403 Forbidden", "Invalid signature (0)"},
      {"signature not hex", Get("/root/Calculator.help?session_signature=zz12d687000003e8b35d99ce"),
       "HTTP/1.1 403 Forbidden", "Invalid signature (0)"},
      {"unknown session", Get("/root/Calculator.help?session_signature=0000000a000003e8b35d99ce"),
       "HTTP/1.1 403 Forbidden", "Invalid signature (0)"},
      // Logons.
      {"password of 63 digits", Get(nonce_q + "&Password=" + std::string(63, 'a')),
       "HTTP/1.1 403 Forbidden", "Invalid password (3)"},
      {"password not hex", Get(nonce_q + "&Password=" + std::string(64, 'g')),
       "HTTP/1.1 403 Forbidden", "Invalid password (3)"},
      // Sealed texts.
      {"sealed text of odd length",
       Post(guest.Sign("root/NetAuth.SubmitPass"), "[\"" + Sealed(5) + "a\",\"" + Sealed(5) + "\",\"\"]"),
       "HTTP/1.1 200 OK", no},
      {"sealed text not hex", Post(guest.Sign("root/NetAuth.SubmitPass"), "[\"zz\",\"zz\",\"\"]"),
       "HTTP/1.1 200 OK", no},
      {"sealed text too short", Post(guest.Sign("root/NetAuth.SubmitPass"), "[\"abcd\",\"abcd\",\"\"]"),
       "HTTP/1.1 200 OK", no},
      {"sealed text as long as a call body may be",
       Post(guest.Sign("root/NetAuth.SubmitPass"), "[\"" + std::string(64 * 1024 - 100, 'a') + "\",\"a\",\"\"]"),
       "HTTP/1.1 200 OK", no},
      {"call body over max_call_body, refused before it is read",
       "POST /root/Calculator.SavePerson HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Request body too large"},
      {"logon body over max_call_body",
       "POST /root/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      // Tokens and cookies.
      {"token of 4097 characters",
       Get(guest.Sign("root/NetAuth.WhoAmI"), "Cookie: davudev=" + std::string(4097, 'a') + "\r\n"),
       "HTTP/1.1 200 OK", failed_jwt},
      {"hundreds of cookies", Get(guest.Sign("root/NetAuth.WhoAmI"), "Cookie: " + cookies + "\r\n"),
       "HTTP/1.1 200 OK", failed_jwt},
      // Framing (RFC 9112).
      {"Content-Length with Transfer-Encoding",
       "POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"two different Content-Lengths",
       "POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "HTTP/1.1 400 Bad Request", ""},
      {"last coding not chunked",
       "POST /root/timestamp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"HTTP/1.1 without Host", "GET /root/timestamp HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"two Hosts", "GET /root/timestamp HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  auto checker = server.Guest();
  // The EXPECT checks let the loop go on, so one bad case doesn't hide the others; a failed call
  // by checker ends the test.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string answer = RawExchange(server.port(), k.request);
    EXPECT_EQ(Status(answer), k.status);
    // The body starts four characters after the blank line's first. Were there no blank line, npos
    // + 4 wraps round to 3; the min keeps the start inside an even shorter answer, where substr
    // would throw.
    const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    if (!k.body_has.empty()) {
      EXPECT_NE(body.find(k.body_has), std::string::npos) << body;
    }
    // After these refusals the server can't tell where a next request would begin, so the answer
    // has to announce the close, also where the request did not ask for one, as with two Hosts.
    if (k.status.starts_with("HTTP/1.1 400") || k.status.starts_with("HTTP/1.1 431") ||
        k.status.starts_with("HTTP/1.1 413")) {
      EXPECT_EQ(RawHeader(answer, "Connection"), "close");
    }
    // The refusals of the limits are readable by a page on another origin.
    if (k.status.starts_with("HTTP/1.1 431") || k.status.starts_with("HTTP/1.1 413"))
      EXPECT_EQ(RawHeader(answer, "Access-Control-Allow-Origin"), "*");
    // One answer per request: nothing smuggled behind it was served.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer.substr(0, 400);
    // A session of its own: the cases' signatures were made in advance, and
    // calls of theirs in between would move their timestamps' window on.
    ASSERT_EQ(checker.Call("GET", "root/Calculator.help").body, "{\"result\":[\"hello\"]}")
        << "the server goes on serving";
  }
  EXPECT_EQ(Dump(*server.parts.database), before);
  EXPECT_EQ(server.parts.http->BodyBytesHeld(), 0u) << "every body's budget came back";
}

TEST_F(HostileTest, ErrorAfterHeadOnAKeptAliveConnectionCarriesItsBody) {
  // A HEAD answer has no body; the 431 that follows it on the same connection has one.
  const std::string answer = RawExchange(
      server.port(), "HEAD /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /root/timestamp HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n");
  // The second answer is found by its status line, since the first one, to HEAD, ends at its
  // headers.
  const size_t second = answer.find("HTTP/1.1 431");
  ASSERT_NE(second, std::string::npos) << answer;
  // Cut here so that RawHeader reads the 431's own Content-Length and not one from the HEAD answer
  // in front of it.
  const std::string tail = answer.substr(second);
  const size_t length = std::stoul(RawHeader(tail, "Content-Length"));
  EXPECT_GT(length, 0u);
  // What follows the blank line must be exactly as long as announced. A server that still treated
  // the connection as answering HEAD would leave 0 bytes here, and a client would wait for the
  // rest.
  EXPECT_EQ(tail.size() - (tail.find("\r\n\r\n") + 4), length) << tail;
}

// Any q above zero accepts, even 0.001, and every way of writing zero refuses. An entry for gzip
// itself outranks "*": "gzip;q=0, *" is a refusal, while "*" alone accepts. Names compare whole
// and in any letter case, so "gzipped" is no match.
TEST(AcceptEncoding, Values) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},           {"gzip, deflate, br", true}, {"GZIP", true},
      {"deflate", false},       {"", false},                 {"gzip;q=0", false},
      {"gzip;q=0, identity", false}, {"gzip; q=0.000", false}, {"gzip;q=0.001", true},
      {"gzip;q=1.0", true},     {"*", true},                 {"*;q=0", false},
      {"identity, *;q=0.5", true}, {"gzip;q=0, *", false},   {"x-gzip", true},
      {"gzipped", false},       {"br;q=1, gzip;q=0.5", true},
  };
  for (const auto& k : cases) EXPECT_EQ(http::AcceptsGzip(k.value), k.gzip) << k.value;
}

TEST_F(HostileTest, CompressibleAnswersVaryAndCarryADate) {
  // A row takes about 100 bytes in the answer, so 40 rows give some 4000, enough for compression
  // to be considered.
  for (int i = 0; i < 40; ++i)
    guest.Call("POST", "root/Calculator.SavePerson",
               "[\"u" + std::to_string(i) + "\",\"A name\",\"A country\",\"An address\"]");
  // This client refuses gzip and gets plain text, yet the answer must carry Vary: a shared cache
  // would otherwise hand one client's form to another that asked differently.
  auto refused = guest.Call("GET", "root/Calculator.ListPeople", {}, {{"Accept-Encoding", "gzip;q=0, identity"}});
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
  EXPECT_EQ(refused.Header("Vary"), "Accept-Encoding");
  auto zipped = guest.Call("GET", "root/Calculator.ListPeople", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // The plain answer to the same call is the reference, so compression may change the encoding and
  // nothing else.
  EXPECT_EQ(testing::Gunzip(zipped.body), refused.body);
  auto small = guest.Call("GET", "root/Calculator.help");
  EXPECT_EQ(small.Header("Vary"), "") << "a small answer is never compressed";
  EXPECT_TRUE(small.Header("Date").ends_with(" GMT")) << small.Header("Date");
}

}  // namespace
}  // namespace vh::api
