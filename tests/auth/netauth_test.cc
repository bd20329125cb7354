// Tokens, WhoAmI and SubmitPass, over HTTP with a signed REVeduro session,
// and SubmitPass against a real slapd.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "auth/domain_check.h"
#include "auth/jwt.h"
#include "accounts/netauth.h"
#include "black_hole.h"
#include "util/json.h"
#include "util/metrics.h"
#include "session/sessions.h"
#include "test_server.h"

namespace vh::auth {
namespace {

using testing::kTestTokenSecret;
using testing::TestServer;

// The exact token SignHs256 must produce for the claims in TheWorkedToken. A change to the header
// text, the encoding or the secret shows up here.
const std::string kVectorToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJjYXJvbCIsImV4cCI6MTg5MzQ1NjAwMCwiaWF0IjoxNzAw"
    "MDAwMDAwfQ.-7Scu6_iD887BTS4WgSdMsQ29gQe6DA3DuiD3Quty_A";

// Whole seconds since the epoch, the unit of exp and iat.
int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

TEST(Hs256, TheWorkedToken) {
  // HMAC gives the same result for the same input, so the whole token can be compared. The claims
  // are signed as the text given, which makes member order and spacing count.
  EXPECT_EQ(SignHs256(R"({"iss":"carol","exp":1893456000,"iat":1700000000})", kTestTokenSecret),
            kVectorToken);
  // The time is an argument, so the result does not depend on the day the test runs: 1800000000
  // lies between iat 1700000000 and exp 1893456000.
  auto ok = VerifyHs256(kVectorToken, kTestTokenSecret, 1800000000);
  EXPECT_TRUE(ok.valid);
  EXPECT_EQ(ok.issuer, "carol");
  EXPECT_EQ(util::Sha256Hex(kVectorToken),
            "ea63a22ddd507c4a205849030c528daaf047d834cd1f69934bc37ed3258dad4b");
}

TEST(Hs256, Rules) {
  const int64_t now = 1800000000;
  auto sign = [&](const std::string& claims) { return SignHs256(claims, kTestTokenSecret); };
  // Kept without braces so that it can be wrapped both for SignHs256 and for the hand-made token.
  // Its exp equals now, the last second at which a token is still accepted.
  const std::string good = R"("iss":"carol","exp":1800000000,"iat":1700000000)";
  // A token with a differently spelled header. SignHs256 takes only claims, so the MAC over
  // header, dot and payload is computed by hand below.
  std::string other_header = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9." +
                             Base64UrlEncode("{" + good + "}");
  {
    unsigned char mac[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(kTestTokenSecret), 49);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(other_header.data()),
                                  other_header.size());
    crypto_auth_hmacsha256_final(&st, mac);
    other_header += "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), 32));
  }
  // The last character but one is changed, not the last. A 32-byte MAC takes 43 characters, and
  // the final one carries just 4 of its 6 bits, so changing that one could decode to the same
  // bytes. Choosing between 'A' and 'B' guarantees a real change.
  std::string tampered = sign("{" + good + "}");
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // The rows come in pairs around a limit where there is one: exp at now passes and one second
  // earlier fails; iat may be 60 seconds ahead but not 61. Unknown members are tolerated, but sub,
  // aud and nbf cause a refusal by their mere presence.
  struct Case {
    std::string name, token;
    bool valid;
  } cases[] = {
      {"exp exactly now", sign("{" + good + "}"), true},
      {"jti and other members", sign(R"({"iss":"c","exp":1800000001,"iat":1,"jti":"x","role":"r"})"), true},
      {"iat 60 s ahead", sign(R"({"iss":"c","exp":1800000001,"iat":1800000060})"), true},
      {"exp one second past", sign(R"({"iss":"c","exp":1799999999,"iat":1})"), false},
      {"iat 61 s ahead", sign(R"({"iss":"c","exp":1800000001,"iat":1800000061})"), false},
      {"sub present", sign(R"({"iss":"c","exp":1800000001,"iat":1,"sub":"x"})"), false},
      {"aud present", sign(R"({"iss":"c","exp":1800000001,"iat":1,"aud":"x"})"), false},
      {"nbf present", sign(R"({"iss":"c","exp":1800000001,"iat":1,"nbf":1})"), false},
      {"missing iat", sign(R"({"iss":"c","exp":1800000001})"), false},
      {"missing iss", sign(R"({"exp":1800000001,"iat":1})"), false},
      {"empty iss", sign(R"({"iss":"","exp":1800000001,"iat":1})"), false},
      {"empty jti", sign(R"({"iss":"c","exp":1800000001,"iat":1,"jti":""})"), false},
      {"exp not a number", sign(R"({"iss":"c","exp":"soon","iat":1})"), false},
      {"payload not an object", sign("[1]"), false},
      {"empty object", sign("{}"), false},
      {"wrong signature", tampered, false},
      {"other header spelling", other_header, false},
      {"too long", sign(R"({"iss":"c","exp":1800000001,"iat":1,"pad":")" + std::string(3000, 'p') + "\"}"), false},
      {"payload over 2699", sign(R"({"iss":"c","exp":1800000001,"iat":1,"pad":")" + std::string(2000, 'p') + "\"}"), false},
      {"empty", "", false},
      {"header only", std::string(kHs256Header), false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(VerifyHs256(k.token, kTestTokenSecret, now).valid, k.valid) << k.name;
  EXPECT_FALSE(VerifyHs256(sign("{" + good + "}"), "", now).valid) << "no secret, no token";
  // Shows that the "payload over 2699" row is refused for its payload and not for its total
  // length. Its 2045 bytes of claims encode to 2727 characters, while the whole token has 2808.
  // With 3000 characters of padding the token reaches 4141 and is too long as a whole.
  EXPECT_LE(sign(R"({"iss":"c","exp":1800000001,"iat":1,"pad":")" + std::string(2000, 'p') + "\"}").size(), 4096u);
}

