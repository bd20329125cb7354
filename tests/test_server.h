// An in-process server on a free loopback port, assembled exactly as at a
// real start, over a fresh home folder.
#pragma once

#include <stdexcept>
#include <string>

#include "host/assembly.h"
#include "model/records.h"
#include "host/settings.h"
#include "client/client.h"
#include "test_util.h"

namespace vh::testing {

inline constexpr const char* kTestPassword = "qwertyz";
inline constexpr const char* kTestTokenSecret = "kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz";

inline std::string BaseIni(const std::string& extra = "", uint16_t port = 0) {
  return std::string("[server]\ndomain=example.org\n[settings]\nInitialPassword=") +
         kTestPassword + "\nTokenSecret=" + kTestTokenSecret + "\nport=" + std::to_string(port) +
         "\n" + extra;
}

class TestServer {
 public:
  explicit TestServer(const std::string& ini = BaseIni()) {
    WriteFile(home / "varnholtsample.ini", ini);
    Start();
  }
  // Not started: the test prepares the home folder, writes the settings and
  // calls Start() itself.
  struct Deferred {};
  explicit TestServer(Deferred) {}

  // With HTTP options of the test's own (time-outs, threads).
  TestServer(const std::string& ini, const http::HttpOptions& http) {
    options.http = http;
    WriteFile(home / "varnholtsample.ini", ini);
    Start();
  }
  ~TestServer() { host::StopServer(parts); }

  void Start() {
    settings = host::LoadSettings(home.path());
    result = host::AssembleServer(settings, parts, options);
  }
  void Restart() {
    host::StopServer(parts);
    Start();
  }

  uint16_t port() const { return parts.http->port(); }
  client::Client NewClient() const { return client::Client("127.0.0.1", port()); }
  // A client logged on as REVeduro.
  client::Client Guest() const {
    auto c = NewClient();
    auto a = c.Logon("REVeduro", kTestPassword);
    if (a.status != 200) throw std::runtime_error("REVeduro logon failed: " + a.body);
    return c;
  }

  TempDir home;
  host::Settings settings;
  host::AssemblyOptions options{{}, false};
  host::ServerParts parts;
  host::AssemblyResult result;
};

// Adds `rows` LocalPeople rows with addresses of `address_bytes` straight to
// the database (no write rate, one commit): a large ListPeople answer.
inline void FillPeople(TestServer& server, int rows, size_t address_bytes) {
  model::WriteTransaction(*server.parts.database, [&](model::Connection& c) {
    for (int i = 0; i < rows; ++i) {
      model::LocalPeople p;
      p.userid = "r" + std::to_string(i);
      p.address = std::string(address_bytes, static_cast<char>('a' + i % 26));
      model::Add(*server.parts.database, c, p);
    }
  });
}

}  // namespace vh::testing
