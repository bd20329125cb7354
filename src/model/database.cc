#include "model/database.h"

#include <algorithm>
#include <cstring>

#include "util/await.h"
#include "util/metrics.h"

namespace vh::model {
namespace {

// How long a connection waits for another writer before it reports busy.
constexpr int kBusyTimeoutMs = 10000;

// A write refused for want of room. Its text reaches the client in the 500,
// so it names neither the statement nor the file: only what happened.
constexpr std::string_view kFullText =
    "the database is full: nothing was stored (the file is at its size limit, or the disk has no room)";

[[noreturn]] void Fail(sqlite3* db, int rc, std::string_view what) {
  if ((rc & 0xff) == SQLITE_FULL) throw DatabaseFull(std::string(kFullText));
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(msg);
  throw DatabaseError(msg);
}

// SYSTEMNOCASE: byte order with ASCII letters folded to lower case. Bytes
// above 0x7F compare as they are, which keeps UTF-8 text in code point order.
int CompareNoCase(void*, int n1, const void* p1, int n2, const void* p2) {
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  const int n = n1 < n2 ? n1 : n2;
  for (int i = 0; i < n; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return x < y ? -1 : 1;
  }
  return n1 - n2;
}

}  // namespace

Statement::~Statement() {
  if (!stmt_ || own_) return;  // an owned statement is finalized by own_
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (busy_) *busy_ = false;
}

Statement& Statement::BindValue(int index, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return Bind(index, *i);
  return Bind(index, std::get<std::string_view>(v));
}

Statement& Statement::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) Fail(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

Statement& Statement::Bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) Fail(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset first so the statement does not keep a read transaction open.
  std::string sql = sqlite3_sql(stmt_) ? sqlite3_sql(stmt_) : "";
  sqlite3_reset(stmt_);
  Fail(sqlite3_db_handle(stmt_), rc, sql);
}

std::string_view Statement::ColumnText(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
}

Connection::Connection(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) Fail(raw, rc, "cannot open database file \"" + path + "\"");
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_create_collation_v2(raw, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, CompareNoCase,
                                   nullptr);
  if (rc != SQLITE_OK) Fail(raw, rc, "register collation SYSTEMNOCASE");
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // page_size only takes effect on a new file; WAL is remembered by the file.
  Exec("PRAGMA page_size=4096;"
       "PRAGMA journal_mode=WAL;"
       "PRAGMA synchronous=FULL;");
  SetCachePages(kCachePages);
}

StmtPtr Connection::PrepareNew(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) Fail(db_.get(), rc, sql);
  return StmtPtr(s);
}

Statement Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), Cached{PrepareNew(sql)}).first;
  Cached& c = it->second;
  if (c.busy) return Statement(PrepareNew(sql));
  c.busy = true;
  return Statement(c.stmt.get(), &c.busy);
}

void Connection::Exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(sql + ": " + msg);
    if ((rc & 0xff) == SQLITE_FULL) throw DatabaseFull(std::string(kFullText));
    throw DatabaseError(sql + ": " + msg);
  }
}

std::unique_ptr<Database> Database::Open(const std::string& path) {
  auto db = std::make_unique<Database>(PrivateTag{}, path);
  // Open the first connection now so that a file that cannot be opened is
  // reported at start, not at the first request.
  db->idle_.Put(std::make_unique<Connection>(path));
  return db;
}

Database::Lease Database::Acquire() {
  if (auto c = idle_.Take()) return Lease(this, std::move(*c));
  return Lease(this, std::make_unique<Connection>(path_));
}

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int64_t Database::ReadDataVersion() {
  std::lock_guard lock(version_mu_);
  const int64_t started = SteadyNs();
  if (!watcher_) watcher_ = std::make_unique<Connection>(path_);
  Statement st = watcher_->Prepare("PRAGMA data_version");
  st.Step();
  const int64_t v = st.ColumnInt(0);
  data_version_.store(v, std::memory_order_relaxed);
  data_version_read_ns_.store(started, std::memory_order_release);
  return v;
}

