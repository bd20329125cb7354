// Small helpers shared by the tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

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
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vh::testing {

// A TCP connection to 127.0.0.1:`port` whose reads give up after
// `recv_seconds`: its descriptor, or -1 when it could not be made.
inline int ConnectLoopback(uint16_t port, int recv_seconds = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{recv_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

// Whether `condition` holds within `timeout`, asked every few milliseconds:
// what a test waits on instead of a fixed sleep, so a busy machine makes it
// slower, never wrong.
template <class F>
bool WaitUntil(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `text` sealed to the public key `pk` (crypto_box_seal), as hex digits.
inline std::string SealHex(std::string_view text, const unsigned char* pk) {
  std::string box(text.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), pk);
  std::string hex(box.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(box.data()), box.size());
  hex.pop_back();
  return hex;
}

// The real peers that scripts/test-peers.sh runs for this build: their
// folder ($PEERS_DIR, or the build's peers/ when run by hand) and the ports
// it chose, read from the folder's `ports` file. A port is 0 when the peers
// are not running.
struct Peers {
  std::filesystem::path dir;
  uint16_t ldap_port = 0;
  uint16_t ldaps_port = 0;
  uint16_t mariadb_port = 0;

  std::string LdapUri() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port); }
  // LDAPS on `host`: 127.0.0.1 is in slapd's certificate, 127.0.0.2 is not.
  std::string LdapsUri(const std::string& host = "127.0.0.1") const {
    return "ldaps://" + host + ":" + std::to_string(ldaps_port);
  }
  // The test CA that signed slapd's certificate (scripts/test-ca.sh).
  std::filesystem::path Tls(const std::string& file) const { return dir / "tls" / file; }
  std::string MysqlUrl(const std::string& user = "dir", const std::string& pw = "dirpw") const {
    return "mysql://" + user + ":" + pw + "@127.0.0.1:" + std::to_string(mariadb_port) + "/";
  }
  // Runs test-peers.sh with `verb` (stop-mariadb, start-mariadb, ...).
  int Control(const std::string& verb) const {
    const std::string cmd = "PEERS_DIR='" + dir.string() + "' bash '" VARNHOLT_SOURCE_DIR
                            "/scripts/test-peers.sh' " + verb + " > /dev/null 2>&1";
    return std::system(cmd.c_str());
  }
};

inline const Peers& TestPeers() {
  static const Peers peers = [] {
    Peers p;
    const char* env = std::getenv("PEERS_DIR");
    p.dir = env && *env ? std::filesystem::path(env)
                        : std::filesystem::path(VARNHOLT_EXE).parent_path() / "peers";
    std::ifstream in(p.dir / "ports");
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const auto port = static_cast<uint16_t>(std::atoi(line.c_str() + eq + 1));
      if (line.compare(0, eq, "LDAP_PORT") == 0) p.ldap_port = port;
      if (line.compare(0, eq, "LDAPS_PORT") == 0) p.ldaps_port = port;
      if (line.compare(0, eq, "MARIADB_PORT") == 0) p.mariadb_port = port;
    }
    return p;
  }();
  return peers;
}

// Under CTest the peers must be up (a missing one fails the test); run by
// hand without them, the tests that need them are skipped.
#define VH_NEED_PEER(port, name)                                                  \
  do {                                                                            \
    if ((port) == 0 || !::vh::testing::PortOpen(port)) {                          \
      if (std::getenv("VH_REQUIRE_PEERS")) FAIL() << name << " is not running on port " << (port); \
      GTEST_SKIP() << name << " is not running (scripts/test-peers.sh start)";    \
    }                                                                             \
  } while (0)

#define VH_NEED_LDAP() VH_NEED_PEER(::vh::testing::TestPeers().ldap_port, "slapd")
#define VH_NEED_MARIADB() VH_NEED_PEER(::vh::testing::TestPeers().mariadb_port, "mariadbd")

}  // namespace vh::testing
