// The answer on the wire, without sockets: which lines each kind of answer
// carries, and when its body is compressed or left out.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/answer.h"
#include "util/gzip.h"
#include "wire.h"

namespace vh::http {
namespace {

std::string Masked(std::string out) {
  return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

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
  WritePlain(503, "{}", "Retry-After: 1\r\n", Readable::Always, ctx, out);
  EXPECT_NE(out.find("Retry-After: 1\r\nAccess-Control-Allow-Methods: "), std::string::npos) << out;
  EXPECT_EQ(testing::RawHeader(out, "Access-Control-Allow-Origin"), "*");
  WritePlain(400, "", "", Readable::No, ctx, out);
  EXPECT_EQ(out.find("Access-Control"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Type"), std::string::npos) << "no body, no type";
}

TEST(AnswerWriter, BodiesAreCompressedOnlyWhenTheyGainAndAreAccepted) {
  const std::string big(util::kGzipThreshold, 'a');
  struct Case {
    const char* what;
    std::string body;
    std::string_view type;
    std::string_view accept;
    bool head;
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
    EXPECT_TRUE(out.ends_with("Content-Length: " + std::to_string(from.size()) + "\r\n\r\n"));
  }
}

}  // namespace
}  // namespace vh::http
