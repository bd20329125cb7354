#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/records.h"
#include "model/schema.h"
#include "test_util.h"

namespace vh::model {
namespace {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::Open((dir / "varnholtsample.db3").string());
    CreateMissingTables(*db, "qwertyz");
  }
  std::vector<std::string> Rows(const std::string& sql) {
    auto c = db->Acquire();
    auto st = c->Prepare(sql);
    std::vector<std::string> rows;
    while (st.Step()) {
      std::string row;
      for (int i = 0; i < st.ColumnCount(); ++i) {
        if (i) row += '|';
        row += st.ColumnText(i);
      }
      rows.push_back(row);
    }
    return rows;
  }
  testing::TempDir dir;
  std::unique_ptr<Database> db;
};

TEST_F(ModelTest, SchemaMatchesTheModel) {
  EXPECT_EQ(Rows("SELECT type, name, tbl_name, sql FROM sqlite_master "
                 "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{
                "table|AuthGroup|AuthGroup|CREATE TABLE AuthGroup(ID INTEGER PRIMARY KEY "
                "AUTOINCREMENT, Ident TEXT COLLATE SYSTEMNOCASE UNIQUE, SessionTimeout INTEGER, "
                "AccessRights TEXT COLLATE SYSTEMNOCASE)",
                "table|AuthUser|AuthUser|CREATE TABLE AuthUser(ID INTEGER PRIMARY KEY "
                "AUTOINCREMENT, LogonName TEXT COLLATE SYSTEMNOCASE UNIQUE, DisplayName TEXT "
                "COLLATE SYSTEMNOCASE, PasswordHashHexa TEXT COLLATE SYSTEMNOCASE, GroupRights "
                "INTEGER, Data BLOB)",
                "table|privileges|privileges|CREATE TABLE privileges(ID INTEGER PRIMARY KEY "
                "AUTOINCREMENT, userid TEXT COLLATE SYSTEMNOCASE, priv INTEGER)",
                "table|LocalPeople|LocalPeople|CREATE TABLE LocalPeople(ID INTEGER PRIMARY KEY "
                "AUTOINCREMENT, userid TEXT COLLATE SYSTEMNOCASE, name TEXT COLLATE SYSTEMNOCASE, "
                "country TEXT COLLATE SYSTEMNOCASE, address TEXT COLLATE SYSTEMNOCASE)",
                "index|IndexAuthGroupIdent|AuthGroup|CREATE INDEX IndexAuthGroupIdent ON "
                "AuthGroup(Ident)",
                "index|IndexAuthUserLogonName|AuthUser|CREATE INDEX IndexAuthUserLogonName ON "
                "AuthUser(LogonName)",
                "index|IndexAuthUserGroupRights|AuthUser|CREATE INDEX IndexAuthUserGroupRights ON "
                "AuthUser(GroupRights)",
                "index|IndexLocalPeopleuserid|LocalPeople|CREATE INDEX IndexLocalPeopleuserid ON "
                "LocalPeople(userid)",
            }));
  EXPECT_EQ(Rows("SELECT name, type, pk FROM pragma_table_info('AuthUser')"),
            (std::vector<std::string>{"ID|INTEGER|1", "LogonName|TEXT|0", "DisplayName|TEXT|0",
                                      "PasswordHashHexa|TEXT|0", "GroupRights|INTEGER|0",
                                      "Data|BLOB|0"}));
  EXPECT_EQ(Rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Rows("PRAGMA page_size"), std::vector<std::string>{"4096"});
}

TEST_F(ModelTest, DefaultRowsOnceAndSecondStartChangesNothing) {
  const std::string hash = "07303a9b88342edfe3f2f65252357e20c0e067c840b681048a823b0a3e36f52f";
  const std::vector<std::string> groups = {"1|Admin", "2|Supervisor", "3|User", "4|Guest"};
  const std::vector<std::string> users = {"1|Admin|Admin|" + hash + "|1",
                                          "2|Supervisor|Supervisor|" + hash + "|2",
                                          "3|User|User|" + hash + "|3"};
  const char* kUsers = "SELECT ID,LogonName,DisplayName,PasswordHashHexa,GroupRights FROM AuthUser";
  EXPECT_EQ(Rows("SELECT ID, Ident FROM AuthGroup ORDER BY ID"), groups);
  EXPECT_EQ(Rows(kUsers), users);

  auto before = Rows("SELECT sql FROM sqlite_master");
  {
    auto c = db->Acquire();
    c->Exec("DELETE FROM AuthUser WHERE ID=3");
  }
  db.reset();
  db = Database::Open((dir / "varnholtsample.db3").string());
  CreateMissingTables(*db, "other");
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master"), before);
  EXPECT_EQ(Rows("SELECT ID, Ident FROM AuthGroup ORDER BY ID"), groups);
  EXPECT_EQ(Rows(kUsers), std::vector<std::string>(users.begin(), users.begin() + 2))
      << "a deleted default row stays deleted";
}

