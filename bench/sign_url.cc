// Prints a signed request target for a running server, for load tools:
//   varnholt_sign HOST PORT USER PASSWORD URL
// e.g. varnholt_sign 127.0.0.1 8080 REVeduro qwertyz root/Calculator.help
// A target signed once stays valid for its session: its timestamp never falls
// behind the session's newest one.
#include <cstdio>
#include <string>

#include "client/client.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD URL\n", argv[0]);
    return 2;
  }
  vh::client::Client c(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  auto a = c.Logon(argv[3], argv[4]);
  if (a.status != 200) {
    std::fprintf(stderr, "logon failed: %d %s\n", a.status, a.body.c_str());
    return 1;
  }
  std::printf("%s\n", c.Sign(argv[5]).c_str());
  return 0;
}
