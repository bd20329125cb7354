/*
 * Builds the bytes of HTTP answers in strings the caller owns. Ordinary and streamed answers share
 * a path: compression is settled first, then Head writes the status line and the answer's own
 * headers, and Tail adds the connection and framing lines and the blank line. Refusals and
 * preflights skip Head but also end in Tail. A body follows in the same string, through a separate
 * view, or piece by piece from StreamedBody.
 */
#include "http/answer.h"

#include <boost/beast/http/rfc7230.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <optional>

#include "http/status.h"
#include "util/ascii.h"
#include "util/gzip.h"

namespace vh::http {
namespace {

// Matching by prefix lets parameters and suffixes through: "text/html; charset=UTF-8" passes on
// "text/", and "image/svg+xml" on "image/svg".
bool Compressible(std::string_view ct) {
  for (std::string_view p : {"text/", "application/json", "application/xml",
                             "application/javascript", "image/svg", "image/x-ico"})
    if (ascii::IStartsWith(ct, p)) return true;
  return false;
}

void StatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
}

// The cross-origin lines, whether or not the request named an origin.
void AllowOrigin(const AnswerContext& ctx, std::string& out) {
  if (ctx.allow_origin.empty()) return;
  out +=
      "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS\r\n"
      "Access-Control-Max-Age: 1728000\r\n"
      "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
      "Access-Control-Allow-Origin: ";
  out += ctx.allow_origin;
  out += "\r\n";
}

void CrossOriginLines(const AnswerContext& ctx, std::string& out) {
  if (ctx.has_origin) AllowOrigin(ctx, out);
}

// The identification, date and connection lines, the length (or the
// chunked coding) and the blank line.
void Tail(const AnswerContext& ctx, std::string& out, std::optional<size_t> content_length,
          bool chunked = false) {
  if (ctx.state) {
    out += "Server-InternalState: ";
    out += std::to_string(ctx.state);
    out += "\r\n";
  }
  out += "X-Powered-By: varnholtsample\r\nServer: varnholtsample\r\n";
  out += DateLine();
  out += ctx.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  // With neither a length nor chunks, no line here marks the body's end. That suits a 204, which
  // has no body; a streamed HTTP/1.0 answer relies on the connection's close instead.
  if (content_length) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
}

// True for zero in its decimal forms: "0", "0." and "0.000" pass, while "0.001" fails at its last
// digit. An empty or malformed value such as "00" counts as not zero, so the coding stays
// accepted.
bool IsZeroQ(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  q.remove_prefix(1);
  for (char c : q)
    if (c != '0') return false;
  return true;
}

// The status line and the answer's own lines, up to the cross-origin ones.
void Head(const Answer& answer, const AnswerContext& ctx, bool gzip, bool may_compress, std::string& out) {
  out.clear();
  StatusLine(out, answer.status);
  if (!answer.content_type.empty()) {
    out += "Content-Type: ";
    out += answer.content_type;
    out += "\r\n";
  }
  if (gzip) out += "Content-Encoding: gzip\r\n";
  if (may_compress) out += "Vary: Accept-Encoding\r\n";
  if (answer.retry_after > 0) {
    out += "Retry-After: ";
    out += std::to_string(answer.retry_after);
    out += "\r\n";
  }
  if (!answer.location.empty()) {
    out += "Location: ";
    out += answer.location;
    out += "\r\n";
  }
  CrossOriginLines(ctx, out);
}

}  // namespace

// The view points into this thread's own buffer, which a call in a later second overwrites, so
// callers copy it at once, as Tail does.
std::string_view DateLine() {
  thread_local std::time_t made = 0;
  thread_local char line[64];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    made = now;
  }
  return {line, len};
}

void WriteAnswer(const Answer& answer, const AnswerContext& ctx, std::string& out, std::string& zipped,
                 std::string_view& shared_out) {
  std::string_view body = answer.shared ? std::string_view(answer.shared->plain) : answer.body;
  bool gzip = false;
  // Judged on the plain body, before the client's wishes are looked at, so Vary also goes out with
  // an uncompressed answer and a cache keeps the two forms apart.
  const bool may_compress = body.size() >= util::kGzipThreshold && Compressible(answer.content_type);
  if (may_compress && AcceptsGzip(ctx.accept_encoding)) {
    // A gzip form kept with the shared answer saves compressing it for each request. Failing that,
    // one is made in `zipped`; if that fails too, the plain body is sent.
    if (answer.shared && !answer.shared->gzip.empty()) {
      gzip = true;
      body = answer.shared->gzip;
    } else if (util::Gzip(body, zipped)) {
      gzip = true;
      body = zipped;
    }
  }
  Head(answer, ctx, gzip, may_compress, out);
  // The length is that of the form chosen above, and HEAD gets it too, though its body is left out
  // below.
  Tail(ctx, out, body.size());
  shared_out = {};
  // The view may point into answer.shared or into `zipped`, so both must stay unchanged until it
  // has been sent.
  if (answer.shared)  // a kept answer goes out from where it is, uncopied
    shared_out = ctx.head ? std::string_view() : body;
  else if (!ctx.head)
    out += body;
}

