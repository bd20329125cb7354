#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "model/schema.h"
#include "test_util.h"

namespace vh::model {
namespace {

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::Open((dir / "varnholtsample.db3").string());
    CreateMissingTables(*db, "qwertyz");
  }
  void Insert(Connection& c, const std::string& userid) {
    LocalPeople p;
    p.userid = userid;
    Add(*db, c, p);
  }
  std::vector<std::string> Userids() {
    auto c = db->Acquire();
    std::vector<std::string> out;
    ForEach<LocalPeople>(*c, "ID>0", [&](const LocalPeople& p) { out.push_back(p.userid); });
    return out;
  }
  // Runs `later` on threads while a first write holds the batch open, so that
  // they all wait and are committed together as the next batch.
  void BehindOneSlowWrite(const std::vector<std::function<void()>>& later) {
    std::atomic<bool> leading{false};
    std::thread first([&] {
      WriteTransaction(*db, [&](Connection& c) {
        leading = true;
        Insert(c, "first");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    });
    while (!leading) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (const auto& fn : later) threads.emplace_back(fn);
    first.join();
    for (auto& t : threads) t.join();
  }
  testing::TempDir dir;
  std::unique_ptr<Database> db;
};

TEST_F(GroupCommitTest, WaitingWritesShareOneCommitAndEachGetsItsOwnResult) {
  constexpr int kWriters = 8;
  std::vector<TID> ids(kWriters);
  std::vector<std::function<void()>> later;
  for (int i = 0; i < kWriters; ++i)
    later.push_back([&, i] {
      ids[i] = WriteTransaction(*db, [&](Connection& c) {
        LocalPeople p;
        p.userid = "w" + std::to_string(i);
        return Add(*db, c, p);
      });
    });
  BehindOneSlowWrite(later);
  const auto stats = db->Stats();
  EXPECT_EQ(stats.writes, kWriters + 1u);
  EXPECT_EQ(stats.batches, 2u) << "the slow write's commit, then one for all that waited";
  EXPECT_EQ(stats.largest, size_t{kWriters});
  std::set<TID> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t{kWriters});
  EXPECT_EQ(Userids().size(), kWriters + 1u);
}

TEST_F(GroupCommitTest, AFailingWriteUndoesOnlyItself) {
  std::string failed;
  bool constraint = false;
  BehindOneSlowWrite({
      [&] { WriteTransaction(*db, [&](Connection& c) { Insert(c, "before"); }); },
      [&] {
        try {
          WriteTransaction(*db, [&](Connection& c) {
            Insert(c, "undone");
            throw std::runtime_error("refused");
          });
        } catch (const std::runtime_error& e) {
          failed = e.what();
        }
      },
      [&] {
        // A constraint error raised by SQLite itself, inside a nested write.
        try {
          WriteTransaction(*db, [&](Connection& c) {
            Insert(c, "undone too");
            WriteTransaction(*db, [&](Connection& inner) {
              inner.Exec("INSERT INTO AuthGroup(Ident) VALUES('Admin')");
            });
          });
        } catch (const ConstraintError&) {
          constraint = true;
        }
      },
      [&] { WriteTransaction(*db, [&](Connection& c) { Insert(c, "after"); }); },
  });
  EXPECT_EQ(failed, "refused");
  EXPECT_TRUE(constraint);
  auto rows = Userids();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"after", "before", "first"}));
}

// A write whose error ends SQLite's whole transaction (a trigger's
// RAISE(ROLLBACK); a full disk or an I/O error can do the same) fails alone,
// with its own error; the rest of its batch is answered as if it were alone.
TEST_F(GroupCommitTest, AWriteThatEndsTheTransactionFailsAlone) {
  db->Acquire()->Exec(
      "CREATE TRIGGER poison BEFORE INSERT ON LocalPeople WHEN NEW.userid LIKE 'poison%' "
      "BEGIN SELECT RAISE(ROLLBACK, 'poisoned row'); END");
  constexpr int kInnocent = 12;
  std::vector<std::function<void()>> writes;
  std::atomic<int> innocent_failed{0};
  std::vector<std::string> poison_errors(2);
  for (int i = 0; i < kInnocent; ++i) {
    writes.push_back([&, i] {
      try {
        WriteTransaction(*db, [&](Connection& c) { Insert(c, "ok" + std::to_string(i)); });
      } catch (const std::exception&) {
        ++innocent_failed;
      }
    });
    if (i == 3 || i == 8) {
      const size_t k = i == 3 ? 0 : 1;
      writes.push_back([&, k] {
        try {
          WriteTransaction(*db, [&](Connection& c) { Insert(c, "poison" + std::to_string(k)); });
        } catch (const std::exception& e) {
          poison_errors[k] = e.what();
        }
      });
    }
  }
  BehindOneSlowWrite(writes);
  EXPECT_EQ(innocent_failed.load(), 0);
  for (const auto& e : poison_errors) EXPECT_NE(e.find("poisoned row"), std::string::npos) << e;
  EXPECT_EQ(Userids().size(), 1u + kInnocent) << "first and every innocent write";
  EXPECT_GT(db->Stats().largest, 2u) << "the writes did share a batch";
}

// A batch holds writes up to about a MiB: small writes waiting behind large
// ones go in the next commit, not after a dozen more large ones.
TEST_F(GroupCommitTest, BatchesAreBoundedByBytes) {
  std::vector<std::function<void()>> writes;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    writes.push_back([&, i] {
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false;
      db->SubmitWrite([&, i](Connection& c) { Insert(c, "big" + std::to_string(i)); },
                      [&](std::exception_ptr) {
                        std::lock_guard lock(mu);
                        finished = true;
                        cv.notify_one();
                      },
                      600 * 1024);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished; });
      ++done;
    });
  }
  BehindOneSlowWrite(writes);
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(db->Stats().largest, 1u) << "600 KiB each: one a batch";
  EXPECT_EQ(Userids().size(), 9u);
}

TEST_F(GroupCommitTest, ManyThreadsLoseNoWrite) {
  constexpr int kThreads = 16, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        WriteTransaction(*db, [&](Connection& c) {
          Insert(c, std::to_string(t) + "-" + std::to_string(i));
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Userids().size(), size_t{kThreads * kEach});
  EXPECT_EQ(db->Stats().writes, uint64_t{kThreads * kEach});
}

TEST_F(GroupCommitTest, FileStateMovesForEveryCommit) {
  const auto s0 = db->State();
  EXPECT_EQ(db->State(), s0) << "nothing committed";
  WriteTransaction(*db, [&](Connection& c) { Insert(c, "a"); });
  const auto s1 = db->State();
  EXPECT_NE(s1, s0) << "a commit of this process shows at once";
  // Another process's connection, as far as SQLite can tell: a handle of its own.
  Connection outside((dir / "varnholtsample.db3").string());
  outside.Exec("INSERT INTO LocalPeople(userid) VALUES('outside')");
  std::this_thread::sleep_for(Database::kOutsideChangeDelay);
  EXPECT_NE(db->State(), s1) << "another's shows after the delay";
}

}  // namespace
}  // namespace vh::model