Database::FileState Database::State() {
  FileState s;
  // Commits first: a value paired with a newer data_version is still one that
  // a later check tells apart.
  s.commits = commits_.load(std::memory_order_acquire);
  const int64_t read_at = data_version_read_ns_.load(std::memory_order_acquire);
  if (SteadyNs() - read_at >= std::chrono::nanoseconds(kOutsideChangeDelay).count())
    s.data_version = ReadDataVersion();
  else
    s.data_version = data_version_.load(std::memory_order_relaxed);
  return s;
}

namespace {
// The connection of the batch this thread is running, while it runs one.
thread_local Connection* tls_batch = nullptr;

// Runs `sql` and ignores its result: cleanup on a path that already failed.
void Quietly(Connection& c, const char* sql) { sqlite3_exec(c.raw(), sql, nullptr, nullptr, nullptr); }

// Runs `job` in a savepoint of the open transaction on `c`; a job that throws
// has its savepoint rolled back. Returns its exception, if any. Some errors (a
// full disk, I/O, a trigger's RAISE(ROLLBACK)) end the whole transaction; then
// there is no savepoint left, the caller sees !c.InTransaction(), and a job
// that swallowed that error is answered with one that says so.
std::exception_ptr RunInSavepoint(Connection& c, const std::function<void(Connection&)>& job) {
  c.Prepare("SAVEPOINT w").Step();
  try {
    job(c);
  } catch (...) {
    if (c.InTransaction()) {
      Quietly(c, "ROLLBACK TO w");
      Quietly(c, "RELEASE w");
    }
    return std::current_exception();
  }
  if (!c.InTransaction())
    return std::make_exception_ptr(
        DatabaseError("the write was rolled back: SQLite ended its transaction"));
  c.Prepare("RELEASE w").Step();
  return nullptr;
}
}  // namespace

void Database::RunWrite(const std::function<void(Connection&)>& job) {
  if (tls_batch) {  // a write made by a running write: part of it
    if (auto e = RunInSavepoint(*tls_batch, job)) std::rethrow_exception(e);
    return;
  }
  util::Await([&](util::Finish finish) {
    SubmitWrite([&job](Connection& c) { job(c); }, std::move(finish));
  });
}

void Database::SubmitWrite(WriteJob job, WriteDone done, size_t bytes) {
  std::lock_guard lock(write_mu_);
  // While FinishWrites runs, it runs this write too: one writer at a time.
  if (!writer_thread_.joinable() && !stopping_) writer_thread_ = std::thread([this] { WriterLoop(); });
  queued_.push_back({std::move(job), std::move(done), nullptr, bytes});
  if (queued_.size() == 1) write_cv_.notify_one();
}

