// The answer on the wire, without sockets: which lines each kind of answer
// carries, and when its body is compressed or left out.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/answer.h"
#include "util/gzip.h"
#include "wire.h"

namespace vh::http {
namespace {

// The date changes from run to run, so its value is replaced while the line itself stays, and a
// comparison of the whole head still checks where it stands. The pattern stops at the carriage
// return, so no other line is touched.
std::string Masked(std::string out) {
  return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Whole answers are compared byte for byte, so the order of the lines counts and an extra line
// fails as surely as a lacking one. The same out serves call after call; each call has to replace
// what it held.
TEST(AnswerWriter, LinesOfEachKindOfAnswer) {
  AnswerContext ctx;
  ctx.allow_origin = "*";
  ctx.state = 3;
  Answer created;
  created.status = 201;
  created.location = "root/LocalPeople/9";
  created.retry_after = 0;
  std::string out, zipped;
  std::string_view shared;

  WriteAnswer(created, ctx, out, zipped, shared);
  EXPECT_EQ(Masked(out),
            "HTTP/1.1 201 Created\r\nLocation: root/LocalPeople/9\r\nServer-InternalState: 3\r\n"
            "X-Powered-By: varnholtsample\r\nServer: varnholtsample\r\nDate: *\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n")
      << "no Origin in the request: no cross-origin lines";

  // The allowed origin was set for the first answer too and gave no line there: it takes this flag
  // to bring in the four Access-Control lines.
  ctx.has_origin = true;
  ctx.keep_alive = false;
  Answer refused;
  refused.status = 429;
  refused.retry_after = 4;
  refused.content_type = "application/json; charset=UTF-8";
  refused.body = "{}";
  WriteAnswer(refused, ctx, out, zipped, shared);
  EXPECT_EQ(Masked(out),
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json; charset=UTF-8\r\n"
            "Retry-After: 4\r\n"
            "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS\r\n"
            "Access-Control-Max-Age: 1728000\r\n"
            "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
            "Access-Control-Allow-Origin: *\r\nServer-InternalState: 3\r\n"
            "X-Powered-By: varnholtsample\r\nServer: varnholtsample\r\nDate: *\r\n"
            "Connection: close\r\nContent-Length: 2\r\n\r\n{}");

  // The layer's refusals are readable cross-origin even without an Origin.
  ctx.has_origin = false;
  // The extra lines are passed ready made, with their own line end. The search runs across that
  // end into the next header, so it checks that the two are neighbours.
  WritePlain(503, "{}", "Retry-After: 1\r\n", Readable::Always, ctx, out);
  EXPECT_NE(out.find("Retry-After: 1\r\nAccess-Control-Allow-Methods: "), std::string::npos) << out;
  EXPECT_EQ(testing::RawHeader(out, "Access-Control-Allow-Origin"), "*");
  WritePlain(400, "", "", Readable::No, ctx, out);
  EXPECT_EQ(out.find("Access-Control"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Type"), std::string::npos) << "no body, no type";
}

TEST(AnswerWriter, BodiesAreCompressedOnlyWhenTheyGainAndAreAccepted) {
  // Exactly the threshold, which is enough to be compressed; the row that drops one character with
  // substr(1) is on the other side of it. A run of one letter shrinks well, so compression is sure
  // to gain.
  const std::string big(util::kGzipThreshold, 'a');
  struct Case {
    const char* what;
    std::string body;
    std::string_view type;
    std::string_view accept;
    bool head;
    // The two differ in the refused row: a body that could have been compressed carries Vary even
    // when sent plain, because a cache must keep the two forms apart. A body too short or of
    // another type has one form and needs no Vary.
    bool gzip, vary;
  } cases[] = {
      {"large JSON, gzip accepted", big, "application/json", "gzip", false, true, true},
      {"large JSON, gzip refused", big, "application/json", "gzip;q=0", false, false, true},
      {"one byte short of the threshold", big.substr(1), "application/json", "gzip", false, false, false},
      {"not a compressible type", big, "image/png", "gzip", false, false, false},
      {"HEAD: the headers of the compressed answer, no body", big, "text/plain", "gzip", true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    AnswerContext ctx;
    ctx.accept_encoding = k.accept;
    ctx.head = k.head;
    Answer a;
    a.content_type = k.type;
    a.body = k.body;
    std::string out, zipped;
    std::string_view shared;
    WriteAnswer(a, ctx, out, zipped, shared);
    EXPECT_EQ(testing::RawHeader(out, "Content-Encoding") == "gzip", k.gzip);
    EXPECT_EQ(testing::RawHeader(out, "Vary") == "Accept-Encoding", k.vary);
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    // With no such header the string is empty and stoul throws, so a lacking length fails the test
    // also for HEAD, where there is no body to compare the number with.
    const size_t length = std::stoul(testing::RawHeader(out, "Content-Length"));
    if (k.head) {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_EQ(body.size(), length);
      EXPECT_EQ(k.gzip ? testing::Gunzip(body) : body, k.body);
    }
  }
}

TEST(AnswerWriter, AKeptBodyGoesOutFromWhereItIs) {
  auto kept = std::make_shared<SharedBody>();
  // 4000 bytes against 11, so the length alone tells the two forms apart. The second is not real
  // gzip data: the writer has to pass on what is kept and not compress anything itself.
  kept->plain = std::string(4000, 'p');
  kept->gzip = "zipped form";
  Answer a;
  a.content_type = "application/json";
  a.shared = kept;
  std::string out, zipped;
  std::string_view shared;
  for (bool gzip : {false, true}) {
    AnswerContext ctx;
    ctx.accept_encoding = gzip ? "gzip" : "";
    WriteAnswer(a, ctx, out, zipped, shared);
    const std::string& from = gzip ? kept->gzip : kept->plain;
    EXPECT_EQ(shared.data(), from.data()) << "not copied";
    EXPECT_EQ(shared.size(), from.size());
    // Only the head is in out, ending at the blank line; the caller has to send the bytes that
    // shared points to after it, and kept must live until then.
    EXPECT_TRUE(out.ends_with("Content-Length: " + std::to_string(from.size()) + "\r\n\r\n"));
  }
}

// A body source that hands out the given pieces, then optionally throws.
struct Pieces : BodySource {
  std::vector<std::string> pieces;
  bool fail_at_end = false;
  size_t next = 0;
  // Returns false along with the last piece, not one call later, so a caller must take what was
  // appended whatever the result, and must not call again after false. With fail_at_end the last
  // piece still returns true and the next call throws.
  bool Next(std::string& out) override {
    if (next == pieces.size() && fail_at_end) throw std::runtime_error("the store failed");
    out += pieces[next++];
    return next < pieces.size() || fail_at_end;
  }
};

// A streamed body, whatever its pieces (empty ones among them, which must not
// end a chunked body early, and one of several MB), arrives whole: in chunks
// for HTTP/1.1, unframed for 1.0, and gzip-compressed when the client accepts
// it. Its head has no length, and says which framing it uses.
TEST(AnswerWriter, StreamedBodyIsWholeInEveryFraming) {
  const std::string large(3 << 20, 'x');
  const std::vector<std::vector<std::string>> bodies = {
      {"{\"result\":[\"\"]}"},
      {"abc", "", "def", ""},
      {"", "", "tail"},
      {"head", large, "{}"},
  };
  for (const bool http11 : {true, false})
    for (const bool gzip : {false, true})
      for (const auto& pieces : bodies) {
        SCOPED_TRACE(std::string(http11 ? "1.1" : "1.0") + (gzip ? " gzip " : " plain ") +
                     std::to_string(pieces.size()) + " pieces");
        AnswerContext ctx;
        ctx.http11 = http11;
        // A 1.0 body has no chunks and no length, so only the close of the connection marks its
        // end, and the connection cannot be kept.
        ctx.keep_alive = http11;
        ctx.accept_encoding = gzip ? "gzip, deflate" : "identity";
        Answer a;
        a.content_type = "application/json; charset=UTF-8";
        auto source = std::make_unique<Pieces>();
        source->pieces = pieces;
        a.stream = std::move(source);
        std::string head, wire, piece;
        auto body = WriteStreamedAnswer(a, ctx, head);
        ASSERT_TRUE(body);
        EXPECT_EQ(testing::RawHeader(head, "Content-Length"), "");
        EXPECT_EQ(testing::RawHeader(head, "Transfer-Encoding"), http11 ? "chunked" : "");
        EXPECT_EQ(testing::RawHeader(head, "Content-Encoding"), gzip ? "gzip" : "");
        EXPECT_EQ(testing::RawHeader(head, "Connection"), http11 ? "Keep-Alive" : "close");
        size_t calls = 0;
        // The last call may bring bytes too, so the piece is added before the result ends the
        // loop. Nothing clears piece in between: each call has to replace it, or bytes would count
        // twice.
        for (bool more = true; more; ++calls) {
          more = body->Next(piece);
          wire += piece;
        }
        EXPECT_LE(calls, pieces.size()) << "a call for each piece at most";
        std::string whole;
        for (const auto& p : pieces) whole += p;
        std::string got = wire;
        if (http11) {
          ASSERT_NO_THROW(got = testing::Dechunk(wire));
        }
        // Chunks are the outer layer and gzip the inner one, so they are undone in this order.
        if (gzip) got = testing::Gunzip(got);
        EXPECT_EQ(got.size(), whole.size());
        EXPECT_TRUE(got == whole);
      }
}

// A source that fails ends the body without its last chunk, so the client
// cannot take what came as the whole answer; HEAD gets the head alone.
TEST(AnswerWriter, StreamedBodyCutOffOrLeftOut) {
  AnswerContext ctx;
  Answer a;
  a.content_type = "application/json";
  auto source = std::make_unique<Pieces>();
  source->pieces = {"{\"rows\":["};
  source->fail_at_end = true;
  a.stream = std::move(source);
  std::string head, piece;
  auto body = WriteStreamedAnswer(a, ctx, head);
  ASSERT_TRUE(body->Next(piece));
  // Nine bytes of content, hence the 9 (chunk sizes are hexadecimal), then the content with a line
  // end on either side.
  EXPECT_EQ(piece, "9\r\n{\"rows\":[\r\n");
  EXPECT_THROW(body->Next(piece), std::runtime_error);

  ctx.head = true;
  a.stream = std::make_unique<Pieces>();
  EXPECT_EQ(WriteStreamedAnswer(a, ctx, head), nullptr);
  EXPECT_EQ(testing::RawHeader(head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.stream, nullptr) << "the source is let go";
}

}  // namespace
}  // namespace vh::http
