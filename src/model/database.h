// The server's own SQLite file: connections, prepared statements, transactions.
//
// Contract:
//  - Database is safe to share across threads. Each thread borrows a
//    Connection through Acquire() and returns it when the Lease ends; a
//    Connection is used by one thread at a time and is not thread-safe itself.
//  - The file runs in WAL mode with synchronous=FULL: a write that returned is
//    on disk, and readers never wait for a writer.
//  - Writes made while serving go through one writer thread: group commit.
//    It takes every write waiting at that moment, runs each in its own
//    savepoint inside one transaction, commits once (one sync for the batch),
//    then tells each caller its own result. A write that throws rolls back
//    only its savepoint. Callers wait (WriteTransaction, RunWrite) or are
//    called back (SubmitWrite).
//  - Every connection registers the collation SYSTEMNOCASE that the stored
//    schema names.
//  - Failures raise DatabaseError; a broken UNIQUE or other constraint raises
//    ConstraintError (a DatabaseError) so callers can turn it into a result;
//    a write past the file's ceiling or the disk's room raises DatabaseFull.
//  - The file's ceiling (SetMaxSize) holds for the writes made while serving:
//    past it they are refused, and reads go on. A file already larger keeps
//    its size and can still be updated in place.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/idle_list.h"

namespace vh::model {

using TID = int64_t;

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConstraintError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A write that needed more room than the file may take (Database::SetMaxSize)
// or than the disk has.
class DatabaseFull : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct DbDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbDeleter>;

// A value bound to one `?` of a statement. Never pasted into SQL text.
using Value = std::variant<int64_t, std::string_view>;

// A prepared statement borrowed from its connection's cache. When it goes out
// of scope it is reset, its bindings cleared, and it is free for the next
// borrower. A statement whose cached copy is still borrowed (the same SQL text
// run again inside a loop over it) is prepared afresh and finalized at the end.
class Statement {
 public:
  // Borrows `s`; `busy` is the cache's in-use flag, cleared at the end.
  Statement(sqlite3_stmt* s, bool* busy) : stmt_(s), busy_(busy) {}
  // Owns a statement prepared for this borrower alone.
  explicit Statement(StmtPtr own) : stmt_(own.get()), own_(std::move(own)) {}
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), busy_(std::exchange(o.busy_, nullptr)),
        own_(std::move(o.own_)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `v` to the 1-based parameter `index`. Text is bound as UTF-8.
  Statement& BindValue(int index, const Value& v);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t v);

  // Runs one step. True when a row is ready, false when the statement is done.
  bool Step();

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  int ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }
  const char* ColumnName(int i) const { return sqlite3_column_name(stmt_, i); }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  // The text of column `i`; valid until the next Step or the statement's end.
  std::string_view ColumnText(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool* busy_ = nullptr;
  StmtPtr own_;
};

// One open handle on the file with its cache of prepared statements.
class Connection {
 public:
  // Opens `path` read-write, creating it when missing. Throws DatabaseError.
  explicit Connection(const std::string& path);

  // A prepared statement for `sql`, from the cache when its cached copy is
  // free. Throws DatabaseError on bad SQL.
  Statement Prepare(std::string_view sql);
  // Runs one or more statements that return no rows. Throws DatabaseError.
  void Exec(const std::string& sql);

  // SQLite's page cache of this connection, in pages of 4 KiB: kCachePages
  // unless set otherwise. Lowering it frees what is over at once.
  static constexpr int kCachePages = 10000;
  void SetCachePages(int pages) { Exec("PRAGMA cache_size=" + std::to_string(pages)); }

  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
  int Changes() const { return sqlite3_changes(db_.get()); }
  bool InTransaction() const { return !sqlite3_get_autocommit(db_.get()); }
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Cached {
    StmtPtr stmt;
    bool busy = false;
  };
  StmtPtr PrepareNew(std::string_view sql);

  DbPtr db_;
  std::unordered_map<std::string, Cached> cache_;  // nodes are stable: Statement keeps &busy
};

class Database {
 public:
  // Opens or creates the file at `path`. Throws DatabaseError naming the file.
  static std::unique_ptr<Database> Open(const std::string& path);

  struct PrivateTag {};
  Database(PrivateTag, std::string path) : path_(std::move(path)) {}

  // A connection borrowed for the lifetime of the lease.
  class Lease {
   public:
    Lease(Database* db, std::unique_ptr<Connection> c) : db_(db), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Database* db_;
    std::unique_ptr<Connection> conn_;
  };

  // Borrows an idle connection or opens a new one. Thread-safe.
  Lease Acquire();

  // The most bytes the file may hold (rounded down to whole pages), for the
  // group commit's writes from the next batch on; 0: no ceiling beyond
  // SQLite's own. Thread-safe.
  void SetMaxSize(uint64_t bytes) { max_size_.store(bytes, std::memory_order_relaxed); }
  // True while the newest batch had a write refused for want of room.
  bool Full() const { return full_.load(std::memory_order_relaxed); }