void Database::WriterLoop() {
  std::vector<QueuedWrite> batch;
  std::unique_lock lock(write_mu_);
  for (;;) {
    write_cv_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and nothing left to write
    // Every write waiting now, up to the caps.
    batch.clear();
    size_t bytes = 0;
    while (!queued_.empty() && batch.size() < kMaxBatch &&
           (batch.empty() || bytes + queued_.front().bytes <= kMaxBatchBytes)) {
      bytes += queued_.front().bytes;
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    RunBatch(batch);
    auto& m = util::metrics::Get();
    m.write_latency.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    m.write_batch.Observe(static_cast<double>(batch.size()));
    {
      // Counted before any caller hears of it.
      std::lock_guard counting(write_mu_);
      stats_.batches++;
      stats_.writes += batch.size();
      stats_.largest = std::max(stats_.largest, batch.size());
    }
    for (QueuedWrite& w : batch) w.done(w.error);
    batch.clear();  // the callers' callbacks go now, not with the next batch
    lock.lock();
  }
}

void Database::RunBatch(std::vector<QueuedWrite>& batch) {
  // A write whose error ends SQLite's transaction takes the writes before it
  // down with it. It fails alone: it keeps its own error, and the batch runs
  // again without it in a new transaction. Each round settles at least one
  // write, so a batch runs at most batch.size() + 1 times.
  std::vector<char> settled(batch.size(), 0);
  for (;;) {
    bool again = false;
    try {
      if (!writer_) {
        writer_ = std::make_unique<Connection>(path_);
        max_size_applied_ = 0;
      }
      Connection& c = *writer_;
      if (const uint64_t max = max_size_.load(std::memory_order_relaxed);
          max && max != max_size_applied_) {
        // SQLite keeps a ceiling below the file's size at that size.
        Statement page = c.Prepare("PRAGMA page_size");
        page.Step();
        const uint64_t page_size = static_cast<uint64_t>(std::max<int64_t>(512, page.ColumnInt(0)));
        c.Exec("PRAGMA max_page_count=" + std::to_string(std::max<uint64_t>(1, max / page_size)));
        max_size_applied_ = max;
      }
      c.Prepare("BEGIN IMMEDIATE").Step();
      tls_batch = &c;
      for (size_t i = 0; i < batch.size() && !again; ++i) {
        if (settled[i]) continue;
        QueuedWrite& w = batch[i];
        w.error = RunInSavepoint(c, w.job);
        if (w.error) settled[i] = 1;
        again = !c.InTransaction();
      }
      tls_batch = nullptr;
      if (again) continue;
      c.Prepare("COMMIT").Step();
    } catch (...) {
      // The transaction itself failed (BEGIN, COMMIT, a lost connection):
      // nothing of it is stored, and every write not yet answered says so.
      tls_batch = nullptr;
      const std::exception_ptr whole = std::current_exception();
      if (writer_ && writer_->InTransaction()) Quietly(*writer_, "ROLLBACK");
      for (size_t i = 0; i < batch.size(); ++i)
        if (!settled[i]) batch[i].error = whole;
      NoteRoom(batch);
      return;
    }
    break;
  }
  NoteRoom(batch);
  // Committed. The data_version that includes this commit, then the count: a
  // state read after this batch's answers differs from any read before it.
  // The count alone already tells the states apart, so a failed read of the
  // version leaves the committed writes answered as they are.
  try {
    ReadDataVersion();
  } catch (const std::exception&) {
    data_version_read_ns_.store(INT64_MIN / 2, std::memory_order_release);
  }
  commits_.fetch_add(1, std::memory_order_release);
}

void Database::NoteRoom(const std::vector<QueuedWrite>& batch) {
  bool full = false;
  for (const QueuedWrite& w : batch) {
    if (!w.error) continue;
    try {
      std::rethrow_exception(w.error);
    } catch (const DatabaseFull&) {
      full = true;
    } catch (...) {
    }
  }
  if (full) util::metrics::Add(util::metrics::Get().writes_refused_full);
  full_.store(full, std::memory_order_relaxed);
}

void Database::FinishWrites() {
  std::unique_lock lock(write_mu_);
  stopping_ = true;
  // A writer ends once nothing is queued; a write submitted meanwhile waits
  // for the next one, started here.
  for (;;) {
    if (!writer_thread_.joinable() && !queued_.empty())
      writer_thread_ = std::thread([this] { WriterLoop(); });
    std::thread writer = std::move(writer_thread_);
    if (!writer.joinable()) break;
    lock.unlock();
    write_cv_.notify_one();
    writer.join();
    lock.lock();
  }
  stopping_ = false;
}

bool Database::FinishingWrites() const {
  std::lock_guard lock(write_mu_);
  return stopping_;
}

Database::~Database() { FinishWrites(); }

Database::WriteStats Database::Stats() const {
  std::lock_guard lock(write_mu_);
  return stats_;
}

size_t Database::Queued() const {
  std::lock_guard lock(write_mu_);
  return queued_.size();
}

Database::Lease::~Lease() {
  if (!conn_) return;
  if (conn_->InTransaction()) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  db_->idle_.Put(std::move(conn_));
}

}  // namespace vh::model
