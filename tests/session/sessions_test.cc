// Logon, signatures, timestamps and expiry, with a clock the test moves.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "accounts/bridge.h"
#include "model/records.h"
#include "model/schema.h"
#include "util/address.h"
#include "api/rest_api.h"
#include "session/rights.h"
#include "test_util.h"

namespace vh::session {
namespace {

const std::string kHash = "07303a9b88342edfe3f2f65252357e20c0e067c840b681048a823b0a3e36f52f";

TEST(WireVectors, LogonDigestSigningKeyAndSignature) {
  const std::string nonce = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string client = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  EXPECT_EQ(util::Sha256Hex("root" + nonce + client + "REVeduro" + kHash),
            "965910bc2e1c48afa9725ec3bccd14a695f8a01ac2bb311e32068c42be3ef96c");
  std::string key_text = "1234567+";
  for (int i = 0; i < 32; ++i) key_text += "A1";
  const uint32_t key = util::SigningKey(key_text, kHash);
  EXPECT_EQ(key, 0x43ee2e6eu);
  EXPECT_EQ(util::UrlSignature(key, "000003e8", "root/Calculator.ListPeople?clue=abc"),
            0xb35d99ceu);
}

TEST(AccessRightsText, ListsRangesAndTheRunOnQuirk) {
  struct Case {
    const char* text;
    uint32_t remote;
    std::string read, add, change, del;  // table numbers allowed, e.g. "34"
  } cases[] = {
      {"2,0,0,0,0", 2, "", "", "", ""},
      {"0,3,0,0,0,0", 0, "3", "", "", ""},
      {"2,1-4,0,1,2,0,0,0", 2, "1234", "12", "", ""},
      {"2,1-2,0,0,0,0", 2, "12", "", "", ""},
      {"2,1,2,0,0,0,0", 2, "12", "", "", ""},
      // A list not ended by 0 swallows the numbers meant for the next lists.
      {"2,4,4,0,0,0", 2, "4", "", "", ""},
      {"2,3,4", 2, "34", "", "", ""},
      {"", 0, "", "", "", ""},
  };
  for (const auto& k : cases) {
    AccessRights r = ParseAccessRights(k.text);
    EXPECT_EQ(r.allow_remote_execute, k.remote) << k.text;
    const std::string* lists[] = {&k.read, &k.add, &k.change, &k.del};
    for (int l = 0; l < 4; ++l) {
      std::string got;
      for (int t = 0; t < 4; ++t)
        if (r.Allows(static_cast<TableAccess>(l), t)) got += std::to_string(t + 1);
      EXPECT_EQ(got, *lists[l]) << k.text << " list " << l;
    }
  }
  EXPECT_TRUE(ParseAccessRights("2,0,0,0,0").AllowsService());
  EXPECT_FALSE(ParseAccessRights("0,0,0,0,0").AllowsService());
}

// An account named `name` with the test's password, in a group whose
// sessions last an hour and may call services; and the digest that logs it
// on to `list` now.
struct TestAccount {
  model::AuthUser user;
  model::AuthGroup group;
  explicit TestAccount(const std::string& name, model::TID id = 0) {
    user.ID = id;
    user.LogonName = name;
    user.PasswordHashHexa = kHash;
    group.SessionTimeout = 60;
    group.AccessRights = "2,0,0,0,0";
  }
  std::string Digest(SessionList& list, const std::string& client) const {
    return util::Sha256Hex("root" + list.Nonce() + client + user.LogonName + kHash);
  }
};

// A session list with a clock the test moves, and the honest pages that use
// it: each logs on from an address and makes signed calls.
class Table : public ::testing::Test {
 protected:
  struct Page {
    std::string key_text;
    uint32_t id = 0, timestamp = 0;
  };
  void Make(SessionLimits limits) { list = std::make_unique<SessionList>("root", [this] { return now; }, limits); }
  std::optional<SessionList::LogonResult> Logon(const std::string& address, const TestAccount& who) {
    return list->Logon(who.user, who.group, client, who.Digest(*list, client), address);
  }
  Page Open(const std::string& address, const TestAccount& who) {
    auto r = Logon(address, who);
    EXPECT_TRUE(r);
    return r ? Page{r->key_text, r->session->session_id, 0} : Page{};
  }
  Page Open(const std::string& address) { return Open(address, shared); }
  bool Call(Page& h) {
    char ts[9], sig[25];
    std::snprintf(ts, sizeof ts, "%08X", ++h.timestamp);
    const std::string url = "root/Calculator.help";
    const uint32_t s = util::UrlSignature(util::SigningKey(h.key_text, kHash), ts, url);
    std::snprintf(sig, sizeof sig, "%08x%s%08X", h.id, ts, s);
    return list->Check(url, sig) != nullptr;
  }
  // Logons that never make a call, from `address`: the ring goes round.
  void Flood(size_t n, const std::string& address = "10.9.9.9") {
    for (size_t i = 0; i < n; ++i) Logon(address, shared);
  }

