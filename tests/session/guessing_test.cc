// Guessing protection: the sliding window, and logons refused 429 over HTTP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "session/guessing.h"
#include "test_server.h"

namespace vh::session {
namespace {

using testing::kTestPassword;
using testing::TestServer;

TEST(FailureWindow, SlidesAndKeepsKeysApart) {
  FailureWindow w(3, 10'000, 4);
  const int64_t t0 = 1'000'000;  // the start of a window
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w.RetryAfter("a", t0 + i), 0) << "below the limit";
    w.Fail("a", t0 + i);
  }
  const int64_t wait = w.RetryAfter("a", t0 + 5'000);
  EXPECT_GE(wait, 5);
  EXPECT_LE(wait, 6) << "three failures in this window: free once it has passed";
  EXPECT_EQ(w.RetryAfter("a", t0 + 5'000 + wait * 1000), 0);
  EXPECT_EQ(w.RetryAfter("b", t0 + 5'000), 0) << "another key is not refused";

  // Two late in one window and two early in the next: the first two still
  // weigh, by how much of their window overlaps the last ten seconds.
  FailureWindow s(3, 10'000);
  for (int64_t at : {9'000, 9'500, 10'200, 10'400}) s.Fail("k", t0 + at);
  EXPECT_EQ(s.RetryAfter("k", t0 + 10'500), 5) << "2 + 2 x 0.95 failures; below 3 at 15 s";
  EXPECT_EQ(s.RetryAfter("k", t0 + 15'100), 0);

  FailureWindow off(0, 10'000);
  for (int i = 0; i < 100; ++i) off.Fail("a", t0);
  EXPECT_EQ(off.RetryAfter("a", t0), 0) << "a limit of 0 is off";

  for (int i = 0; i < 20; ++i) w.Fail("key" + std::to_string(i), t0);
  EXPECT_EQ(w.Keys(), 4u) << "no client can make it grow";
}

// Two names whose unkeyed std::hash is the same, made the way a guesser
// would: the second's last block is solved for the first's hash (libstdc++'s
// 64-bit murmur mix is invertible). Both are 16 bytes; the first is an
// address and a name as the logon counters key them.
std::pair<std::string, std::string> StdHashCollision() {
  constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  uint64_t inv = 1;  // kMul's inverse modulo 2^64, by Newton's steps
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto block = [&](uint64_t data) { return shift_mix(data * kMul) * kMul; };
  auto load = [](const std::string& s, size_t at) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
  };
  const std::string a = "10.0.0.1\nsupervi";
  const uint64_t h0 = 0xc70f6907ull ^ (16 * kMul);
  const uint64_t after_a = ((h0 ^ block(load(a, 0))) * kMul ^ block(load(a, 8))) * kMul;
  for (int n = 0;; ++n) {
    std::string b = std::to_string(10000000 + n);  // a first block of its own each try
    const uint64_t h1 = (h0 ^ block(load(b, 0))) * kMul;
    // block(x) = after_a * inv ^ h1, solved for x.
    const uint64_t want = (after_a * inv) ^ h1;
    const uint64_t x = shift_mix(want * inv) * inv;
    b.resize(8);
    b.append(reinterpret_cast<const char*>(&x), 8);
    if (b.find('\0') == std::string::npos) return {a, b};
  }
}

TEST(FailureWindow, NoCraftedNameSharesAnothersCount) {
  const auto [a, b] = StdHashCollision();
  ASSERT_NE(a, b);
  ASSERT_EQ(std::hash<std::string_view>()(a), std::hash<std::string_view>()(b))
      << "the names do collide under the unkeyed hash";
  FailureWindow w(3, 10'000);
  for (int i = 0; i < 10; ++i) w.Fail(b, 1'000'000);
  EXPECT_GT(w.RetryAfter(b, 1'000'000), 0);
  EXPECT_EQ(w.RetryAfter(a, 1'000'000), 0) << "the colliding name is not refused";
}

// Logons from many client addresses, told apart through a trusted proxy.
class GuessingTest : public ::testing::Test {
 protected:
  client::HttpAnswer Logon(const std::string& from, const std::string& user, const char* password) {
    auto c = server.NewClient();
    return c.Logon(user, password, {{"X-Forwarded-For", from}});
  }
  TestServer server{testing::BaseIni(
      "trusted_proxy=127.0.0.1\nlogon_failures_per_name=3\nlogon_failures_per_address=5\n"
      "logon_failures_per_account=4\n")};
};

TEST_F(GuessingTest, AGuessingAddressIsRefusedAndOthersAreNot) {
  const char* guesser = "10.0.0.1";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Logon(guesser, "User", "wrong").status, 403);
  auto refused = Logon(guesser, "User", kTestPassword);
  EXPECT_EQ(refused.status, 429) << "the right password is not even checked";
  EXPECT_GE(std::stoi(refused.Header("Retry-After")), 1);
  EXPECT_TRUE(refused.body.starts_with("{\r\n\"errorCode\":429,\r\n\"errorText\":\"Too many failed logons"))
      << refused.body;
  EXPECT_EQ(Logon(guesser, "user", kTestPassword).status, 429) << "the name without regard to case";
  EXPECT_EQ(Logon("10.0.0.2", "User", kTestPassword).status, 200) << "that name from elsewhere";

  // Names that do not exist guard no password and are not counted.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Logon(guesser, "Nobody" + std::to_string(i), "x").status, 403);
  EXPECT_EQ(Logon(guesser, "Admin", kTestPassword).status, 200);
  // Two more failures of a real name make five from the address: now names
  // that never signed in from there are refused, and the shared account not.
  EXPECT_EQ(Logon(guesser, "Supervisor", "x").status, 403);
  EXPECT_EQ(Logon(guesser, "Supervisor", "x").status, 403);
  EXPECT_EQ(Logon(guesser, "Supervisor", kTestPassword).status, 429);
  EXPECT_EQ(Logon(guesser, "Admin", kTestPassword).status, 200) << "Admin signed in from there before";
  EXPECT_EQ(Logon(guesser, "REVeduro", kTestPassword).status, 200) << "the shared account never is";
  EXPECT_EQ(Logon("10.0.0.3", "Supervisor", kTestPassword).status, 200) << "other addresses never are";
  EXPECT_EQ(server.parts.rest->LogonsRefusedForGuessing(), 3u);
}

TEST_F(GuessingTest, TheSharedAccountIsNeverRefused) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Logon("10.0.1.1", "REVeduro", "wrong").status, 403);
  EXPECT_EQ(Logon("10.0.1.1", "REVeduro", kTestPassword).status, 200);
  EXPECT_EQ(Logon("10.0.1.1", "Supervisor", kTestPassword).status, 429)
      << "its failures still count against the address";
}

// 200 addresses x 3 tries at one account: past the account's limit every
// new address is refused without a check; its owner's address is not.
TEST_F(GuessingTest, ASpreadGuessIsStoppedAndTheOwnerIsNot) {
  ASSERT_EQ(Logon("10.2.0.1", "Admin", kTestPassword).status, 200);
  int checked = 0, refused = 0;
  for (int a = 0; a < 200; ++a) {
    const std::string from = "10.3." + std::to_string(a / 100) + "." + std::to_string(a % 100);
    for (int k = 0; k < 3; ++k) {
      const int status = Logon(from, "Admin", "guess").status;
      checked += status == 403;
      refused += status == 429;
    }
  }
  EXPECT_EQ(checked, 4) << "the account's limit";
  EXPECT_EQ(refused, 596);
  EXPECT_EQ(Logon("10.3.9.9", "Admin", kTestPassword).status, 429) << "a new address";
  EXPECT_EQ(Logon("10.2.0.1", "Admin", kTestPassword).status, 200) << "the owner's address";
}

// A lab behind one address at the default limits: 200 students each
// mistype once, then every one of them logs on.
TEST(GuessingDefaults, ALabBehindOneAddressIsNotRefused) {
  TestServer server{testing::BaseIni("trusted_proxy=127.0.0.1\n")};
  constexpr int kStudents = 200;
  for (int i = 0; i < kStudents; ++i)
    ASSERT_TRUE(server.parts.bridge->DoAddUser(*server.parts.database, "student" + std::to_string(i),
                                               "pw" + std::to_string(i), ""));
  auto logon = [&](int i, bool right) {
    const std::string pw = right ? "pw" + std::to_string(i) : "typo";
    return server.NewClient()
        .Logon("student" + std::to_string(i), pw, {{"X-Forwarded-For", "10.4.0.1"}})
        .status;
  };
  for (int i = 0; i < kStudents; ++i) ASSERT_EQ(logon(i, false), 403);
  int ok = 0;
  for (int i = 0; i < kStudents; ++i) ok += logon(i, true) == 200;
  EXPECT_EQ(ok, kStudents);
}

}  // namespace
}  // namespace vh::session
