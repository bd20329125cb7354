// The account store after each start, and the bridge object's members.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "accounts/bridge.h"
#include "model/records.h"
#include "api/services.h"
#include "test_server.h"

namespace vh::accounts {
namespace {

using testing::TestServer;

// Each group as "ID|Ident|SessionTimeout|AccessRights". Tests pick entries by position, so they
// count on rows arriving in ID order.
std::vector<std::string> Groups(model::Database& db) {
  std::vector<std::string> out;
  auto c = db.Acquire();
  model::ForEach<model::AuthGroup>(*c, "ID>0", [&](const model::AuthGroup& g) {
    out.push_back(std::to_string(g.ID) + "|" + g.Ident + "|" + std::to_string(g.SessionTimeout) +
                  "|" + g.AccessRights);
  });
  return out;
}

// Each account as "ID|LogonName|DisplayName|GroupRights|password state". The last part compares
// the stored hash with that of the configured initial password, so a changed password shows as
// "other".
std::vector<std::string> Users(model::Database& db) {
  std::vector<std::string> out;
  auto c = db.Acquire();
  model::ForEach<model::AuthUser>(*c, "ID>0", [&](const model::AuthUser& u) {
    out.push_back(std::to_string(u.ID) + "|" + u.LogonName + "|" + u.DisplayName + "|" +
                  std::to_string(u.GroupRights) + "|" +
                  (u.PasswordHashHexa == model::PasswordHashHexa("qwertyz") ? "initial" : "other"));
  });
  return out;
}

void Exec(model::Database& db, const std::string& sql) { db.Acquire()->Exec(sql); }

const std::vector<std::string> kGroups = {
    "1|Admin|300|0,0,0,0,0", "2|Supervisor|300|0,0,0,0,0", "3|User|43200|2,0,0,0,0",
    "4|Guest|300|0,0,0,0,0", "5|REVeduro|60|2,0,0,0,0"};
// The fourth column is the ID of a row in kGroups; REVeduro, account 4, belongs to group 5.
const std::vector<std::string> kUsers = {"1|Admin|Admin|1|initial",
                                         "2|Supervisor|Supervisor|2|initial",
                                         "3|User|User|3|initial", "4|REVeduro|REVeduro|5|initial"};

// A second start on the same database must neither add rows nor alter them.
TEST(SpecialAccounts, FirstAndSecondStart) {
  TestServer server;
  EXPECT_EQ(Groups(*server.parts.database), kGroups);
  EXPECT_EQ(Users(*server.parts.database), kUsers);
  EXPECT_EQ(server.parts.bridge->grpuserid, 3);
  EXPECT_EQ(server.parts.bridge->grpuser.ID, 3);
  EXPECT_TRUE(server.parts.bridge->autoadduserids);

  server.Restart();
  EXPECT_EQ(Groups(*server.parts.database), kGroups);
  EXPECT_EQ(Users(*server.parts.database), kUsers);
}

// Both groups get their rights back, but the timeouts differ: REVeduro keeps the edited 10, while
// Guest returns from 1 to 300.
TEST(SpecialAccounts, StartRewritesRightsButKeepsTimeoutAndPassword) {
  TestServer server;
  Exec(*server.parts.database,
       "UPDATE AuthGroup SET AccessRights='0,0,0,0,0', SessionTimeout=10 WHERE Ident='REVeduro';"
       "UPDATE AuthGroup SET AccessRights='1,1,0,0,0,0', SessionTimeout=1 WHERE Ident='Guest'");
  ASSERT_TRUE(accounts::SetLocalPassword(*server.parts.database, "REVeduro", "changed"));
  server.Restart();
  auto groups = Groups(*server.parts.database);
  EXPECT_EQ(groups[4], "5|REVeduro|10|2,0,0,0,0");
  EXPECT_EQ(groups[3], "4|Guest|300|0,0,0,0,0");
  auto c = server.NewClient();
  EXPECT_EQ(c.Logon("REVeduro", "changed").status, 200) << "a changed password stays in force";
  EXPECT_EQ(server.NewClient().Logon("REVeduro", "qwertyz").status, 403);
}

// The new row gets ID 6, after the highest one left, and not the freed 3. The bridge follows to 6,
// but the account row still says 3.
TEST(SpecialAccounts, DeletedUserGroupIsMadeAgain) {
  TestServer server;
  Exec(*server.parts.database, "DELETE FROM AuthGroup WHERE Ident='User'");
  server.Restart();
  auto groups = Groups(*server.parts.database);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups.back(), "6|User|43200|2,0,0,0,0");
  EXPECT_EQ(server.parts.bridge->grpuserid, 6);
  EXPECT_EQ(Users(*server.parts.database)[2], "3|User|User|3|initial")
      << "accounts keep pointing at the old group ID";
}

TEST(SpecialAccounts, StartWithoutInitialPasswordWritesNothing) {
  // 23 is the length of the text replaced: 15 for the key, 1 for '=' and 7 for the value. The key
  // stays, with nothing after it.
  TestServer server(testing::BaseIni().replace(testing::BaseIni().find("InitialPassword=qwertyz"),
                                               23, "InitialPassword="));
  EXPECT_FALSE(server.result.ok);
  EXPECT_EQ(server.result.step, 4);
  EXPECT_NE(server.result.message.find("InitialPassword"), std::string::npos);
  // The refusal has to come before the database file is created.
  EXPECT_FALSE(std::filesystem::exists(server.home / "varnholtsample.db3"));
  EXPECT_FALSE(server.parts.running());
}

// Rights are fixed when a session opens: after the change the old guest session still gets 200,
// and a new one gets 403.
TEST(SpecialAccounts, SessionsFollowTheGroupRights) {
  TestServer server;
  auto guest = server.Guest();
  EXPECT_EQ(guest.Call("GET", "root/Calculator.help").status, 200);
  EXPECT_EQ(guest.Call("GET", "root/AuthGroup").status, 403);
  server.parts.bridge->LimitAccess("reveduro", "0,0,0,0,0", 60);  // name in other case
  EXPECT_EQ(Groups(*server.parts.database)[4], "5|REVeduro|60|0,0,0,0,0");
  EXPECT_EQ(guest.Call("GET", "root/Calculator.help").status, 200)
      << "an open session keeps the rights it opened with";
  EXPECT_EQ(server.Guest().Call("GET", "root/Calculator.help").status, 403);
  // An unknown group name is ignored: no row is added for it.
  server.parts.bridge->LimitAccess("NoSuchGroup", "2,0,0,0,0", 1);
  EXPECT_EQ(Groups(*server.parts.database).size(), 5u);
}

// The server is declared first because members are initialised in order and both references bind
// to its parts. Each test gets a fresh server.
class BridgeTest : public ::testing::Test {
 protected:
  TestServer server;
  AccountBridge& bridge = *server.parts.bridge;
  model::Database& db = *server.parts.database;
};

TEST_F(BridgeTest, GetGroup) {
  EXPECT_EQ(bridge.GetGroup("User"), 3);
  EXPECT_EQ(bridge.GetGroup("reveduro"), 5);
  EXPECT_EQ(bridge.GetGroup("ghost"), std::nullopt);
}

// The result is inverted: false means the password matches, true means a wrong password or an
// unknown user.
TEST_F(BridgeTest, DoTestUserPassAnswersTrueForAMismatch) {
  EXPECT_FALSE(bridge.DoTestUserPass(db, "Admin", "qwertyz"));
  EXPECT_TRUE(bridge.DoTestUserPass(db, "Admin", "other"));
  EXPECT_TRUE(bridge.DoTestUserPass(db, "ghost", "qwertyz"));
  EXPECT_EQ(Users(db), kUsers) << "nothing written";
}

// A name that exists in another case is overwritten, not added. Row 1 takes the spelling "admin",
// the empty display name, group 3 and the new password, while alice becomes row 5.
TEST_F(BridgeTest, DoAddUserAddsOrMovesIntoUserGroup) {
  EXPECT_TRUE(bridge.DoAddUser(db, "alice", "pw", "Alice A"));
  EXPECT_TRUE(bridge.DoAddUser(db, "admin", "pw2", ""));
  auto users = Users(db);
  EXPECT_EQ(users[0], "1|admin||3|other") << "found by name, respelled, moved to User";
  EXPECT_EQ(users.back(), "5|alice|Alice A|3|other");
  // False means a match, so the lookup ignores case here as well.
  EXPECT_FALSE(bridge.DoTestUserPass(db, "ALICE", "pw"));
}

// Sixteen threads add the same name. Each call must report success, whether it made the row or
// found it there, and one row must remain.
TEST_F(BridgeTest, ConcurrentAddsOfOneNewNameLeaveOneRow) {
  std::vector<std::future<bool>> adds;
  for (int i = 0; i < 16; ++i)
    adds.push_back(std::async(std::launch::async, [&, i] {
      // `i` is captured by value because the loop moves on while the tasks run.
      return bridge.DoAddUser(db, "racer", "pw" + std::to_string(i), "");
    }));
  // get() waits for its task, so the count below runs after the last add has finished.
  for (auto& a : adds) EXPECT_TRUE(a.get());
  auto c = db.Acquire();
  auto st = c->Prepare("SELECT count(*) FROM AuthUser WHERE LogonName='racer'");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnInt(0), 1);
}

