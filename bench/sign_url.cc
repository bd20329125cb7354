// Prints request targets for load tools against a running server (the
// client library does the work; varnholtsample-call is the tool for people):
//   varnholt_sign HOST PORT USER PASSWORD URL    a signed target for URL
//   varnholt_sign --logon HOST PORT USER PASSWORD
//                                                a logon target, bound to the current nonce
//   varnholt_sign --token SECRET ISSUER          a "davudev" token valid for an hour
// e.g. varnholt_sign 127.0.0.1 8080 REVeduro qwertyz root/Calculator.help
// A target signed once stays valid for its session: its timestamp never falls
// behind the session's newest one. A logon target stays valid while its
// server nonce does (five to ten minutes); each use opens a new session.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "auth/jwt.h"
#include "client/client.h"
#include "util/wire_hash.h"

namespace {

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s HOST PORT USER PASSWORD URL\n"
               "       %s --logon HOST PORT USER PASSWORD\n"
               "       %s --token SECRET ISSUER\n",
               self, self, self);
  return 2;
}

int LogonTarget(char** argv) {
  vh::client::Client c(argv[0], static_cast<uint16_t>(std::stoi(argv[1])));
  vh::client::LogonStep step = c.PrepareLogon(argv[2], vh::util::PasswordHashHexa(argv[3]));
  if (step.target.empty()) {
    std::fprintf(stderr, "nonce request failed: %d %s\n", step.nonce.status, step.nonce.body.c_str());
    return 1;
  }
  std::printf("%s\n", step.target.c_str());
  return 0;
}

int Token(char** argv) {
  using namespace std::chrono;
  const long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  boost::json::object claims{{"iss", argv[1]}, {"iat", now}, {"exp", now + 3600}};
  std::printf("%s\n", vh::auth::SignHs256(boost::json::serialize(claims), argv[0]).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--logon") return argc == 6 ? LogonTarget(argv + 2) : Usage(argv[0]);
  if (first == "--token") return argc == 4 ? Token(argv + 2) : Usage(argv[0]);
  if (argc != 6) return Usage(argv[0]);
  vh::client::Client c(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  auto a = c.Logon(argv[3], argv[4]);
  if (a.status != 200) {
    std::fprintf(stderr, "logon failed: %d %s\n", a.status, a.body.c_str());
    return 1;
  }
  std::printf("%s\n", c.Sign(argv[5]).c_str());
  return 0;
}