TEST_F(ModelTest, MissingColumnIsAddedToAnExistingTable) {
  {
    auto c = db->Acquire();
    c->Exec("DROP TABLE LocalPeople; CREATE TABLE LocalPeople(ID INTEGER PRIMARY KEY "
            "AUTOINCREMENT, userid TEXT COLLATE SYSTEMNOCASE); INSERT INTO LocalPeople(userid) "
            "VALUES('kept')");
  }
  CreateMissingTables(*db, "qwertyz");
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('LocalPeople')"),
            (std::vector<std::string>{"ID", "userid", "name", "country", "address"}));
  EXPECT_EQ(Rows("SELECT ID, userid, name IS NULL FROM LocalPeople"),
            std::vector<std::string>{"1|kept|1"});
  // The userid lookup of every save is added to an existing file too, and the
  // save's own query (case-blind, by the column's collation) uses it.
  auto plan = Rows("EXPLAIN QUERY PLAN SELECT ID FROM LocalPeople WHERE userid = 'KEPT' "
                   "ORDER BY ID LIMIT 1");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("INDEX IndexLocalPeopleuserid (userid=?)"), std::string::npos) << plan[0];
}

TEST_F(ModelTest, LookupsIgnoreCaseAndUniqueClashAddsNothing) {
  auto c = db->Acquire();
  auto admin = LoadFirst<AuthUser>(*c, "LogonName = ?", {std::string_view("aDMIN")});
  EXPECT_EQ(admin.ID, 1);
  EXPECT_EQ(admin.LogonName, "Admin") << "a row keeps the spelling it was stored with";
  EXPECT_EQ(LoadFirst<AuthUser>(*c, "LogonName = ?", {std::string_view("nobody")}).ID, 0);

  AuthUser clash;
  clash.LogonName = "admin";
  EXPECT_EQ(Add(*db, *c, clash), 0);
  EXPECT_EQ(AddOrUpdate(*db, *c, clash, true), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM AuthUser WHERE LogonName='ADMIN'"),
            std::vector<std::string>{"1"});
}

TEST_F(ModelTest, AddOrUpdateResults) {
  auto c = db->Acquire();
  LocalPeople p;
  p.userid = "u1";
  const TID first = AddOrUpdate(*db, *c, p, true);  // ID 0: force changes nothing
  EXPECT_EQ(first, 1);
  p.ID = first;
  p.name = "renamed";
  EXPECT_EQ(AddOrUpdate(*db, *c, p, false), first);  // update
  EXPECT_EQ(AddOrUpdate(*db, *c, p, true), first);   // forced add clashes on ID, then updates
  p.ID = 77;
  EXPECT_EQ(AddOrUpdate(*db, *c, p, false), 0);  // no such row to update
  EXPECT_EQ(AddOrUpdate(*db, *c, p, true), 77);  // forced ID
  EXPECT_FALSE(Update(*db, *c, LocalPeople{}));
  EXPECT_EQ(Rows("SELECT ID, userid, name FROM LocalPeople"),
            (std::vector<std::string>{"1|u1|renamed", "77|u1|renamed"}));
}

TEST_F(ModelTest, TheSameStatementInsideItsOwnLoopIsASecondStatement) {
  // Reading the groups, and for each one reading them all again with the
  // same SQL text: the inner read must not reset the outer one.
  auto c = db->Acquire();
  size_t outer = 0, inner = 0;
  ForEach<AuthGroup>(*c, "ID>0", [&](const AuthGroup&) {
    if (++outer > 10) throw std::runtime_error("the outer read started over");
    ForEach<AuthGroup>(*c, "ID>0", [&](const AuthGroup&) { ++inner; });
  });
  EXPECT_EQ(outer, 4u);
  EXPECT_EQ(inner, 16u);
}

TEST(RecordJson, Forms) {
  IAm who;
  EXPECT_EQ(ToJson(who), R"({"ID":0,"userid":"","password":""})");
  who.userid = "abc";
  who.password = "nope";
  EXPECT_EQ(ToJson(who), R"({"ID":0,"userid":"abc","password":"nope"})");
  LocalPeople p{3, "q\"b\\s", "line\nbreak\t\x01", "ü", ""};
  EXPECT_EQ(ToJson(p),
            "{\"ID\":3,\"userid\":\"q\\\"b\\\\s\",\"name\":\"line\\nbreak\\t\\u0001\","
            "\"country\":\"ü\",\"address\":\"\"}");
  Privileges priv{2, "x", -5};
  EXPECT_EQ(ToJson(priv), R"({"ID":2,"userid":"x","priv":-5})");
}

TEST(PasswordForm, MatchesTheLogonScheme) {
  EXPECT_EQ(PasswordHashHexa("qwertyz"),
            "07303a9b88342edfe3f2f65252357e20c0e067c840b681048a823b0a3e36f52f");
  AuthUser u;
  u.SetPassword("a");
  const std::string first = u.PasswordHashHexa;
  u.SetPassword("a");
  EXPECT_EQ(u.PasswordHashHexa, first);
  u.SetPassword("b");
  EXPECT_NE(u.PasswordHashHexa, first);
}

TEST(DatabaseOpen, ReportsTheFileItCannotOpen) {
  try {
    Database::Open("/nonexistent-folder/x.db3");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/x.db3"), std::string::npos);
  }
}

}  // namespace
}  // namespace vh::model
