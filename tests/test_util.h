// Small helpers shared by the tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vh::testing {

// A fresh folder under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vhtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vh::testing

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vh::testing {

// True when something accepts TCP connections on 127.0.0.1:`port`.
inline bool PortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Under CTest the peers must be up (a missing one fails the test); run by
// hand without them, the tests that need them are skipped.
#define VH_NEED_PEER(port, name)                                                  \
  do {                                                                            \
    if (!::vh::testing::PortOpen(port)) {                                         \
      if (std::getenv("VH_REQUIRE_PEERS")) FAIL() << name << " is not running on port " << port; \
      GTEST_SKIP() << name << " is not running (scripts/test-peers.sh start)";    \
    }                                                                             \
  } while (0)

inline constexpr uint16_t kLdapPort = 38389;
inline constexpr uint16_t kMariaDbPort = 33306;

}  // namespace vh::testing
