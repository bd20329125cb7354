// The client address behind trusted proxies, without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/client_address.h"
#include "util/address.h"
#include "test_server.h"

namespace vh::http {
namespace {

TEST(ClientAddress, OnlyWhatTrustedProxiesAddedIsBelieved) {
  // Commas and blanks both separate entries, and a lone address may stand beside a whole block.
  const auto trusted = TrustedProxies::Parse("127.0.0.1, 10.1.0.0/16 ::1");
  struct Case {
    const char* what;
    const char* peer;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"no proxy: the peer", "192.0.2.7", "203.0.113.9", "192.0.2.7"},
      {"one proxy appended the client", "127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"a forged first entry before what the proxy appended", "127.0.0.1", "6.6.6.6, 203.0.113.9",
       "203.0.113.9"},
      {"two trusted hops, skipped from the right", "127.0.0.1", "6.6.6.6, 203.0.113.9, 10.1.2.3",
       "203.0.113.9"},
      {"every entry trusted: the leftmost", "127.0.0.1", "10.1.0.5, 10.1.9.9", "10.1.0.5"},
      {"no header", "127.0.0.1", "", "127.0.0.1"},
      {"garbage where the proxy wrote: the peer", "127.0.0.1", "6.6.6.6, not-an-address", "127.0.0.1"},
      {"garbage left of the client is never reached", "127.0.0.1", "x, 203.0.113.9", "203.0.113.9"},
      {"IPv6 proxy and client", "::1", "2001:db8::7", "2001:db8::7"},
      {"IPv4-mapped peer counts as its IPv4 address", "::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ClientAddress(k.peer, k.forwarded, trusted), k.client) << k.what;
  EXPECT_EQ(ClientAddress("127.0.0.1", "203.0.113.9", TrustedProxies()), "127.0.0.1")
      << "nothing trusted";
  // In turn: a prefix longer than the 32 bits of IPv4, a host name, a slash with nothing after it,
  // and a prefix longer than the 128 bits of IPv6.
  for (const char* bad : {"10.0.0.0/33", "proxy.example", "10.0.0.1/", "::1/129"})
    EXPECT_THROW(TrustedProxies::Parse(bad), std::invalid_argument) << bad;
}

TEST(ClientAddress, IPv6CountsByItsSlash64) {
  // The first four groups are the 64 bits that count, so the rest may differ; one step in the
  // fourth group, 2 against 3, makes another key.
  EXPECT_EQ(util::AddressKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), util::AddressKey("2001:db8:1:2::1"));
  EXPECT_NE(util::AddressKey("2001:db8:1:2::1"), util::AddressKey("2001:db8:1:3::1"));
  EXPECT_EQ(util::AddressKey("203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(util::AddressKey("::ffff:203.0.113.9"), "203.0.113.9");
}

// Behind an appending proxy, guesses under fresh forged first entries are
// still one address's guesses.
TEST(ClientAddress, AForgedForwardedForIsNeverUsed) {
  testing::TestServer server(testing::BaseIni("trusted_proxy=127.0.0.1\nlogon_failures_per_name=3\n"));
  for (int i = 0; i < 3; ++i) {
    // The first entry is new in each round, the last one stays 203.0.113.9. If the first were
    // believed, the three failures would fall on three addresses; instead the fourth try gets 429
    // although its password is right.
    const std::string forged = "10.9." + std::to_string(i) + ".1, 203.0.113.9";
    EXPECT_EQ(server.NewClient().Logon("User", "wrong", {{"X-Forwarded-For", forged}}).status, 403);
  }
  EXPECT_EQ(server.NewClient()
                .Logon("User", testing::kTestPassword, {{"X-Forwarded-For", "10.9.9.1, 203.0.113.9"}})
                .status,
            429);
}

}  // namespace
}  // namespace vh::http

namespace vh::http {
namespace {

// The default bind is every address of both families; a bind setting narrows it.
TEST(Bind, IPv4AndIPv6ByDefaultAndOneAddressWhenSet) {
  testing::TestServer both;
  EXPECT_EQ(client::Client("127.0.0.1", both.port()).Request("GET", "/root/timestamp").status, 200);
  // The same port number has to answer on both loopback addresses.
  EXPECT_EQ(client::Client("::1", both.port()).Request("GET", "/root/timestamp").status, 200);
  auto c = both.Guest();
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").status, 200);

  testing::TestServer v4(testing::BaseIni("bind=127.0.0.1\n"));
  EXPECT_EQ(client::Client("127.0.0.1", v4.port()).Request("GET", "/root/timestamp").status, 200);
  EXPECT_THROW(client::Client("::1", v4.port()).Request("GET", "/root/timestamp"), std::runtime_error);
}

}  // namespace
}  // namespace vh::http
