// The answer on the wire: status line, the application's headers, CORS,
// gzip and Vary, the identification, date and connection lines, and the
// HTTP layer's own answers (its refusals and the preflight). No sockets:
// each function appends bytes to a string.
//
// Contract: free functions, safe on any thread; the Date line is made at
// most once a second per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "util/gzip.h"

namespace vh::http {

// What the answer's lines depend on besides the answer itself.
struct AnswerContext {
  bool keep_alive = true;
  bool head = false;                 // a HEAD request: no body is sent
  bool http11 = true;                // the request was HTTP/1.1 or later: it may get chunks
  bool has_origin = false;           // the request named an Origin
  std::string_view accept_encoding;  // the request's Accept-Encoding
  std::string_view allow_origin;     // the origin allowed to read answers; empty: none
  uint64_t state = 0;                // Handler::StateCounter(); 0: no header
};

// The bytes of `answer` before its body, and the body too unless it is
// shared: then `shared_out` is the part of `answer.shared` to send after
// `out` (empty for HEAD). A compressible body of kGzipThreshold bytes or
// more goes gzip-compressed when the client accepts it (`zipped` holds the
// compressed form when it had to be made).
void WriteAnswer(const Answer& answer, const AnswerContext& ctx, std::string& out, std::string& zipped,
                 std::string_view& shared_out);

// The body of a streamed answer (Answer::stream) as it goes on the wire,
// made a piece at a time: gzip-compressed when the client accepts it, in
// chunks for an HTTP/1.1 client; an HTTP/1.0 client gets it unframed and
// the connection's close ends it (its answer says Connection: close, and the
// connection must then close). Used by one thread at a time.
class StreamedBody {
 public:
  StreamedBody(std::unique_ptr<BodySource> source, bool gzip, bool chunked);
  // Replaces `out` with the next bytes to send. False when they end the
  // body: nothing is left to send. Throws what the source threw, or
  // std::runtime_error when zlib fails.
  bool Next(std::string& out);

 private:
  std::unique_ptr<BodySource> source_;
  std::unique_ptr<util::GzipWriter> gzip_;  // null: sent as made
  bool chunked_;
  std::string piece_;  // the source's latest piece, before compression
  std::string coded_;  // its compressed form
};

// The bytes of a streamed `answer` before its body, in `out`, and the body
// itself (null for HEAD, which sends none). The caller closes the
// connection after it unless ctx.http11.
std::unique_ptr<StreamedBody> WriteStreamedAnswer(Answer& answer, const AnswerContext& ctx,
                                                  std::string& out);

// Whether an answer of the HTTP layer carries the cross-origin lines, so
// that a page on another origin can read it. The refusals of the limits do
// (always, even when no request was read: the page's request may be the one
// that comes); answers to requests that were wrong do not.
enum class Readable { No, Always };

// An answer of the HTTP layer itself: `status`, a JSON `body` (may be
// empty), and `extra` whole header lines.
void WritePlain(int status, std::string_view body, std::string_view extra, Readable readable,
                const AnswerContext& ctx, std::string& out);

// The answer to a CORS preflight, allowing the headers the request asked for.
void WritePreflight(std::string_view request_headers, const AnswerContext& ctx, std::string& out);

// Whether an Accept-Encoding value accepts gzip: listed with a q above 0, or
// not listed while "*" is, with a q above 0.
bool AcceptsGzip(std::string_view accept_encoding);

// "Date: <IMF-fixdate>\r\n" for now.
std::string_view DateLine();

}  // namespace vh::http
