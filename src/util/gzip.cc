#include "util/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vh::util {
namespace {

// Making a stream per answer costs about twenty times as much as resetting one.
class GzipStream {
 public:
  GzipStream() {
    std::memset(&zs_, 0, sizeof zs_);
    ok_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ok_) deflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // zlib counts in 32-bit units; the input and the output are handed to it
  // in pieces of at most `step` bytes, so an answer of any size is whole.
  bool Compress(std::string_view in, std::string& out, size_t step) {
    if (!ok_ || deflateReset(&zs_) != Z_OK || step == 0) return false;
    step = std::min<size_t>(step, std::numeric_limits<uInt>::max());
    out.resize(deflateBound(&zs_, static_cast<uLong>(in.size())));
    size_t in_done = 0, out_done = 0;
    for (;;) {
      const size_t in_piece = std::min(step, in.size() - in_done);
      const size_t out_piece = std::min(step, out.size() - out_done);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_done));
      zs_.avail_in = static_cast<uInt>(in_piece);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + out_done);
      zs_.avail_out = static_cast<uInt>(out_piece);
      const bool last = in_done + in_piece == in.size();
      const int rc = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
      in_done += in_piece - zs_.avail_in;
      out_done += out_piece - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (out_done == out.size()) out.resize(out.size() + std::max<size_t>(step, 4096));
    }
    out.resize(out_done);
    return true;
  }

 private:
  z_stream zs_;
  bool ok_ = false;
};

}  // namespace

struct GzipWriter::Stream {
  z_stream zs;
};

GzipWriter::GzipWriter() : zs_(std::make_unique<Stream>()) {
  std::memset(&zs_->zs, 0, sizeof zs_->zs);
  ok_ = deflateInit2(&zs_->zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ok_) deflateEnd(&zs_->zs);
}

bool GzipWriter::Add(std::string_view in, bool last, std::string& out) {
  if (!ok_) return false;
  z_stream& zs = zs_->zs;
  constexpr size_t kStep = 1u << 30;  // zlib counts in 32-bit units
  size_t in_done = 0;
  for (;;) {
    const size_t in_piece = std::min(kStep, in.size() - in_done);
    const bool end = last && in_done + in_piece == in.size();
    const size_t room = std::max<size_t>(deflateBound(&zs, static_cast<uLong>(in_piece)), 16 * 1024);
    const size_t at = out.size();
    out.resize(at + room);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_done));
    zs.avail_in = static_cast<uInt>(in_piece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, end ? Z_FINISH : Z_NO_FLUSH);
    in_done += in_piece - zs.avail_in;
    out.resize(at + room - zs.avail_out);
    if (rc == Z_STREAM_END) {
      deflateEnd(&zs);
      ok_ = false;  // ended: a later Add is a fault
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Done with this input once zlib has taken all of it and, short of the
    // end, had room left over (nothing more is waiting to come out).
    if (!end && in_done == in.size() && zs.avail_out != 0) return true;
  }
}

bool Gzip(std::string_view in, std::string& out) { return detail::GzipInSteps(in, out, SIZE_MAX); }

namespace detail {
bool GzipInSteps(std::string_view in, std::string& out, size_t step) {
  thread_local GzipStream stream;
  return stream.Compress(in, out, step);
}
}  // namespace detail

}  // namespace vh::util