  // Counts successful writes; the HTTP layer reports it as Server-InternalState.
  uint64_t ChangeCount() const { return changes_.load(std::memory_order_relaxed); }
  void NoteChange() { changes_.fetch_add(1, std::memory_order_relaxed); }

  // Names the state of the file, for answers made from it and kept. It
  // differs from every earlier value as soon as a write of this process has
  // committed, and within kOutsideChangeDelay of a commit by another process
  // (SQLite's data_version, read from a connection that never writes, at most
  // that often: reading it takes file locks). Thread-safe. Throws DatabaseError.
  struct FileState {
    uint64_t commits = 0;
    int64_t data_version = 0;
    bool operator==(const FileState&) const = default;
  };
  FileState State();
  static constexpr std::chrono::microseconds kOutsideChangeDelay{1000};

  // Runs `job` in the next group commit and returns once its batch is
  // committed and synced; rethrows what the job threw, or the commit's
  // DatabaseError. Called from inside a job, runs it at once in a savepoint
  // of the running batch. Thread-safe; blocks. See WriteTransaction.
  void RunWrite(const std::function<void(Connection&)>& job);

  // Queues `job` for the next group commit and returns at once. `done` runs
  // on the writer thread once the batch is committed and synced, with null,
  // or what the job threw, or the commit's DatabaseError; it must not block.
  // Thread-safe; never throws for the job's sake.
  // `bytes` is about what the write stores: a batch takes writes up to
  // kMaxBatchBytes together, so a small write never waits behind more than
  // about one large one.
  using WriteJob = std::function<void(Connection&)>;
  using WriteDone = std::function<void(std::exception_ptr)>;
  void SubmitWrite(WriteJob job, WriteDone done, size_t bytes = 0);

  // Runs the writes still queued and ends the writer; returns when it has
  // ended. Their jobs may call into the services that queued them, so a
  // stop calls this before it frees those. A later write starts the writer
  // again.
  void FinishWrites();
  // Whether FinishWrites is waiting for the writer.
  bool FinishingWrites() const;
  ~Database();  // FinishWrites()

  struct WriteStats {
    uint64_t batches = 0;  // commits made
    uint64_t writes = 0;   // jobs run in them
    size_t largest = 0;    // most jobs in one commit
  };
  WriteStats Stats() const;
  // Writes queued and not yet taken into a batch.
  size_t Queued() const;

  const std::string& path() const { return path_; }

  // The most writes in one commit: bounds the time a batch holds the lock.
  static constexpr size_t kMaxBatch = 256;
  // The most bytes (as SubmitWrite was told) in one commit, unless its first
  // write alone is more.
  static constexpr size_t kMaxBatchBytes = 1 << 20;

 private:
  struct QueuedWrite {
    WriteJob job;
    WriteDone done;
    std::exception_ptr error;
    size_t bytes = 0;
  };
  void WriterLoop();
  void RunBatch(std::vector<QueuedWrite>& batch);
  void NoteRoom(const std::vector<QueuedWrite>& batch);  // sets full_ from its errors

  std::string path_;
  util::IdleList<std::unique_ptr<Connection>> idle_;
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> max_size_{0};
  uint64_t max_size_applied_ = 0;  // the writer thread's alone
  std::atomic<bool> full_{false};

  int64_t ReadDataVersion();  // fresh, and remembered for State

  std::mutex version_mu_;
  std::unique_ptr<Connection> watcher_;  // guarded by version_mu_
  std::atomic<int64_t> data_version_{0};
  std::atomic<int64_t> data_version_read_ns_{INT64_MIN / 2};  // steady clock
  std::atomic<uint64_t> commits_{0};

  mutable std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::deque<QueuedWrite> queued_;      // guarded by write_mu_
  bool stopping_ = false;               // guarded by write_mu_
  WriteStats stats_;                    // guarded by write_mu_
  std::unique_ptr<Connection> writer_;  // the writer thread's alone
  std::thread writer_thread_;           // started by the first write
};

// Runs `fn(Connection&)` as one write of a group commit on `db` and returns
// its result once the write is durable. `fn` must do its reads and writes on
// the connection it is given: a lookup followed by a write sees no other
// writer in between. Throws what fn threw (its changes undone) or
// DatabaseError when the commit failed. Never call it while holding a
// connection's open transaction.
template <class F>
auto WriteTransaction(Database& db, F&& fn) -> decltype(fn(std::declval<Connection&>())) {
  using R = decltype(fn(std::declval<Connection&>()));
  if constexpr (std::is_void_v<R>) {
    db.RunWrite([&](Connection& c) { fn(c); });
  } else {
    std::optional<R> result;
    db.RunWrite([&](Connection& c) { result.emplace(fn(c)); });
    return std::move(*result);
  }
}

}  // namespace vh::model