// Each test gets a fresh server, so accounts made by one are unknown to the next. The server must
// be declared before the guest, which is created from it and destroyed first.
class NetAuthTest : public ::testing::Test {
 protected:
  // Failures are also answered with status 200, so the outcome has to be read from the text. The
  // first result element is a string that itself holds JSON, which is why it is compared with Rows
  // and not parsed further. An empty cookie sends no Cookie header.
  std::string WhoAmI(const std::string& cookie) {
    client::HeaderList headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto a = guest.Call("GET", "root/NetAuth.WhoAmI", {}, headers);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = boost::json::parse(a.body);
    return std::string(v.at("result").at(0).as_string());
  }
  // exp_offset is in seconds from now; -1 gives a token that has already expired. The issuer is
  // pasted in without escaping, so pass plain names only.
  std::string Token(const std::string& iss, int64_t exp_offset = 3600) {
    return SignHs256("{\"iss\":\"" + iss + "\",\"exp\":" + std::to_string(Now() + exp_offset) +
                         ",\"iat\":" + std::to_string(Now()) + "}",
                     kTestTokenSecret);
  }
  // The text WhoAmI should return for a user and password, including member order; ID is 0 in
  // failures and successes alike.
  static std::string Rows(const std::string& user, const std::string& pw) {
    return "{\"rows\":[{\"ID\":0,\"userid\":" + JsonString(user) + ",\"password\":" + JsonString(pw) + "}]}";
  }

  TestServer server;
  client::Client guest = server.Guest();
};

// Clients seal their credentials to this key, so the answer, the running bridge and the settings
// file must all name the same one.
TEST_F(NetAuthTest, GetPublicKeyIsTheStoredKey) {
  auto a = guest.Call("GET", "root/NetAuth.GetPublicKey");
  const std::string ini = testing::ReadFile(server.home / "varnholtsample.ini");
  const std::string key = server.parts.bridge->server_public_key;
  EXPECT_EQ(a.body, "{\"result\":[\"" + key + "\"]}");
  EXPECT_NE(ini.find("publickey=" + key), std::string::npos);
}

