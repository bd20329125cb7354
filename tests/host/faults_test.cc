// Faults from outside: the process killed mid-write, a full disk, database
// files that cannot be written, and the peers going away and coming back. Calls fail cleanly within
// their time-outs, nothing answered is lost, and the file stays sound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <boost/asio.hpp>
#include <mutex>
#include <set>
#include <sodium.h>
#include <thread>

#include "host/process.h"
#include "test_server.h"

namespace vh::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Process;
using testing::TestServer;

// What a fresh connection sees of the file: "ok" and the userids of LocalPeople.
struct FileCheck {
  // The rows of the check run together: "ok" for a sound file, the messages for a damaged one, and
  // empty if the check could not be run.
  std::string integrity;
  std::set<std::string> userids;
};

// Works on a connection of its own, so it sees what is in the file and not what a server holds in
// memory. If a statement cannot be prepared, st is null and its loop does not run; the integrity
// text then stays empty and fails the callers' comparison with "ok".
FileCheck CheckFile(const std::filesystem::path& file) {
  FileCheck out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);  // WAL: readers need the -shm
  // The stored indexes name this collation; the check needs it to read them.
  sqlite3_create_collation(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr,
                           [](void*, int n1, const void* p1, int n2, const void* p2) {
                             // Compares the common length without regard to case and, if that is
                             // equal, lets the shorter text come first: "Ann" and "anna" agree
                             // over 3 characters, then 3 - 4 gives -1. The order has to match the
                             // one the indexes were built with, or the check would report sound
                             // indexes as out of order.
                             return sqlite3_strnicmp(static_cast<const char*>(p1),
                                                     static_cast<const char*>(p2), std::min(n1, n2))
                                        ?: n1 - n2;
                           });
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT userid FROM LocalPeople", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.userids.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  // Both statements are finalized by now; sqlite3_close refuses a connection that still has open
  // ones.
  sqlite3_close(db);
  return out;
}

// The userid goes into the JSON as it is, so it must not contain a quote or a backslash. The tests
// use letters, digits and hyphens.
std::string SaveBody(const std::string& userid) {
  return "[\"" + userid + "\",\"Name\",\"Country\",\"Address\"]";
}

TEST(Faults, KilledDuringSavesLosesNoAnsweredRow) {
  testing::TempDir home;
  testing::WriteFile(home / "varnholtsample.ini", testing::BaseIni("", 0));
  const std::map<std::string, std::string> env{{"VARNHOLTSAMPLE_HOME", home.path().string()},
                                               {"NOTIFY_SOCKET", ""}};
  std::set<std::string> answered;
  std::mutex mu;
  {
    Process server({"-c"}, env);
    ASSERT_TRUE(server.WaitFor("Press [Enter] to close the server.")) << server.output();
    const uint16_t port = server.ApiPort();
    ASSERT_NE(port, 0) << server.output();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      // Each writer has its own connection and its own range of ids, such as k3-17 for the
      // eighteenth save of writer 3, so no two saves collide.
      writers.emplace_back([&, t] {
        try {
          client::Client c("127.0.0.1", port);
          if (c.Logon("REVeduro", testing::kTestPassword).status != 200) return;
          for (int n = 0; !stop; ++n) {
            const std::string id = "k" + std::to_string(t) + "-" + std::to_string(n);
            // An id is noted only after its 200 has arrived. A save that was stored but not yet
            // answered when the process died is thus in the file and not in the set, which the
            // test allows.
            if (c.Call("POST", "root/Calculator.SavePerson", SaveBody(id)).status == 200) {
              std::lock_guard lock(mu);
              answered.insert(id);
            }
          }
        } catch (const std::exception&) {
          // the server died under this request: it was not answered
        }
      });
    }
    // Killed once saves are flowing, however busy the machine is.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    auto flowing = [&] {
      std::lock_guard lock(mu);
      return answered.size() > 20;
    };
    while (!flowing() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    // SIGKILL cannot be caught, so the server gets no chance to flush or close anything.
    server.Signal(SIGKILL);
    // Process reports a death by signal the way a shell does: 128 + 9 = 137.
    EXPECT_EQ(server.Wait(), 128 + SIGKILL);
    stop = true;
    // The writers use the set, the mutex and the flag by reference, so they must have ended before
    // those are read without the lock or go out of scope.
    for (auto& w : writers) w.join();
  }
  // Also fails when the wait above gave up after its 120 seconds.
  ASSERT_GT(answered.size(), 20u) << "the stream was running when the process died";
  // A restart recovers the file (the write-ahead log is replayed) and serves.
  Process again({"-c"}, env);
  ASSERT_TRUE(again.WaitFor("Press [Enter] to close the server.")) << again.output();
  again.Write("\n");
  EXPECT_EQ(again.Wait(), 0);
  const FileCheck file = CheckFile(home / "varnholtsample.db3");
  EXPECT_EQ(file.integrity, "ok");
  size_t lost = 0;
  // Counts in one direction: an answered id that is missing from the file adds 1, while a row
  // nobody was told about is no loss.
  for (const auto& id : answered) lost += !file.userids.count(id);
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered saves";
}

