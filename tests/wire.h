// Raw bytes over loopback, for the tests that speak HTTP by hand.
#pragma once

#include <zlib.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>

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
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

}  // namespace vh::testing