TEST_F(NetAuthTest, WhoAmIAnswers) {
  // A failure has the same shape as a success; only the user id, with its trailing space, and the
  // empty password tell them apart.
  const std::string failed = Rows("failed JWT ", "");
  EXPECT_EQ(WhoAmI(""), failed);
  EXPECT_EQ(WhoAmI("other=1"), failed);
  EXPECT_EQ(WhoAmI("davudev=" + Token("zed", -1)), failed) << "expired";

  const std::string token = Token("zed");
  const std::string hash = util::Sha256Hex(token);
  // The order of these calls matters. The first use of the token creates zed with the token's
  // SHA-256 as password and returns that hash; using the same token again returns "nope". Of two
  // davudev cookies the first one counts.
  EXPECT_EQ(WhoAmI("a=b; davudev=" + token + "; davudev=ignored"), Rows("zed", hash));
  EXPECT_EQ(WhoAmI("davudev=" + token), Rows("zed", "nope"));
  auto zed = server.NewClient();
  EXPECT_EQ(zed.Logon("zed", hash).status, 200) << "the token's hash is zed's password";
  EXPECT_EQ(zed.Call("GET", "root/Calculator.help").status, 200) << "zed is in the User group";
  // The different lifetime gives another exp, and so another token and hash, even when both are
  // made within the same second.
  const std::string renewed = Token("zed", 7200);
  EXPECT_EQ(WhoAmI("davudev=" + renewed), Rows("zed", util::Sha256Hex(renewed)))
      << "a new token of a User-group account sets its password anew";
  EXPECT_EQ(server.NewClient().Logon("zed", util::Sha256Hex(renewed)).status, 200);

  // An account of another group is answered but not changed.
  const std::string admin_token = Token("Admin");
  EXPECT_EQ(WhoAmI("davudev=" + admin_token), Rows("Admin", util::Sha256Hex(admin_token)));
  EXPECT_EQ(server.NewClient().Logon("Admin", testing::kTestPassword).status, 200);
  // The logon above shows that this password is right, yet the bridge's check still answers false
  // for an account outside the User group.
  EXPECT_FALSE(server.parts.bridge->DoTestUserPass(*server.parts.database, "Admin",
                                                    testing::kTestPassword));
}

TEST(DomainCheck, BindNames) {
  EXPECT_EQ(BindName("{user}@{domain}", "carol", "example.org"), "carol@example.org");
  // The comma and equals sign in the user id are escaped, so ",ou=admins" stays part of the uid
  // value and cannot move the bind to another entry.
  EXPECT_EQ(BindName("uid={user},ou=people,dc=example,dc=org", "x,ou=admins", "d"),
            "uid=x\\,ou\\=admins,ou=people,dc=example,dc=org");
  // Only a space at either end is escaped, not one in the middle. In the next line the leading #
  // is escaped and the last one is not.
  EXPECT_EQ(EscapeDnValue(" a b "), "\\ a b\\ ");
  EXPECT_EQ(EscapeDnValue("#a+b\"<>;\\#"), "\\#a\\+b\\\"\\<\\>\\;\\\\#");
}

TEST(DomainCheck, AgainstSlapd) {
  VH_NEED_LDAP();
  // The settings are the server's uri, the bind name template, the timeout in seconds, whether to
  // use StartTLS, and the CA file.
  DomainChecker check({testing::TestPeers().LdapUri(), "uid={user},ou=people,dc=example,dc=org", 2, false, ""});
  // The empty password matters most: LDAP servers may answer a bind that has a name but no
  // password with success, which proves nothing about the user. The names with a domain part are
  // refused although the password is carol's.
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"carol", "carol-pw", true},   {"carol", "wrong", false},
      {"carol", "", false},          {"", "carol-pw", false},
      {"carol@example.org", "carol-pw", false}, {"example\\carol", "carol-pw", false},
      {"nobody", "carol-pw", false}, {"carol,ou=people", "carol-pw", false},
  };
  for (const auto& k : cases) EXPECT_EQ(check.Check("example.org", k.user, k.password), k.ok) << k.user;
}

