// Raw bytes over loopback, for the tests that speak HTTP by hand.
#pragma once

#include <zlib.h>

#include <boost/asio.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vh::testing {

using boost::asio::ip::tcp;

inline tcp::endpoint Loopback(uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Everything `s` receives until the server closes it, or until `wait` passes
// without a byte.
inline std::string ReadToClose(tcp::socket& s, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends raw bytes on a new connection and returns everything the server
// answers before closing (see ReadToClose).
inline std::string RawExchange(uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(Loopback(port));
  boost::asio::write(s, boost::asio::buffer(bytes));
  return ReadToClose(s, wait);
}

// The value of header `name` in a raw answer (first match, case as given), or "".
inline std::string RawHeader(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = answer.find(key);
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
  at += key.size();
  return answer.substr(at, answer.find("\r\n", at) - at);
}

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {  // grows the output as long as zlib has more
    const size_t at = out.size();
    out.resize(at + in.size() * 4 + 65536);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(zs.total_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "<bad gzip>";
}

// The body of a chunked answer body `in`; throws std::runtime_error when its
// framing is wrong or it ends before the last (empty) chunk.
inline std::string Dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) throw std::runtime_error("a chunk's size line is cut off");
    const size_t size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) {
      if (in != "\r\n") throw std::runtime_error("bytes after the last chunk, or its end cut off");
      return out;
    }
    if (in.size() < size + 2 || in.substr(size, 2) != "\r\n") throw std::runtime_error("a chunk is cut off");
    out += in.substr(0, size);
    in.remove_prefix(size + 2);
  }
}

}  // namespace vh::testing
