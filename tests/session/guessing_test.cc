// Guessing protection: the sliding window, and logons refused 429 over HTTP.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <span>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// The rules of PasswordGuard with device tokens: who is refused after which
// failures. Limits: 3 per address and name, 5 per address, 4 per account.
TEST(PasswordGuard, DevicesCountTheirOwnFailures) {
  enum Device { kNone, kOwners, kOtherAccounts, kForged, kOwnersOtherCase };
  struct Try {
    const char* address;
    const char* name;
    Device device = kNone;
  };
  struct Case {
    const char* what;
    std::vector<Try> failures;  // in order, each a wrong password
    Try next;
    bool refused;
  };
  auto times = [](int n, Try t) { return std::vector<Try>(n, t); };
  auto join = [](std::vector<Try> a, const std::vector<Try>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a guesser at the owner's address does not lock her device out",
       times(10, {"10.0.0.1", "user"}), {"10.0.0.1", "user", kOwners}, false},
      {"nor can he guess on without a token", times(10, {"10.0.0.1", "user"}),
       {"10.0.0.1", "user"}, true},
      {"a token for another account is no token", times(3, {"10.0.0.1", "user"}),
       {"10.0.0.1", "user", kOtherAccounts}, true},
      {"a forged token is no token", times(3, {"10.0.0.1", "user"}),
       {"10.0.0.1", "user", kForged}, true},
      {"the token's name without regard to case", times(3, {"10.0.0.1", "user"}),
       {"10.0.0.1", "user", kOwnersOtherCase}, false},
      {"a device's own failures lock it, and then it counts as any client",
       join(times(3, {"10.0.0.1", "user", kOwners}), times(3, {"10.0.0.1", "user"})),
       {"10.0.0.1", "user", kOwners}, true},
      {"a device's failures use up nothing of its address",
       join(times(3, {"10.0.0.1", "user", kOwners}), times(2, {"10.0.0.1", "bob"})),
       {"10.0.0.1", "carol"}, false},
      {"nor of its account, spread over addresses",
       join(times(3, {"10.0.0.2", "user", kOwners}), {{"10.0.0.3", "user"}}),
       {"10.0.0.4", "user"}, false},
      {"past the account's limit a device is trusted from a new address",
       {{"10.0.1.1", "user"}, {"10.0.1.2", "user"}, {"10.0.1.3", "user"}, {"10.0.1.4", "user"}},
       {"10.0.1.5", "user", kOwners}, false},
      {"the public account's failures leave the address's budget to others",
       times(20, {"10.0.0.1", "PUB"}), {"10.0.0.1", "carol"}, false},
      {"the public account is never refused", times(20, {"10.0.0.1", "pub"}),
       {"10.0.0.1", "pub"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PasswordGuard guard(GuessRules{5, 3, 4, 600, "pub", {}});
    const int64_t now = 1'000'000;
    const std::string owners = guard.DeviceToken("", "user", now);
    auto token = [&](Device d) -> std::string {
      switch (d) {
        case kNone: return "";
        case kOwners: return owners;
        case kOtherAccounts: return guard.DeviceToken("", "bob", now);
        case kForged: return owners.substr(0, 32) + std::string(64, 'a');
        case kOwnersOtherCase: return guard.DeviceToken("", "USER", now);
      }
      return "";
    };
    for (const Try& t : c.failures) {
      const std::string device = guard.TrustedDevice(token(t.device), t.name, now);
      // As the server does: a refused try is not checked, so it cannot fail.
      if (guard.RetryAfter(t.address, t.name, now, device) == 0) guard.Failed(t.address, t.name, now, device);
    }
    const std::string device = guard.TrustedDevice(token(c.next.device), c.next.name, now);
    EXPECT_EQ(guard.RetryAfter(c.next.address, c.next.name, now, device) > 0, c.refused);
  }

  // A logon that proves the password keeps a trusted token, and gets a new
  // one for a token that used up its failures.
  PasswordGuard guard(GuessRules{5, 3, 4, 600, "pub", {}});
  const std::string t = guard.DeviceToken("", "user", 0);
  EXPECT_EQ(guard.DeviceToken(t, "User", 0), t);
  for (int i = 0; i < 3; ++i) guard.Failed("10.0.0.1", "user", 0, guard.TrustedDevice(t, "user", 0));
  EXPECT_TRUE(guard.TrustedDevice(t, "user", 0).empty());
  const std::string renewed = guard.DeviceToken(t, "user", 0);
  EXPECT_NE(renewed, t);
  EXPECT_FALSE(guard.TrustedDevice(renewed, "user", 0).empty());
}

// What a token can still be worth to someone who holds it without its
// owner's consent (a shared browser, an old token kept past a new password):
// never more guesses than the limits give a client without one.
TEST(PasswordGuard, AHeldTokenNeverOutguessesTheLimits) {
  // With the per-name limit off a token has no limit of its own, so it is
  // not trusted: its failures count against the account as anyone's do.
  PasswordGuard open(GuessRules{5, 0, 4, 600, "pub", {}});
  const std::string t = open.DeviceToken("", "user", 0);
  for (int i = 0; i < 4; ++i) open.Failed("10.0.0.1", "user", 0, open.TrustedDevice(t, "user", 0));
  EXPECT_GT(open.RetryAfter("10.0.0.9", "user", 0), 0) << "the account's limit holds";

  // The table of tokens' failures is bounded; filling it with tokens of an
  // account of one's own must not give a spent token of another its
  // failures back.
  PasswordGuard guard(GuessRules{5, 3, 4, 600, "pub", {}});
  const std::string held = guard.DeviceToken("", "user", 0);
  int guesses = 0;
  for (int round = 0; round < 2; ++round) {
    while (guesses < 100) {
      const std::string device = guard.TrustedDevice(held, "user", 0);
      if (device.empty() || guard.RetryAfter("10.0.0.1", "user", 0, device)) break;
      guard.Failed("10.0.0.1", "user", 0, device);
      ++guesses;
    }
    for (int i = 0; i < 100'001; ++i) {
      const std::string own = guard.DeviceToken("", "mallory", 0);
      guard.Failed("10.0.0.2", "mallory", 0, guard.TrustedDevice(own, "mallory", 0));
    }
  }
  EXPECT_LE(guesses, 4) << "the account's limit, however many tokens fail";
}

TEST(DeviceTokens, OnlyTheServersOwnTokenForThatNamePasses) {
  std::array<unsigned char, crypto_kdf_KEYBYTES> secret{};
  secret[0] = 7;
  DeviceTokens tokens(DeviceTokens::DeriveKey(secret));
  const std::string t = tokens.Issue("User");
  ASSERT_EQ(t.size(), DeviceTokens::kTokenChars);
  EXPECT_EQ(tokens.Verify(t, "user"), t.substr(0, 32));
  EXPECT_NE(tokens.Issue("User"), t) << "each token is a device of its own";

  DeviceTokens restarted(DeviceTokens::DeriveKey(secret));
  EXPECT_FALSE(restarted.Verify(t, "USER").empty()) << "the same secret after a restart";
  secret[0] = 8;
  DeviceTokens rekeyed(DeviceTokens::DeriveKey(secret));
  EXPECT_TRUE(rekeyed.Verify(t, "user").empty()) << "a new key pair ends every token";

  std::string flipped = t;
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  std::string upper = t;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& bad :
       {std::string(), flipped, upper, t.substr(0, t.size() - 2), t + "00",
        std::string(DeviceTokens::kTokenChars, 'z'), t.substr(0, 32) + std::string(64, '\0')}) {
    EXPECT_TRUE(tokens.Verify(bad, "user").empty()) << bad;
  }
  EXPECT_TRUE(tokens.Verify(t, "user2").empty()) << "another account";
  EXPECT_THROW(DeviceTokens::DeriveKey(std::span<const unsigned char>(secret).first(16)),
               std::invalid_argument);
}

