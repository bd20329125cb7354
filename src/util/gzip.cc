#include "util/gzip.h"

#include <zlib.h>

#include <cstring>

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

  bool Compress(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    out.resize(deflateBound(&zs_, static_cast<uLong>(in.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(zs_.total_out);
    return true;
  }

 private:
  z_stream zs_;
  bool ok_ = false;
};

}  // namespace

bool Gzip(std::string_view in, std::string& out) {
  thread_local GzipStream stream;
  return stream.Compress(in, out);
}

}  // namespace vh::util