// Runs a shell command; true when it succeeds.
bool Shell(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

// The home folder on a small ext4 file system of its own (a loop device),
// which the test can fill, or whose files it can make immutable.
class DiskFaults : public ::testing::Test {
 protected:
  // The order matters: the image is made, attached to a loop device and mounted before the ini is
  // written, because a mount hides whatever the folder held before. A failed ASSERT leaves SetUp
  // early, but TearDown still runs, so loop and mounted record how far it got.
  void SetUp() override {
    const std::string home = server.home.path().string();
    image = image_dir.path() / "disk.ext4";
    ASSERT_TRUE(Shell("truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() + "'"));
    FILE* p = ::popen(("losetup -f --show '" + image.string() + "'").c_str(), "r");
    char dev[64] = {};
    // losetup prints the device it chose followed by a line end, which is cut off here.
    if (p && std::fgets(dev, sizeof dev, p)) loop = std::string(dev, std::strcspn(dev, "\n"));
    if (p) ::pclose(p);
    ASSERT_FALSE(loop.empty()) << "losetup needs root";
    ASSERT_TRUE(Shell("mount '" + loop + "' '" + home + "'"));
    mounted = true;
    testing::WriteFile(server.home / "varnholtsample.ini", testing::BaseIni());
    server.Start();
    ASSERT_TRUE(server.result.ok) << server.result.message;
    guest.emplace(server.Guest());
  }
  void TearDown() override {
    // Undoes SetUp backwards. The server has to let go of its files before umount can succeed, and
    // the loop device is released after the file system on it. The immutable flag is cleared in
    // case a test ended while it was set.
    guest.reset();
    host::StopServer(server.parts);
    Immutable(false);
    if (mounted) Shell("umount '" + server.home.path().string() + "'");
    if (!loop.empty()) Shell("losetup -d '" + loop + "'");
  }
  // Makes the database and its write-ahead log immutable (or not again):
  // writes through the server's open files then fail with EPERM.
  bool Immutable(bool on) {
    // One command names both files, so the result is false if either could not be changed.
    const std::string db = (server.home / "varnholtsample.db3").string();
    return Shell(std::string("chattr ") + (on ? "+i" : "-i") + " '" + db + "' '" + db + "-wal'");
  }
  int Save(const std::string& id) {
    return guest->Call("POST", "root/Calculator.SavePerson", SaveBody(id)).status;
  }
  int List() { return guest->Call("GET", "root/Calculator.ListPeople").status; }
  size_t Listed() {
    // Counts rows by the word "userid" in the answer, so a saved id must not contain that word
    // itself.
    const std::string body = guest->Call("GET", "root/Calculator.ListPeople").body;
    size_t n = 0;
    for (size_t at = body.find("userid"); at != std::string::npos; at = body.find("userid", at + 1)) ++n;
    return n;
  }

  testing::TempDir image_dir;
  std::filesystem::path image;
  std::string loop;
  // Deferred, because the home folder has to be mounted over before the server opens its files
  // there.
  TestServer server{TestServer::Deferred{}};
  // Optional, as a client can be made only once the server has started.
  std::optional<client::Client> guest;
  bool mounted = false;
};

TEST_F(DiskFaults, ReadOnlyFilesRefuseWritesAndReadsGoOn) {
  ASSERT_EQ(Save("before"), 200);
  ASSERT_TRUE(Immutable(true));
  auto refused = guest->Call("POST", "root/Calculator.SavePerson", SaveBody("during"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("EDatabaseError"), std::string::npos) << refused.body;
  EXPECT_EQ(List(), 200);
  // The refused row must not show up in the list either: "before" alone makes 1, and "after"
  // further down makes 2.
  EXPECT_EQ(Listed(), 1u);
  ASSERT_TRUE(Immutable(false));
  EXPECT_EQ(Save("after"), 200) << "writes work again once the files do";
  EXPECT_EQ(Listed(), 2u);
  // Stopped first, so the file is judged as it is left behind.
  host::StopServer(server.parts);
  const FileCheck file = CheckFile(server.home / "varnholtsample.db3");
  EXPECT_EQ(file.integrity, "ok");
  EXPECT_EQ(file.userids, (std::set<std::string>{"before", "after"}));
}

TEST_F(DiskFaults, FullDiskRefusesWritesAndLosesNothing) {
  ASSERT_EQ(Save("before"), 200);
  // Fill the file system to its last byte.
  const auto filler = server.home / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    // Writes until the stream fails, which it does when the disk has no room for more.
    while (out.write(block.data(), block.size())) {
    }
  }
  // The last block may have been refused with less than 64 KiB still free, so a second, smaller
  // file goes for what is left.
  std::ofstream(server.home / "filler2", std::ios::binary) << std::string(4096, 'f');
  std::set<std::string> answered = {"before"};
  int refused = 0;
  // Some saves may still succeed, in space the database files already have, so both outcomes are
  // accepted and just the answered ids are noted. The 200 extra characters in each id use that
  // space up sooner.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "full" + std::to_string(i) + std::string(200, 'x');
    if (Save(id) == 200) answered.insert(id);
    else ++refused;
  }
  EXPECT_GT(refused, 0) << "a full disk refuses writes";
  EXPECT_EQ(List(), 200) << "reads go on";
  std::filesystem::remove(filler);
  EXPECT_EQ(Save("after"), 200);
  answered.insert("after");
  host::StopServer(server.parts);
  const FileCheck file = CheckFile(server.home / "varnholtsample.db3");
  EXPECT_EQ(file.integrity, "ok");
  EXPECT_EQ(file.userids, answered) << "every answered save, and nothing else";
}

// The peers of the whole test run go away here: these run alone (RUN_SERIAL).
class PeerFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever happened, the peers are back for the tests that follow.
    const auto& peers = testing::TestPeers();
    // Starts a peer only if its port is closed, so one that a test has already brought back is
    // left alone.
    if (!testing::PortOpen(peers.mariadb_port)) peers.Control("start-mariadb");
    if (!testing::PortOpen(peers.ldap_port)) peers.Control("start-slapd");
  }
};