// Logons from many client addresses, told apart through a trusted proxy.
class GuessingTest : public ::testing::Test {
 protected:
  client::HttpAnswer Logon(const std::string& from, const std::string& user, const char* password) {
    auto c = server.NewClient();
    return c.Logon(user, password, {{"X-Forwarded-For", from}});
  }
  // A logon that shows `device`'s token and keeps the one it is given.
  client::HttpAnswer Logon(client::Client& device, const std::string& from, const std::string& user,
                           const char* password) {
    return device.Logon(user, password, {{"X-Forwarded-For", from}});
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
  EXPECT_EQ(Logon("10.0.1.1", "Supervisor", kTestPassword).status, 200)
      << "its failures leave the address's budget to the other accounts";
}

// The owner's page holds a device token: a guesser at her address neither
// locks her out nor gains a guess; a caller that asks for no token gets the
// answer it always got.
TEST_F(GuessingTest, TheOwnersDeviceLogsOnWhileHerAddressGuesses) {
  const char* home = "10.0.2.1";
  auto owner = server.NewClient();
  owner.device_token = "";
  auto first = Logon(owner, home, "User", kTestPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(owner.device_token->size(), session::DeviceTokens::kTokenChars);
  EXPECT_TRUE(first.body.ends_with(",\"devicetoken\":\"" + *owner.device_token + "\"}")) << first.body;
  const std::string token = *owner.device_token;
  EXPECT_EQ(Logon(home, "User", kTestPassword).body.find("devicetoken"), std::string::npos)
      << "not asked, not given";

  for (int i = 0; i < 10; ++i) Logon(home, "User", "guess");
  EXPECT_EQ(Logon(home, "User", kTestPassword).status, 429) << "the guesser's way in";
  EXPECT_EQ(Logon(owner, home, "User", kTestPassword).status, 200) << "her device's";
  EXPECT_EQ(*owner.device_token, token) << "a trusted token is kept";

  // Her own mistypes are hers: three lock her token, and the address's
  // limits, which the guesser used up, still hold for it after that.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Logon(owner, home, "User", "typo").status, 403);
  EXPECT_EQ(Logon(owner, home, "User", kTestPassword).status, 429);

  // A token of the public account opens nothing else.
  auto lab = server.NewClient();
  lab.device_token = "";
  ASSERT_EQ(Logon(lab, home, "REVeduro", kTestPassword).status, 200);
  EXPECT_EQ(Logon(lab, home, "User", kTestPassword).status, 429);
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