  int64_t now = 1'700'000'000'000;
  std::unique_ptr<SessionList> list;
  const TestAccount shared{"REVeduro"};
  const std::string client = std::string(40, 'c');
};

// A flood of logons of the public account, from the honest user's own
// address and from 64 others (IPv6 /64s among them), never making a call:
// a session that makes a call every 5 s and one idle since its one call
// both outlive it. Caps scaled down: 2000 used in all, 200 per address, 2000
// new; 1000 logons a second for 20 s.
TEST_F(Table, ALogonFloodEvictsSessionsThatNeverMadeACallFirst) {
  Make(SessionLimits{2000, 200, 2000});
  Page active = Open("10.0.0.1"), idle = Open("10.0.0.1");
  ASSERT_TRUE(Call(active));
  ASSERT_TRUE(Call(idle));
  for (int i = 0; i < 20'000; ++i) {
    now += 1;
    const int from = i % 65;
    Logon(from == 0 ? "10.0.0.1"
                    : from % 2 ? "10.7.0." + std::to_string(from)
                               : util::AddressKey("2001:db8:" + std::to_string(from) + "::1"),
          shared);
    if (i % 5000 == 0) {
      ASSERT_TRUE(Call(active)) << "after " << i << " logons";
    }
  }
  EXPECT_TRUE(Call(active));
  EXPECT_TRUE(Call(idle)) << "idle for the whole flood, but it had made a call";
  EXPECT_EQ(list->Count(), 2002u) << "the ring's 2000 and the two used";
}

// Logon and one call per session at full speed (2,000 a second for 60 s)
// from the honest users' own address, with the used sessions at their cap
// and that address holding all of them: a session calling every 5 s and one
// idle for the whole minute after its one call both stay, and the flood's
// own sessions are answered from the ring.
TEST_F(Table, OneCallSessionsFromTheSameAddressPushOutNoUsedSession) {
  Make(SessionLimits{2000, 200, 200'000});
  const std::string home = "10.0.0.1";
  Page idle = Open(home), active = Open(home);
  ASSERT_TRUE(Call(idle));
  ASSERT_TRUE(Call(active));
  for (int i = 0; i < 120'000; ++i) {
    now += 1;  // 2 logons a millisecond: 60 s in all
    if (i % 2) continue;
    Page flood = Open(home);
    ASSERT_TRUE(Call(flood)) << "the flood's session " << i << " is served";
    if (i % 10'000 == 0) {
      ASSERT_TRUE(Call(active)) << "after " << i << " logons";
    }
  }
  EXPECT_TRUE(Call(active));
  EXPECT_TRUE(Call(idle)) << "idle for 60 s after its one call";
}

// A new session lives until the ring has gone round once, whatever the
// logons' rate and address; a used one is not in the ring.
TEST_F(Table, ANewSessionLivesUntilTheRingComesRound) {
  Make(SessionLimits{10, 10, 1000});
  Page first = Open("10.0.0.1"), second = Open("10.0.0.1");
  Flood(998);  // in the same millisecond: no time is involved
  EXPECT_TRUE(Call(first)) << "999 later logons, the ring holds 1000";
  Flood(2);
  EXPECT_FALSE(Call(second)) << "the 1000th later logon took its place";
  Flood(5000);
  EXPECT_TRUE(Call(first)) << "it made a call while there was room, and left the ring";
  EXPECT_EQ(list->Evicted(), 5001u);
}

// Who makes room when a session that has made a call meets the used
// sessions at their cap (4 here, 2 per address). The table is filled in
// order, so the first one filled is the least recently used; then the
// clock moves on by `idle` and the candidate logs on and makes its calls.
TEST_F(Table, AdmissionAtTheCap) {
  struct Case {
    const char* what;
    std::vector<std::string> fill;  // addresses of the used sessions, least recently used first
    int fill_calls;                 // calls each made
    int idle_s;                     // then nobody calls for this long
    std::string candidate;          // the newcomer's address
    int candidate_calls;
    bool admitted;                  // the candidate outlives the ring; the victim does not
  } cases[] = {
      {"within their shares, all in use", {"a", "b", "c", "d"}, 1, 88, "e", 200, false},
      {"idle 90 s, as proven as the candidate", {"a", "b", "c", "d"}, 1, 91, "e", 1, false},
      {"idle 90 s, less proven", {"a", "b", "c", "d"}, 1, 91, "e", 2, true},
      {"idle 90 s, more proven", {"a", "b", "c", "d"}, 8, 91, "e", 2, false},
      {"its proof halves every ten minutes", {"a", "b", "c", "d"}, 8, 1801, "e", 2, true},
      {"another address over its share, in use", {"h", "h", "h", "d"}, 50, 1, "e", 1, true},
      {"the candidate's own address over its share", {"h", "h", "h", "d"}, 1, 1, "h", 1, false},
      {"its own address, more proven than the victim", {"h", "h", "h", "d"}, 1, 1, "h", 2, true},
      {"its own address, less proven than the victim", {"h", "h", "h", "d"}, 3, 1, "h", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(SessionLimits{4, 2, 16});
    std::vector<Page> used;
    for (const std::string& address : c.fill) {
      used.push_back(Open(address));
      for (int k = 0; k < c.fill_calls; ++k) ASSERT_TRUE(Call(used.back()));
      now += 1;
    }
    now += c.idle_s * 1000;
    Page candidate = Open(c.candidate);
    for (int k = 0; k < c.candidate_calls; ++k) ASSERT_TRUE(Call(candidate)) << "answered from the ring";
    Flood(16);
    EXPECT_EQ(Call(candidate), c.admitted);
    // The victim: the first filled, the least recently used of all and of h.
    const size_t victim = 0;
    EXPECT_EQ(Call(used[victim]), !c.admitted);
    for (size_t i = 0; i < used.size(); ++i)
      if (i != victim) {
        EXPECT_TRUE(Call(used[i])) << "session " << i;
      }
  }
}

// Logout, CloseAccount, OfAccount and expiry act alike on a new session (in
// the ring) and a used one.
TEST_F(Table, ClosingAndListingSessionsOfEitherKind) {
  const TestAccount alice("alice", 7);
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "used" : "new");
    now = 1'700'000'000'000;
    Make(SessionLimits{10, 10, 100});
    auto open = [&](const TestAccount& who) {
      Page p = Open("10.0.0.1", who);
      if (used) {
        EXPECT_TRUE(Call(p));
      }
      return p;
    };
    Page a = open(alice), b = open(alice), other = open(shared);
    auto listed = list->OfAccount("ALICE");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].address, "10.0.0.1");
    EXPECT_EQ(listed[0].used, used);
    EXPECT_EQ(listed[0].expires_ms, now + 60 * 60'000);
    EXPECT_EQ(list->OpenByAccount(), (std::unordered_map<model::TID, size_t>{{7, 2}, {0, 1}}));
    EXPECT_FALSE(list->Logout(a.id, "REVeduro")) << "another account's name";
    EXPECT_FALSE(list->Logout(a.id, "ALICE")) << "the name compares exactly";
    EXPECT_TRUE(list->Logout(a.id, "alice"));
    EXPECT_FALSE(Call(a));
    EXPECT_EQ(list->CloseAccount("Alice"), 1u);
    EXPECT_FALSE(Call(b));
    EXPECT_TRUE(Call(other));
    EXPECT_EQ(list->Count(), 1u);
    now += 60 * 60'000 + 1;
    EXPECT_FALSE(Call(other)) << "an hour idle";
    EXPECT_EQ(list->Count(), 0u);
  }
}

// Expired used sessions are found a slice a second, so that the lock is held
// briefly: more of them than one slice are listed nowhere once expired, make
// room at once, and are all gone within a few seconds.
TEST_F(Table, ExpiredUsedSessionsGoInSlices) {
  Make(SessionLimits{10'000, 10'000, 10'000});
  std::vector<Page> old;
  for (int i = 0; i < 10'000; ++i) {
    old.push_back(Open("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    ASSERT_TRUE(Call(old.back()));
  }
  now += 60 * 60'000 + 1'000;  // all idle past their hour
  Page fresh = Open("10.9.0.1");
  EXPECT_TRUE(Call(fresh));
  Flood(10'000);  // the ring comes round: only a used session outlives it
  EXPECT_TRUE(Call(fresh)) << "let in at the cap: the sessions there had expired";
  EXPECT_EQ(list->OfAccount("REVeduro").size(), 10'001u) << "the flood's and the fresh one";
  for (int s = 0; s < 10 && list->Count() > 10'001; ++s) {
    now += 1'000;
    Call(fresh);
  }
  EXPECT_EQ(list->Count(), 10'001u);
  EXPECT_FALSE(Call(old[0]));
}

// Sessions of one account share one copy of it while it stays as it was;
// a logon after a change of the account or its group sees the change, and
// sessions opened before keep what they opened with.
TEST(SessionAccounts, SharedUntilTheAccountChanges) {
  SessionList list("root", [] { return int64_t{1'700'000'000'000}; });
  TestAccount alice("alice", 7);
  model::AuthUser& user = alice.user;
  model::AuthGroup& group = alice.group;
  const std::string client(40, 'c');
  auto logon = [&] {
    auto r = list.Logon(user, group, client, alice.Digest(list, client), "10.0.0.1");
    EXPECT_TRUE(r);
    return r->session;
  };
  auto first = logon(), second = logon();
  EXPECT_EQ(first->account, second->account);
  EXPECT_NE(first->session_id, second->session_id);
  group.AccessRights = "2,1,0,0,0";
  auto widened = logon();
  EXPECT_NE(widened->account, first->account);
  EXPECT_TRUE(widened->rights.Allows(TableAccess::Read, 0));
  EXPECT_FALSE(first->rights.Allows(TableAccess::Read, 0));
  user.DisplayName = "Alice A.";
  EXPECT_EQ(logon()->user.DisplayName, "Alice A.");
}

// A REST API over a fresh database, with its clock in the test's hands.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = model::Database::Open((dir / "t.db3").string());
    model::CreateMissingTables(*db, "qwertyz");
    bridge.initial_password = "qwertyz";
    bridge.CreateSpecialAccounts(*db);
    bridge.LimitAccess("User", "2,0,0,0,0", 43200);
    rest = std::make_unique<api::RestApi>(*db, "root", [this] { return now_ms; });
    api::ServiceDef echo{"Calculator", "ICalculator", "", {}};
    echo.methods.push_back({"help", {}, [](const api::Args&) { return std::string("hello"); }, false});
    rest->AddService(echo);
  }

  http::Answer Get(const std::string& url) {
    http::Answer r;
    rest->Handle({"GET", url, "", "", "", "127.0.0.1"}, r);
    return r;
  }

  std::string Nonce() {
    auto r = Get("root/auth?UserName=REVeduro");
    return std::string(boost::json::parse(r.body).at("result").as_string());
  }

  // Logs on with `nonce`; returns the status and keeps the key text.
  int LogonWith(const std::string& nonce, bool upper = false) {
    const std::string client(40, 'c');
    std::string digest = util::Sha256Hex("root" + nonce + client + "REVeduro" + kHash);
    if (upper)
      for (char& ch : digest) ch = static_cast<char>(std::toupper(ch));
    auto r = Get("root/auth?UserName=REVeduro&Password=" + digest + "&ClientNonce=" + client);
    if (r.status == 200) {
      key_text = std::string(boost::json::parse(r.body).at("result").as_string());
      session = static_cast<uint32_t>(std::stoul(key_text));
    }
    return r.status;
  }

  int Call(uint32_t timestamp, const std::string& url = "root/Calculator.help") {
    char ts[9], sig[25];
    std::snprintf(ts, sizeof ts, "%08X", timestamp);
    const uint32_t s = util::UrlSignature(util::SigningKey(key_text, kHash), ts, url);
    std::snprintf(sig, sizeof sig, "%08x%s%08X", session, ts, s);
    return Get(url + (url.find('?') == std::string::npos ? "?" : "&") + "session_signature=" + sig)
        .status;
  }

  testing::TempDir dir;
  std::unique_ptr<model::Database> db;
  accounts::AccountBridge bridge;
  std::unique_ptr<api::RestApi> rest;
  int64_t now_ms = 1'700'000'000'000;
  std::string key_text;
  uint32_t session = 0;
};

TEST_F(SessionTest, NonceIsUpperHexAndChangesEveryFiveMinutes) {
  const std::string first = Nonce();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  now_ms += 299'000 - now_ms % 300'000;  // last second of the period
  EXPECT_EQ(Nonce(), first);
  now_ms += 1'000;
  EXPECT_NE(Nonce(), first);
  EXPECT_EQ(Get("root/auth?UserName=nobody").status, 200) << "the name is not looked up";
}

TEST_F(SessionTest, LogonAcceptsThePreviousNonceOnly) {
  const std::string old_nonce = Nonce();
  now_ms += 300'000;
  EXPECT_EQ(LogonWith(old_nonce), 200);
  now_ms += 300'000;
  EXPECT_EQ(LogonWith(old_nonce), 403);
  EXPECT_EQ(LogonWith(Nonce(), /*upper=*/true), 200) << "either letter case";
}

TEST_F(SessionTest, TimestampToleranceAndSignatureCase) {
  ASSERT_EQ(LogonWith(Nonce()), 200);
  EXPECT_EQ(Call(1000), 200);
  EXPECT_EQ(Call(990), 200);
  EXPECT_EQ(Call(900), 403);
  EXPECT_EQ(Call(981, "root/Calculator.help?a=1&b=2"), 200);
}

TEST_F(SessionTest, IdleExpiryFollowsTheGroupTimeout) {
  ASSERT_EQ(LogonWith(Nonce()), 200);  // REVeduro's group: 60 minutes
  now_ms += 59 * 60'000;
  EXPECT_EQ(Call(1), 200) << "a request restarts the idle period";
  now_ms += 59 * 60'000;
  EXPECT_EQ(Call(2), 200);
  now_ms += 60 * 60'000 + 1;
  EXPECT_EQ(Call(3), 403);
  EXPECT_EQ(rest->sessions().Count(), 0u);
}

TEST_F(SessionTest, TwoLogonsAreIndependentSessions) {
  ASSERT_EQ(LogonWith(Nonce()), 200);
  const std::string first_key = key_text;
  const uint32_t first = session;
  ASSERT_EQ(LogonWith(Nonce()), 200);
  EXPECT_NE(first, session);
  EXPECT_NE(first_key.substr(first_key.find('+')), key_text.substr(key_text.find('+')));
  EXPECT_GT(session, 1u);
  EXPECT_EQ(Call(5), 200);
  key_text = first_key;
  session = first;
  EXPECT_EQ(Call(5), 200);
}

TEST_F(SessionTest, ShuttingDownAnswers503) {
  rest->BeginShutdown();
  auto r = Get("root/timestamp");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\r\n\"errorCode\":503,\r\n\"errorText\":\"Server is shutting down\"\r\n}");
}

}  // namespace
}  // namespace vh::session
