// gzip for answer bodies: fast level, one zlib stream per thread.
//
// Contract: Gzip is safe on any thread (each thread has its own stream, reset
// between uses). Its output for a given input is always the same bytes: no
// time or name in the header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vh::util {

// Bodies shorter than this are sent as they are.
inline constexpr size_t kGzipThreshold = 1024;

// Replaces `out` with the gzip form of `in`, of any size. False when zlib
// fails (`out` is then unspecified).
bool Gzip(std::string_view in, std::string& out);

// The gzip form of a body made piece by piece, for an answer too large to
// hold: each Add compresses what it is given and appends what zlib has ready.
// Its output, once un-gzipped, is the pieces in order; its bytes may differ
// from Gzip's of the whole. One writer per body, used by one thread at a time;
// it holds about 300 KiB (zlib's window and hash at the fast level).
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses `in` and appends the output zlib has ready to `out`; with
  // `last`, ends the stream (the gzip trailer included). False when zlib
  // fails, or after the end.
  bool Add(std::string_view in, bool last, std::string& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> zs_;
  bool ok_ = false;
};

namespace detail {
// Gzip, handing zlib at most `step` bytes of input and of output at a time
// (Gzip's step is zlib's 32-bit limit; tests use small ones).
bool GzipInSteps(std::string_view in, std::string& out, size_t step);
}  // namespace detail

}  // namespace vh::util