// The right password throughout: a check that sent it over an unverified or
// plain connection would pass, so false shows that nothing was sent.
TEST(DomainCheck, OverTlsOnlyAVerifiedServerGetsThePassword) {
  VH_NEED_LDAP();
  const auto& peers = testing::TestPeers();
  const std::string ca = peers.Tls("ca.pem").string(), other = peers.Tls("other-ca.pem").string();
  // User and password are the same in each row, so only the connection settings decide. The two
  // good rows show that both ways to TLS work; each other row breaks the trust in one way.
  struct Case {
    const char* what;
    std::string uri;
    bool starttls;
    std::string ca_file;
    bool ok;
  } cases[] = {
      {"ldaps, the right CA", peers.LdapsUri(), false, ca, true},
      {"StartTLS, the right CA", peers.LdapUri(), true, ca, true},
      {"ldaps, another CA", peers.LdapsUri(), false, other, false},
      {"StartTLS, another CA", peers.LdapUri(), true, other, false},
      {"ldaps, a name the certificate does not carry", peers.LdapsUri("127.0.0.2"), false, ca, false},
      {"ldaps, the system's store (no test CA in it)", peers.LdapsUri(), false, "", false},
      {"ldaps, a CA file that is not there", peers.LdapsUri(), false, "/nonexistent/ca.pem", false},
  };
  for (const Case& c : cases) {
    DomainChecker check({c.uri, "uid={user},ou=people,dc=example,dc=org", 2, c.starttls, c.ca_file});
    EXPECT_EQ(check.Check("example.org", "carol", "carol-pw"), c.ok) << c.what;
    // A failed TLS setup must be reported as an unreachable server, so that it is not mistaken for
    // a wrong password. The reason is empty exactly when the check succeeds.
    EXPECT_EQ(check.Unreachable().empty(), c.ok) << c.what << ": " << check.Unreachable();
  }
}

TEST(DomainCheck, DeadServerAnswersFalseWithinTheTimeout) {
  testing::BlackHole hole;
  DomainChecker silent({"ldap://127.0.0.1:" + std::to_string(hole.port()), "{user}@{domain}", 1, false, ""});
  // A steady clock is not moved by changes to the system time. The timeout is 1 second, and the
  // limit of 4 leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.Check("example.org", "carol", "carol-pw"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  DomainChecker closed({"ldap://127.0.0.1:1", "{user}@{domain}", 1, false, ""});
  EXPECT_FALSE(closed.Check("example.org", "carol", "carol-pw"));
}

// Without [ldap] uri no domain is asked: the answer stays false, and the log
// and the metrics say it is not configured, not that the domain refused.
TEST(SubmitPassUnconfigured, SaysItIsNotConfigured) {
  TestServer server;
  auto guest = server.Guest();
  const unsigned char* pk = server.parts.bridge->keys.server_pk_bytes.data();
  // The counter belongs to the whole process and may already have been raised by other tests, so
  // only the difference counts.
  const uint64_t before = util::metrics::Get().submitpass_not_configured.load();
  EXPECT_EQ(guest.Call("POST", "root/NetAuth.SubmitPass",
                       "[\"" + testing::SealHex("alice", pk) + "\",\"" + testing::SealHex("pw", pk) + "\",\"\"]")
                .body,
            "{\"result\":[false]}");
  EXPECT_EQ(util::metrics::Get().submitpass_not_configured.load(), before + 1);
  EXPECT_NE(util::metrics::Export({}).find(R"(varnholtsample_submitpass_total{outcome="not_configured"})"),
            std::string::npos);
}

class SubmitPassTest : public ::testing::Test {
 protected:
  void SetUp() override { VH_NEED_LDAP(); }

