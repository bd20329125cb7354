// Writes per client address: a token bucket each, answered 429 past it.
#include <gtest/gtest.h>

#include "session/rate_limit.h"
#include "test_server.h"

namespace vh::session {
namespace {

TEST(RateLimit, BurstThenSteadyRatePerKey) {
  RateLimit r(2, 4);  // 2 a second, bursts of 4
  const int64_t t0 = 1'000'000;
  // The bucket starts full, so four takes at one instant pass without any time going by.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Take("a", t0), 0) << i;
  EXPECT_EQ(r.Take("a", t0), 1) << "the burst is spent; a token comes in half a second";
  EXPECT_EQ(r.Take("b", t0), 0) << "another key has its own bucket";
  // 500 ms at 2 a second brings back exactly one token; this take uses it up, so the next at the
  // same instant is refused.
  EXPECT_EQ(r.Take("a", t0 + 500), 0);
  EXPECT_GT(r.Take("a", t0 + 500), 0);
  EXPECT_EQ(r.Take("a", t0 + 10'000), 0) << "refilled";
  // A rate of 0 turns the limit off: a hundred takes at one instant all pass.
  RateLimit off(0, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(off.Take("a", t0), 0);
}

TEST(WriteRate, PastItsRateAnAddressGets429AndOthersWriteOn) {
  testing::TestServer server(testing::BaseIni("trusted_proxy=127.0.0.1\nwrites_per_second_per_address=1\n"));
  auto c = server.Guest();
  // All saves share one guest session and differ only in the forwarded address, so a refusal can
  // only follow the address, not the session.
  auto save = [&](const char* from, int i) {
    return c.Call("POST", "root/Calculator.SavePerson",
                  "[\"u" + std::to_string(i) + "\",\"n\",\"c\",\"a\"]", {{"X-Forwarded-For", from}});
  };
  int i = 0;
  // At 1 a second the burst is 10 writes. The eleventh has to follow within a second of the first,
  // before a token comes back.
  for (; i < 10; ++i) ASSERT_EQ(save("10.6.0.1", i).status, 200) << "a burst of ten seconds' worth";
  auto refused = save("10.6.0.1", i++);
  EXPECT_EQ(refused.status, 429);
  EXPECT_GE(std::stoi(refused.Header("Retry-After")), 1);
  EXPECT_NE(refused.body.find("Too many writes from this address"), std::string::npos) << refused.body;
  EXPECT_EQ(save("10.6.0.2", i++).status, 200) << "another address";
  EXPECT_EQ(c.Call("GET", "root/Calculator.ListPeople", {}, {{"X-Forwarded-For", "10.6.0.1"}}).status, 200)
      << "reads are not writes";
}

}  // namespace
}  // namespace vh::session