// An unknown name returns false and creates nothing. Unlike DoAddUser, a match in another case
// keeps the stored spelling, display name and group.
TEST_F(BridgeTest, SetLocalPasswordChangesOnlyThePassword) {
  EXPECT_FALSE(SetLocalPassword(db, "ghost", "x"));
  EXPECT_EQ(Users(db), kUsers);
  EXPECT_TRUE(SetLocalPassword(db, "supervisor", "x"));
  EXPECT_EQ(Users(db)[1], "2|Supervisor|Supervisor|2|other");
  EXPECT_FALSE(bridge.DoTestUserPass(db, "Supervisor", "x"));
}

// The characters " { } [ ] become ~a ~b ~c ~d ~e, and a tilde is doubled. An unknown pair such as
// "~x" decodes to its second character.
TEST(BridgeText, SimpleEncodeAndDecode) {
  EXPECT_EQ(AccountBridge::simpleencode("{\"a\":[1]}~"), "~b~aa~a:~d1~e~c~~");
  EXPECT_EQ(AccountBridge::simpledecode("~b~aa~a:~d1~e~c~~"), "{\"a\":[1]}~");
  EXPECT_EQ(AccountBridge::simpledecode("abc"), "abc");
  EXPECT_EQ(AccountBridge::simpledecode("~x"), "x");
  // "~a literal" shows why the tilde is doubled: otherwise it would decode to a quote.
  for (std::string t : {"", "plain", "~~~", "[{}]\"", "~a literal"})
    EXPECT_EQ(AccountBridge::simpledecode(AccountBridge::simpleencode(t)), t);
}