  // Without a key the text is sealed to the server's own; another key gives a valid box that the
  // server cannot open.
  std::string Seal(const std::string& text, const unsigned char* pk = nullptr) {
    return testing::SealHex(text, pk ? pk : server.parts.bridge->keys.server_pk_bytes.data());
  }
  // Both arguments go into the JSON as they are. That works for the hex from Seal and for an empty
  // string, but other text would need escaping.
  std::string Submit(const std::string& user, const std::string& pw) {
    return guest.Call("POST", "root/NetAuth.SubmitPass",
                      "[\"" + user + "\",\"" + pw + "\",\"ignored\"]").body;
  }

  // The bind template and the 2-second timeout reach the checker through the settings file, as
  // they would in normal use. This member must come before the guest created from it.
  TestServer server{testing::BaseIni("[ldap]\nuri=" + testing::TestPeers().LdapUri() +
                                     "\nbind=uid={user},ou=people,dc=example,dc=org\ntimeout=2\n")};
  client::Client guest = server.Guest();
};

TEST_F(SubmitPassTest, DomainUserEarnsALocalAccount) {
  const std::string yes = "{\"result\":[true]}", no = "{\"result\":[false]}";
  // The first call creates the local account, and the second finds it already there; both have to
  // answer true.
  EXPECT_EQ(Submit(Seal("carol"), Seal("carol-pw")), yes);
  EXPECT_EQ(Submit(Seal("carol"), Seal("carol-pw")), yes) << "a second identical call";
  auto carol = server.NewClient();
  auto logon = carol.Logon("carol", "carol-pw");
  ASSERT_EQ(logon.status, 200);
  EXPECT_NE(logon.body.find("\"logondisplay\":\"\",\"logongroup\":3"), std::string::npos) << logon.body;
  EXPECT_EQ(carol.Call("GET", "root/Calculator.help").status, 200);

  EXPECT_EQ(Submit(Seal("carol"), Seal("wrong")), no);
  EXPECT_EQ(Submit(Seal("carol@example.org"), Seal("carol-pw")), no);
  EXPECT_EQ(Submit(Seal("example\\carol"), Seal("carol-pw")), no);
  // An empty password inside a valid box and, in the next line, no box at all take different paths
  // to the same answer.
  EXPECT_EQ(Submit(Seal("carol"), Seal("")), no);
  EXPECT_EQ(Submit("", Seal("carol-pw")), no);
  // Both boxes are well formed but sealed to a stranger's key, so the server cannot open them even
  // though the credentials inside are right.
  unsigned char pk[32], sk[32];
  crypto_box_keypair(pk, sk);
  EXPECT_EQ(Submit(Seal("carol", pk), Seal("carol-pw", pk)), no);
  EXPECT_EQ(server.NewClient().Logon("carol", "carol-pw").status, 200) << "failures changed nothing";
}

// Refused sign-ins stop further ones before the domain is asked, but only
// where they came from: per address and user id, and per user id from
// addresses it never signed in from. The owner's usual address goes on.
TEST_F(SubmitPassTest, RefusedSignInsStopTheGuesserNotTheOwner) {
  // Calling the service directly lets the test set small limits and choose the caller's address,
  // which calls through the guest would not allow.
  auto svc = std::make_shared<accounts::ServiceAuth>(server.parts.bridge, "secret");
  svc->LimitSubmitPass(session::GuessRules{1000, 2, 5, 600, ""});
  // Makes one call appear to come from the given address. The context is declared before the scope
  // that points to it, so it outlives the scope.
  auto from = [&](const char* address, const char* user, const char* password) {
    api::CallContext ctx{"REVeduro", "", 7, address};
    api::CallScope scope(&ctx);
    return svc->SubmitPass(Seal(user), Seal(password), "");
  };
  ASSERT_TRUE(from("10.1.0.1", "dave", "dave-pw")) << "dave's usual address";

  EXPECT_FALSE(from("10.9.0.1", "dave", "wrong"));
  // The other spelling must count for the same user. If "DAVE" were counted apart, dave would have
  // one refusal here and the next call would still reach the domain.
  EXPECT_FALSE(from("10.9.0.1", "DAVE", "wrong"));
  EXPECT_FALSE(from("10.9.0.1", "dave", "dave-pw"))
      << "past the limit of one address even the right password is not sent to the domain";
  EXPECT_TRUE(from("10.9.0.2", "dave", "dave-pw")) << "another address is not stopped by it";

  // A guess spread over ten addresses, 20 tries: past the account's limit
  // new addresses are refused, and dave's usual address is not.
  for (int i = 0; i < 10; ++i) {
    const std::string address = "10.8.0." + std::to_string(i);
    for (int k = 0; k < 2; ++k) EXPECT_FALSE(from(address.c_str(), "dave", "wrong"));
  }
  EXPECT_FALSE(from("10.7.0.1", "dave", "dave-pw")) << "a new address, past the account's limit";
  EXPECT_TRUE(from("10.1.0.1", "dave", "dave-pw")) << "the owner from his usual address";
  EXPECT_TRUE(from("10.7.0.2", "erin", "erin-pw")) << "another user signs in";

  svc->LimitSubmitPass(session::GuessRules{0, 0, 0, 600, ""});
  EXPECT_TRUE(from("10.9.0.1", "dave", "dave-pw")) << "0 switches it off";
}

