// Backup and restore from the command line: the crash an operator restores
// after, a restore refused while a server runs, and backups that are not.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "host/process.h"
#include "host/settings.h"
#include "model/database.h"
#include "test_server.h"

namespace vh::host {
namespace {

using testing::Process;

// Each test gets its own temporary home, and the server and the command-line runs both work in it.
// StartServer must come before People or any client, since it sets the two ports they connect to.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both listeners on free ports, which the console names.
    testing::WriteFile(home / kSettingsFileName, testing::BaseIni("admin_port=0\n", 0));
  }
  // The same home goes to every child, so a restore acts on the database the server used. The
  // empty NOTIFY_SOCKET takes that variable out of the child's environment.
  std::map<std::string, std::string> Env() {
    return {{"VARNHOLTSAMPLE_HOME", home.path().string()}, {"NOTIFY_SOCKET", ""}};
  }
  // Both ports are parsed from the output read up to the ready line. A missing admin line gives
  // port 0 and a failed expectation, but the test goes on. The caller owns the process, and
  // dropping it kills a server that still runs.
  std::unique_ptr<Process> StartServer() {
    auto p = std::make_unique<Process>(std::vector<std::string>{"-c"}, Env());
    EXPECT_TRUE(p->WaitFor("Press [Enter] to close the server.")) << p->output();
    port = p->ApiPort();
    const std::string key = "Admin listener on 127.0.0.1:";
    const size_t at = p->output().find(key);
    admin_port = at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(p->output().substr(at + key.size())));
    EXPECT_NE(admin_port, 0) << p->output();
    return p;
  }
  // Saves the half-open range from..to, so (2, 152) adds 150 people, p2 to p151. A failed ASSERT
  // here returns from this helper only, not from the test that called it.
  void Save(client::Client& c, int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_EQ(c.Call("POST", "root/Calculator.SavePerson",
                       "[\"p" + std::to_string(i) + "\",\"n\",\"c\",\"a\"]")
                    .status,
                200);
  }
  // The first result is a string that itself holds JSON, hence the second parse before the rows
  // can be counted.
  size_t People() {
    auto c = client::Client("127.0.0.1", port);
    EXPECT_EQ(c.Logon("REVeduro", testing::kTestPassword).status, 200);
    auto body = boost::json::parse(c.Call("GET", "root/Calculator.ListPeople").body);
    auto rows = boost::json::parse(body.at("result").at(0).as_string()).at("rows").as_array();
    return rows.size();
  }
  testing::TempDir home;
  // Set anew by each StartServer: the configured ports are 0, so a restarted server may listen
  // elsewhere and older clients can't be reused.
  uint16_t admin_port = 0, port = 0;
};

// A backup holding 2 people, 150 more saved, the server killed: after the
// restore the server shows the backup's 2 rows, not the 152 its leftover
// log would replay; the replaced database keeps all 152 beside it.
TEST_F(RestoreTest, AfterACrashTheBackupIsWhatComesBack) {
  std::string backup;
  {
    auto server = StartServer();
    auto c = client::Client("127.0.0.1", port);
    ASSERT_EQ(c.Logon("REVeduro", testing::kTestPassword).status, 200);
    Save(c, 0, 2);
    auto made = client::Client("127.0.0.1", admin_port).Request("POST", "/backup");
    ASSERT_EQ(made.status, 200) << made.body;
    backup = boost::json::parse(made.body).at("path").as_string().c_str();
    Save(c, 2, 152);
    // SIGKILL leaves the server no chance to close its database, so the write-ahead log stays
    // behind. Wait then reaps the child, so it is gone before the restore starts.
    server->Signal(SIGKILL);
    EXPECT_EQ(server->Wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(std::filesystem::exists(home / (std::string(kDatabaseFileName) + "-wal")))
      << "the crash left its log, which a plain copy would have replayed";

  Process check({"--check-backup", backup}, Env());
  EXPECT_EQ(check.Wait(), 0);
  EXPECT_NE(check.output().find(backup + ": ok, "), std::string::npos) << check.output();
  EXPECT_NE(check.output().find(", 2 people"), std::string::npos) << check.output();

  Process restore({"--restore", backup}, Env());
  EXPECT_EQ(restore.Wait(), 0) << restore.output();
  EXPECT_NE(restore.output().find("Restored " + backup), std::string::npos) << restore.output();
  const std::string out = restore.output();
  const size_t at = out.find("The replaced database is kept as ");
  ASSERT_NE(at, std::string::npos) << out;
  // 33 is the length of the phrase searched for above, so this takes the path from just after it
  // to the end of that line.
  const std::string replaced = out.substr(at + 33, out.find('\n', at) - at - 33);

  {
    auto server = StartServer();
    EXPECT_EQ(People(), 2u);
    server->Write("\n");
    EXPECT_EQ(server->Wait(), 0);
  }
  model::Connection old(replaced);
  auto count = old.Prepare("SELECT count(*) FROM LocalPeople");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.ColumnInt(0), 152) << "the replaced database lost nothing";
}

TEST_F(RestoreTest, RefusedWhileAServerRunsAndForWhatIsNotABackup) {
  testing::WriteFile(home / "not-a-backup.db3", std::string(4096, 'x'));
  testing::WriteFile(home / "empty.db3", "");
  // The empty file gets a different message from the one full of x: SQLite opens a zero-length
  // file as a database without tables, so it fails at the table check, not at reading.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--check-backup", (home / "not-a-backup.db3").string()}, "cannot be read as a database"},
      {{"--restore", (home / "not-a-backup.db3").string()}, "cannot be read as a database"},
      {{"--check-backup", (home / "empty.db3").string()}, "is not a varnholtsample database: it has no table"},
      {{"--restore", (home / "none.db3").string()}, "none.db3: no such file"},
      {{"--restore"}, "--restore takes one file"},
  };
  for (const auto& k : cases) {
    Process p(k.args, Env());
    // A timeout (-1) would pass this check too; the expected message is what proves the refusal.
    EXPECT_NE(p.Wait(), 0);
    EXPECT_NE(p.output().find(k.output), std::string::npos) << p.output();
  }
  // Checked before any server has run in this home, so a database file here could only come from a
  // refused command.
  EXPECT_FALSE(std::filesystem::exists(home / kDatabaseFileName)) << "nothing put in place";

  auto server = StartServer();
  auto made = client::Client("127.0.0.1", admin_port).Request("POST", "/backup");
  ASSERT_EQ(made.status, 200);
  // This backup comes from the server itself, so the refusal is due to the running server and not
  // to the file.
  Process restore({"--restore", std::string(boost::json::parse(made.body).at("path").as_string())}, Env());
  EXPECT_EQ(restore.Wait(), 1);
  EXPECT_NE(restore.output().find("a varnholtsample server is running in"), std::string::npos) << restore.output();
  EXPECT_EQ(People(), 0u) << "the running server's database is untouched";
}

}  // namespace
}  // namespace vh::host