TEST_F(PeerFaults, MariaDbStoppedAndStartedDuringSearches) {
  VH_NEED_MARIADB();
  const auto& peers = testing::TestPeers();
  TestServer server(testing::BaseIni("[directory]\nurl=" + peers.MysqlUrl() + "\n"));
  auto guest = server.Guest();
  const std::string search = "root/Calculator.SearchPeople?namestub=Brown&faculty=Arts";
  const auto good = guest.Call("GET", search);
  ASSERT_EQ(good.status, 200) << good.body;

  ASSERT_EQ(peers.Control("stop-mariadb"), 0);
  std::vector<std::thread> searchers;
  std::atomic<int> failed_cleanly{0}, slow{0};
  for (int i = 0; i < 4; ++i) {
    searchers.emplace_back([&] {
      auto c = server.Guest();
      // The clock starts after the guest has logged on, so only the search is measured.
      const auto start = Clock::now();
      auto a = c.Call("GET", search);
      if (a.status == 500 && a.body.find("EDirectoryError") != std::string::npos) ++failed_cleanly;
      else ADD_FAILURE() << a.status << " " << ::testing::PrintToString(a.body);
      if (Clock::now() - start > 15s) ++slow;
    });
  }
  for (auto& t : searchers) t.join();
  EXPECT_EQ(failed_cleanly.load(), 4);
  EXPECT_EQ(slow.load(), 0) << "within the directory's time-outs";
  // Asks for something that does not need the directory, which would hang if the failed searches
  // still occupied the workers.
  EXPECT_EQ(guest.Call("GET", "root/Calculator.help").status, 200) << "no worker is stuck";

  ASSERT_EQ(peers.Control("start-mariadb"), 0);
  // The same server and session as before the stop: recovery must not need a restart, and the
  // answer has to equal the first one.
  EXPECT_EQ(guest.Call("GET", search).body, good.body) << "searches work again";
}

