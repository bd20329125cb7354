// Guessing protection: the sliding window, and logons refused 429 over HTTP.
#include <gtest/gtest.h>

#include "protocol/guessing.h"
#include "test_server.h"

namespace vh::protocol {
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

// Logons from three client addresses, told apart through a trusted proxy.
class GuessingTest : public ::testing::Test {
 protected:
  client::HttpAnswer Logon(const char* from, const char* user, const char* password) {
    auto c = server.NewClient();
    return c.Logon(user, password, {{"X-Forwarded-For", from}});
  }
  TestServer server{testing::BaseIni(
      "trusted_proxy=127.0.0.1\nlogon_failures_per_name=3\nlogon_failures_per_address=5\n")};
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

  EXPECT_EQ(Logon(guesser, "REVeduro", kTestPassword).status, 200) << "other names from there";
  EXPECT_EQ(Logon("10.0.0.2", "User", kTestPassword).status, 200) << "that name from elsewhere";

  // Two more failures make five from the address: now every name is refused there.
  EXPECT_EQ(Logon(guesser, "Nobody", "x").status, 403);
  EXPECT_EQ(Logon(guesser, "Supervisor", "x").status, 403);
  EXPECT_EQ(Logon(guesser, "REVeduro", kTestPassword).status, 429);
  EXPECT_EQ(Logon("10.0.0.3", "REVeduro", kTestPassword).status, 200) << "others never are";
  EXPECT_EQ(server.parts.rest->LogonsRefusedForGuessing(), 3u);
}

}  // namespace
}  // namespace vh::protocol