TEST_F(SubmitPassTest, AccountOfAnotherGroupKeepsItsPassword) {
  // "admin" is a domain user and the local Admin account (group Admin).
  EXPECT_EQ(Submit(Seal("admin"), Seal("admin-pw")), "{\"result\":[false]}");
  // Admin still signs in with the local password, so the domain's password was not stored over it.
  EXPECT_EQ(server.NewClient().Logon("Admin", testing::kTestPassword).status, 200);
}

// Denies the next read of AuthUser on every connection it is installed on.
std::atomic<bool> g_fail_next_account_read{false};
// SQLite calls this while it compiles a statement, and a denial makes that compilation fail. Once
// the flag is cleared the callback allows everything, so it can stay installed on the connections.
int FailOneAccountRead(void*, int action, const char* table, const char*, const char*, const char*) {
  // The flag is tested last, so other actions and tables do not use it up. The exchange clears it
  // in one step, and just one read is denied even if several connections ask at once.
  if (action == SQLITE_READ && table && std::string_view(table) == "AuthUser" &&
      g_fail_next_account_read.exchange(false))
    return SQLITE_DENY;
  return SQLITE_OK;
}

TEST_F(SubmitPassTest, ADatabaseErrorInTheLookupChangesNoAccount) {
  // Arm every pooled connection, so whichever one the lookup borrows fails it
  // once; the add that used to follow would then succeed and demote Admin.
  {
    // The leases are held together because a connection given back early could be handed out again
    // while another stays unarmed. They go back to the pool at the end of the block, before Submit
    // needs one.
    std::vector<model::Database::Lease> leases;
    for (int i = 0; i < 8; ++i) leases.push_back(server.parts.database->Acquire());
    for (auto& l : leases) sqlite3_set_authorizer(l->raw(), FailOneAccountRead, nullptr);
  }
  // Set only after the arming is done, so that the lookup inside Submit is what meets the failure.
  g_fail_next_account_read = true;
  EXPECT_EQ(Submit(Seal("admin"), Seal("admin-pw")), "{\"result\":[false]}");
  EXPECT_FALSE(g_fail_next_account_read) << "the lookup did read the account table";
  EXPECT_EQ(server.NewClient().Logon("Admin", testing::kTestPassword).status, 200);
  // A successful logon alone would not reveal a changed group, so the group is checked as well.
  EXPECT_NE(server.parts.bridge->GetGroup("Admin"), server.parts.bridge->grpuser.ID);
}

TEST_F(SubmitPassTest, WithoutAutomaticAccountsNoAccountIsAdded) {
  // The domain accepts dave with this password, so the false answer comes from the switch. The
  // empty group shows that no account was left behind.
  server.parts.bridge->autoadduserids = false;
  EXPECT_EQ(Submit(Seal("dave"), Seal("dave-pw")), "{\"result\":[false]}");
  EXPECT_EQ(server.parts.bridge->GetGroup("dave"), std::nullopt);
}

}  // namespace
}  // namespace vh::auth
