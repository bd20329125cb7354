// Logons read accounts from memory; every change to an account or its group
// must show in the very next logon.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <thread>

#include "accounts/bridge.h"
#include "model/database.h"
#include "test_server.h"

namespace vh::session {
namespace {

using testing::kTestPassword;
using testing::TestServer;

TEST(AccountCacheTest, EveryChangeShowsInTheNextLogon) {
  TestServer server;
  auto logon = [&](const char* user, const char* password) {
    auto c = server.NewClient();
    return c.Logon(user, password);
  };
  const std::string db_path = (server.home / "varnholtsample.db3").string();
  model::Database& db = *server.parts.database;
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* user;
    const char* password;
    int status;
    const char* in_answer;
  } steps[] = {
      {"a new password", [&] { accounts::SetLocalPassword(db, "User", "changed"); }, "User",
       "changed", 200, "\"logonname\":\"User\""},
      {"the old password after the change", [] {}, "User", kTestPassword, 403, "Invalid password"},
      {"a group's new time-out", [&] { server.parts.bridge->LimitAccess("User", "2,0,0,0,0", 77); },
       "User", "changed", 200, "\"timeout\":77"},
      {"an account deleted by another process",
       [&] {
         model::Connection outside(db_path);
         outside.Exec("DELETE FROM AuthUser WHERE LogonName='Supervisor'");
         std::this_thread::sleep_for(model::Database::kOutsideChangeDelay);
       },
       "Supervisor", kTestPassword, 403, "Unknown user"},
  };
  for (const auto& s : steps) {
    logon(s.user, s.password);  // whatever it gives, the account is now in memory
    s.change();
    auto a = logon(s.user, s.password);
    EXPECT_EQ(a.status, s.status) << s.what << ": " << a.body;
    EXPECT_NE(a.body.find(s.in_answer), std::string::npos) << s.what << ": " << a.body;
  }
}

TEST(AccountCacheTest, ALogonFromMemoryOpensOneSession) {
  TestServer server;
  for (int i = 0; i < 3; ++i) server.Guest();  // the first reads the account, the rest do not
  EXPECT_EQ(server.parts.rest->sessions().Count(), 3u);
}

}  // namespace
}  // namespace vh::session