TEST_F(PeerFaults, SlapdStoppedDuringSubmitPass) {
  VH_NEED_LDAP();
  const auto& peers = testing::TestPeers();
  TestServer server(testing::BaseIni("[ldap]\nuri=" + peers.LdapUri() +
                                     "\nbind=uid={user},ou=people,dc=example,dc=org\ntimeout=2\n"));
  auto guest = server.Guest();
  // Encrypts a text to the running server's public key, which is new to the test and so is taken
  // from the started parts. The result is hex and fits into the JSON without escaping.
  auto seal = [&](const std::string& text) {
    return testing::SealHex(text, server.parts.bridge->keys.server_pk_bytes.data());
  };
  const std::string body = "[\"" + seal("erin") + "\",\"" + seal("erin-pw") + "\",\"\"]";
  const std::string yes = "{\"result\":[true]}", no = "{\"result\":[false]}";
  // Shows first that the credentials pass, so a later false can be put down to the stopped peer.
  // The same body is used throughout.
  ASSERT_EQ(guest.Call("POST", "root/NetAuth.SubmitPass", body).body, yes);

  // Stopped while calls run: each answers false within the time-out.
  std::vector<std::thread> callers;
  std::atomic<int> answered{0}, slow{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto c = server.Guest();
      for (int n = 0; n < 5; ++n) {
        const auto start = Clock::now();
        const auto a = c.Call("POST", "root/NetAuth.SubmitPass", body);
        // Either answer counts, as the peer stops at some point among the calls: those before it
        // may pass and those after it may not. What must not come is an error or nothing; 4
        // callers with 5 calls make the 20 expected below.
        if (a.body == yes || a.body == no) ++answered;
        // The settings allow the peer 2 seconds, so 6 leaves room for a busy machine.
        if (Clock::now() - start > 6s) ++slow;
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(peers.Control("stop-slapd"), 0);
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 20);
  EXPECT_EQ(slow.load(), 0);
  // All callers have finished and the peer is down, so here only false is right.
  EXPECT_EQ(guest.Call("POST", "root/NetAuth.SubmitPass", body).body, no) << "no server, no pass";
  EXPECT_EQ(guest.Call("GET", "root/Calculator.help").status, 200) << "no worker is stuck";

  ASSERT_EQ(peers.Control("start-slapd"), 0);
  EXPECT_EQ(guest.Call("POST", "root/NetAuth.SubmitPass", body).body, yes) << "it passes again";
}

}  // namespace
}  // namespace vh::host