// Dates are day numbers counted from 1899-12-30, which is 0. Month and day may have one digit, but
// a day the month lacks, such as 30 February, is refused and not carried into March.
TEST(BridgeText, UTF8ToDate) {
  EXPECT_EQ(AccountBridge::UTF8ToDate("2018-11-21"), 43425.0);
  EXPECT_EQ(AccountBridge::UTF8ToDate("2018-1-5"), 43105.0);
  EXPECT_EQ(AccountBridge::UTF8ToDate("1899-12-30"), 0.0);
  for (const char* bad : {"21.11.2018", "2018-13-01", "2018-02-30", "2018-11", "", "2018--1"}) {
    try {
      AccountBridge::UTF8ToDate(bad);
      // Reached when nothing was thrown; an exception of another type passes the catch and fails
      // the test as well.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid date");
    }
  }
}

// Outside a call the name is empty. The scope receives a pointer to ctx, so ctx is declared first
// and outlives it.
TEST(BridgeText, GetLocalUserReadsTheCallingSession) {
  AccountBridge bridge;
  EXPECT_EQ(bridge.getlocaluser(), "");
  api::CallContext ctx{"REVeduro", "", 7};
  api::CallScope scope(&ctx);
  EXPECT_EQ(bridge.getlocaluser(), "REVeduro");
}

}  // namespace
}  // namespace vh::accounts