StreamedBody::StreamedBody(std::unique_ptr<BodySource> source, bool gzip, bool chunked)
    : source_(std::move(source)), gzip_(gzip ? std::make_unique<util::GzipWriter>() : nullptr),
      chunked_(chunked) {}

bool StreamedBody::Next(std::string& out) {
  for (;;) {
    piece_.clear();
    const bool more = source_->Next(piece_);
    std::string_view data = piece_;
    if (gzip_) {
      coded_.clear();
      // The second argument marks the source's last piece, so the compressor can flush what it
      // held back and close the gzip stream.
      if (!gzip_->Add(piece_, !more, coded_)) throw std::runtime_error("gzip of a streamed answer failed");
      data = coded_;
    }
    // zlib may keep a small piece's bytes for later: on to the next one.
    if (data.empty() && more) continue;
    out.clear();
    // In chunked coding a chunk of size zero ends the body, so an empty last piece gets no frame
    // of its own. A piece of 4096 bytes is preceded by "1000" in hex and followed by a line break.
    if (chunked_ && !data.empty()) {
      char size[24];
      out.append(size, static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", data.size())));
    }
    out += data;
    if (chunked_ && !data.empty()) out += "\r\n";
    if (chunked_ && !more) out += "0\r\n\r\n";  // the last chunk: the body is whole
    return more;
  }
}

std::unique_ptr<StreamedBody> WriteStreamedAnswer(Answer& answer, const AnswerContext& ctx,
                                                  std::string& out) {
  // No size threshold applies here, unlike in WriteAnswer: the body's length is not known yet.
  const bool gzip = Compressible(answer.content_type) && AcceptsGzip(ctx.accept_encoding);
  Head(answer, ctx, gzip, true, out);
  Tail(ctx, out, std::nullopt, ctx.http11);
  // The source leaves the answer even for HEAD, where it is destroyed on return without a piece
  // being made.
  auto source = std::move(answer.stream);
  if (ctx.head) return nullptr;
  return std::make_unique<StreamedBody>(std::move(source), gzip, ctx.http11);
}


void WritePlain(int status, std::string_view body, std::string_view extra, Readable readable,
                const AnswerContext& ctx, std::string& out) {
  out.clear();
  StatusLine(out, status);
  out += extra;
  if (readable == Readable::Always) AllowOrigin(ctx, out);
  if (!body.empty()) out += "Content-Type: application/json; charset=UTF-8\r\n";
  // An empty body still gets "Content-Length: 0", so a client on a kept connection does not wait
  // for more.
  Tail(ctx, out, body.size());
  if (!ctx.head) out += body;
}

void WritePreflight(std::string_view request_headers, const AnswerContext& ctx, std::string& out) {
  out.clear();
  StatusLine(out, 204);
  out += "Access-Control-Allow-Headers: ";
  out += request_headers;
  out += "\r\n";
  CrossOriginLines(ctx, out);
  // No length is given because a 204 must not carry Content-Length.
  Tail(ctx, out, std::nullopt);
}

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  for (const auto& coding : boost::beast::http::ext_list(accept_encoding)) {
    bool accepted = true;
    for (const auto& param : coding.second)
      if (ascii::IEquals(param.first, "q")) accepted = !IsZeroQ(param.second);
    if (ascii::IEquals(coding.first, "gzip") || ascii::IEquals(coding.first, "x-gzip"))
      gzip = accepted;
    else if (coding.first == "*")
      any = accepted;
  }
  // An entry for gzip outweighs "*" wherever it stands: "gzip;q=0, *" gives false, "*;q=0.5" alone
  // gives true, and an empty header gives false. If gzip is listed twice, the later entry counts.
  return gzip.value_or(any.value_or(false));
}

}  // namespace vh::http
