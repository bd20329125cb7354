// The raw bytes of every kind of answer, compared with a stored copy: the
// HTTP layer's refusals, the logon and its refusals, method calls on each of
// their paths (at once, on a worker, through the group commit, a kept
// answer), table access and the cross-origin lines. The Date line, nonces,
// session keys and the time are masked; everything else must match byte for
// byte, so a change of the request path that changes what goes on the wire
// shows here.
//
// VARNHOLT_GOLDEN_WRITE=1 writes the stored copy anew instead of comparing.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "util/wire_hash.h"
#include "wire.h"

namespace vh::api {
namespace {

using testing::RawExchange;
using testing::TestServer;

const char* kGoldenFile = VARNHOLT_SOURCE_DIR "/tests/api/golden_answers.txt";

// The answer with what changes from run to run masked, and bytes that are
// not printable ASCII written as \xNN, so the stored copy is text.
std::string Masked(std::string raw) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  // A nonce (hex), or a session key (its number, '+', hex): its length too.
  static const std::regex key("\"result\":\"([0-9]+\\+)?[0-9A-Fa-f]{32,}\"");
  static const std::regex length("\r\nContent-Length: [0-9]+\r\n");
  raw = std::regex_replace(raw, date, "\r\nDate: *\r\n");
  if (std::regex_search(raw, key)) {
    raw = std::regex_replace(raw, key, "\"result\":\"*\"");
    raw = std::regex_replace(raw, length, "\r\nContent-Length: *\r\n");
  }
  std::string out;
  for (unsigned char c : raw) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Request(const std::string& verb, const std::string& target, const std::string& body = {},
                    const std::string& extra = {}) {
  std::string r = verb + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n";
  if (!body.empty() || verb == "POST" || verb == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST(Golden, EveryKindOfAnswerIsTheSameOnTheWire) {
  TestServer server;
  // No kept answer is ready until the first call asks for one, so the
  // ListPeople cases below take the waiting path once, then the ready one.
  auto guest = server.Guest();
  const std::string origin = "Origin: https://page.example\r\n";
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  const std::string nonce_q = "/root/auth?UserName=REVeduro&ClientNonce=" + std::string(64, 'c');
  const std::string person = "[\"golden\",\"A name\",\"A country\",\"" + std::string(2000, 'a') + "\"]";
  auto sign = [&](const std::string& url) { return guest.Sign(url); };
  // A group that may read, add, change and delete LocalPeople (4) only.
  server.parts.bridge->LimitAccess("Supervisor", "2,4,0,4,0,4,0,4,0", 300);
  auto admin = server.NewClient();
  if (admin.Logon("Supervisor", testing::kTestPassword).status != 200) FAIL() << "Supervisor logon";
  auto sign_admin = [&](const std::string& url) { return admin.Sign(url); };

  struct Case {
    const char* what;
    std::function<std::string()> request;  // made when its turn comes: signatures are fresh
  };
  const std::vector<Case> cases = {
      // The HTTP layer.
      {"GET of the bare root", [] { return Request("GET", "/"); }},
      {"empty verb", [] { return std::string(" /root/timestamp HTTP/1.1\r\nHost: x\r\n\r\n"); }},
      {"outside the root", [] { return Request("GET", "/elsewhere/x"); }},
      {"preflight", [&] { return Request("OPTIONS", "/root/auth", {}, origin + "Access-Control-Request-Headers: content-type\r\n"); }},
      {"headers over the limit", [] { return Request("GET", "/root/timestamp", {}, "X-Big: " + std::string(20000, 'b') + "\r\n"); }},
      {"body over the limit", [] { return std::string("POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n"); }},
      {"call body over max_call_body", [] { return std::string("POST /root/Calculator.SavePerson HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n"); }},
      {"Content-Length with Transfer-Encoding", [] { return std::string("POST /root/timestamp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"); }},
      {"HTTP/1.1 without Host", [] { return std::string("GET /root/timestamp HTTP/1.1\r\n\r\n"); }},
      {"100-continue", [] { return std::string("POST /root/auth HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 17\r\n\r\nUserName=REVeduro"); }},
      {"HEAD", [] { return Request("HEAD", "/root/Calculator.help"); }},
      // Unsigned requests.
      {"unknown verb", [] { return Request("FROB", "/root/Calculator.help"); }},
      {"timestamp", [] { return Request("GET", "/root/timestamp"); }},
      {"nonce", [&] { return Request("GET", "/root/auth?UserName=REVeduro", {}, origin); }},
      {"logon", [&] {
         auto step = server.NewClient().PrepareLogon("REVeduro", util::PasswordHashHexa(testing::kTestPassword));
         return Request("GET", step.target, {}, origin);
       }},
      {"logon of an unknown user", [&] { return Request("GET", nonce_q + "&Password=" + std::string(64, 'a') + "&UserName=nobody"); }},
      {"logon with a wrong password", [&] { return Request("GET", nonce_q + "&Password=" + std::string(64, 'a')); }},
      {"auth without a name", [] { return Request("GET", "/root/auth?x=1"); }},
      {"unsigned call", [&] { return Request("GET", "/root/Calculator.help", {}, origin); }},
      {"unknown session", [] { return Request("GET", "/root/Calculator.help?session_signature=0000000a000003e8b35d99ce"); }},
      // Signed calls.
      {"method at once", [&] { return Request("GET", sign("root/Calculator.help"), {}, origin); }},
      {"method on a worker", [&] { return Request("GET", sign("root/NetAuth.WhoAmI"), {}, "Cookie: davudev=abc\r\n"); }},
      {"write through the group commit", [&] { return Request("POST", sign("root/Calculator.SavePerson"), person, origin); }},
      {"kept answer, made while waiting", [&] { return Request("GET", sign("root/Calculator.ListPeople"), {}, gzip); }},
      {"kept answer, ready", [&] { return Request("GET", sign("root/Calculator.ListPeople"), {}, gzip + origin); }},
      {"kept answer, not gzip", [&] { return Request("GET", sign("root/Calculator.ListPeople")); }},
      {"arguments that do not decode", [&] { return Request("POST", sign("root/Calculator.SavePerson"), "hello"); }},
      {"arguments of a kept answer that do not decode", [&] { return Request("POST", sign("root/Calculator.ListPeople"), "[1,2"); }},
      {"arguments of the wrong type", [&] { return Request("GET", sign("root/Calculator.SearchPeople?namestub=a&faculty=b&flagstaff=maybe")); }},
      {"a method that fails", [&] { return Request("POST", sign("root/Calculator.SearchPeople"), "[\"a\",\"b\",true,true,true,true,true,true,true]"); }},
      {"unknown method", [&] { return Request("GET", sign("root/Calculator.nothing")); }},
      {"sealed texts that do not open", [&] { return Request("POST", sign("root/NetAuth.SubmitPass"), "[\"zz\",\"zz\",\"\"]"); }},
      // Tables.
      {"table read", [&] { return Request("GET", sign_admin("root/LocalPeople/1"), {}, origin); }},
      {"table read of a missing row", [&] { return Request("GET", sign_admin("root/LocalPeople/999")); }},
      {"table add", [&] { return Request("POST", sign_admin("root/LocalPeople"), "{\"userid\":\"t\",\"name\":\"T\"}", origin); }},
      {"table change", [&] { return Request("PUT", sign_admin("root/LocalPeople/2"), "{\"name\":\"U\"}"); }},
      {"table change that is not JSON", [&] { return Request("PUT", sign_admin("root/LocalPeople/2"), "{"); }},
      {"table delete", [&] { return Request("DELETE", sign_admin("root/LocalPeople/2")); }},
      {"table of accounts, not the guest's", [&] { return Request("GET", sign("root/AuthUser")); }},
      {"table with a bad id", [&] { return Request("GET", sign_admin("root/LocalPeople/x")); }},
      {"logout", [&] {
         return Request("GET", sign("root/auth?UserName=REVeduro&Session=" + std::to_string(guest.session_id())));
       }},
  };

  std::string got;
  for (const auto& k : cases) {
    got += "== ";
    got += k.what;
    got += "\n";
    got += Masked(RawExchange(server.port(), k.request()));
    got += "\n";
  }
  // The time of day in the timestamp's body, masked once its length is known.
  got = std::regex_replace(got, std::regex("\\\\r\\\\n\n1[0-9]{9}"), "\\r\\n\n<seconds>");

  if (std::getenv("VARNHOLT_GOLDEN_WRITE")) {
    std::ofstream(kGoldenFile, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << kGoldenFile;
  }
  std::ifstream in(kGoldenFile, std::ios::binary);
  ASSERT_TRUE(in) << kGoldenFile << " is missing; VARNHOLT_GOLDEN_WRITE=1 makes it";
  std::stringstream want;
  want << in.rdbuf();
  // Compared case by case, so that a failure names the answer that changed.
  auto split = [](const std::string& all) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < all.size();) {
      size_t next = all.find("\n== ", at + 1);
      parts.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
      at = next == std::string::npos ? all.size() : next + 1;
    }
    return parts;
  };
  const auto g = split(got), w = split(want.str());
  ASSERT_EQ(g.size(), w.size());
  for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], w[i]);
}

}  // namespace
}  // namespace vh::api
