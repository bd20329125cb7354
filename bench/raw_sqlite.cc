// The reference for durable writes: one thread on raw SQLite, with the
// server's pragmas (WAL, synchronous=FULL), making one transaction per save:
// the lookup of a user id and the insert of a new row, as SavePerson does.
//   varnholt_raw_sqlite FILE SECONDS
// Prints "<saves/s> <p50 ms> <p99 ms>". FILE is created when missing; the
// LocalPeople table is made as the server makes it.
//   varnholt_raw_sqlite --fill FILE ROWS
// Adds rows to the LocalPeople table of FILE (a server's own file, which may
// be in use) until it holds ROWS, in transactions of 50,000, and prints how
// many it holds.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Accepts the success codes of both kinds of call: OK from open, prepare and exec, ROW or DONE
// from step. Anything else ends the process, so callers need no error path.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// The statement text doubles as the label of the error message. The caller finalizes the result.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  Check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), sql);
  return s;
}

// Compares the common length without regard to ASCII case, then lets the shorter text sort first:
// "Ann" against "anna" ties on three characters and gives 3 - 4 = -1. The lengths are passed
// because SQLite does not promise a terminating NUL. The userid index is ordered by this
// collation, so its order must agree with that of whoever else writes the file.
int CompareNoCase(void*, int n1, const void* p1, int n2, const void* p2) {
  const int r = sqlite3_strnicmp(static_cast<const char*>(p1), static_cast<const char*>(p2),
                                 std::min(n1, n2));
  return r ? r : n1 - n2;
}

}  // namespace

// Continues from the present row count, so a second call with a larger ROWS adds only the
// difference, and one with a smaller ROWS adds nothing. The table must exist already, or the first
// Prepare ends the program.
int Fill(const char* file, long rows) {
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(file, &db), "open");
  // Collations belong to a connection, not to the file, so this comes before any statement that
  // uses the table's columns.
  sqlite3_create_collation_v2(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, CompareNoCase, nullptr);
  // Waits up to 10 s for a lock that another process holds on the file, instead of failing at
  // once.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM LocalPeople");
  sqlite3_step(count);
  long have = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_stmt* insert =
      Prepare(db, "INSERT INTO LocalPeople (userid,name,country,address) VALUES (?,?,?,?)");
  char id[32], name[48];
  while (have < rows) {
    // Takes the write lock at the start, so any wait for another writer happens here and not in
    // the middle of a batch.
    Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    // From an empty table, 120,000 rows make batches of 50,000, 50,000 and 20,000. The running
    // count is also the number in the id, so the first row is "fill0".
    for (int i = 0; i < 50000 && have < rows; ++i, ++have) {
      std::snprintf(id, sizeof id, "fill%ld", have);
      std::snprintf(name, sizeof name, "Person Number %ld", have);
      // TRANSIENT makes SQLite copy the text, as the buffer is rewritten for the next row; the
      // literals below stay valid and need no copy.
      sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, "Country", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, "1 Some Street, Some Town", -1, SQLITE_STATIC);
      Check(db, sqlite3_step(insert), "insert");
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::printf("%ld\n", have);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fill") return Fill(argv[2], std::atol(argv[3]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS\n       %s --fill FILE ROWS\n", argv[0], argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(argv[1], &db), "open");
  sqlite3_create_collation_v2(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, CompareNoCase, nullptr);
  // The page size is set before WAL, because a database in WAL mode cannot change it. With
  // synchronous=FULL each commit syncs the log, which is the cost measured here.
  Check(db,
        sqlite3_exec(db,
                     "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "PRAGMA cache_size=10000;"
                     "CREATE TABLE IF NOT EXISTS LocalPeople (ID INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " userid TEXT COLLATE SYSTEMNOCASE, name TEXT COLLATE SYSTEMNOCASE,"
                     " country TEXT COLLATE SYSTEMNOCASE, address TEXT COLLATE SYSTEMNOCASE);"
                     "CREATE INDEX IF NOT EXISTS IndexLocalPeopleuserid ON LocalPeople(userid);",
                     nullptr, nullptr, nullptr),
        "schema");
  // All four statements are prepared once, so the timed loop does not parse SQL.
  sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  sqlite3_stmt* find = Prepare(
      db, "SELECT ID,userid,name,country,address FROM LocalPeople WHERE userid = ? ORDER BY ID LIMIT 1");
  sqlite3_stmt* insert =
      Prepare(db, "INSERT INTO LocalPeople (userid,name,country,address) VALUES (?,?,?,?)");

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::vector<double> ms;
  char id[64];
  for (long n = 0; Clock::now() < end; ++n) {
    const auto t0 = Clock::now();
    // The counter and the clock reading make the id new even when the file holds rows of an
    // earlier run, so the lookup finds nothing and the save is a true insert.
    std::snprintf(id, sizeof id, "raw%ld-%lld", n, static_cast<long long>(t0.time_since_epoch().count()));
    Check(db, sqlite3_step(begin), "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(find, 1, id, -1, SQLITE_TRANSIENT);
    while (sqlite3_step(find) == SQLITE_ROW) {
    }
    sqlite3_reset(find);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "Name of a person", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "Country", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "1 Some Street, Some Town", -1, SQLITE_STATIC);
    Check(db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
    Check(db, sqlite3_step(commit), "commit");
    sqlite3_reset(commit);
    // Taken after the commit, so a sample covers the lock, the lookup, the insert and the sync.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double secs = std::atof(argv[2]);
  std::sort(ms.begin(), ms.end());
  // Needs the sorted samples. The index is rounded down: with 200 samples, 0.5 picks index 99 and
  // 0.99 picks index 197. Without samples it gives 0.
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  std::printf("%.0f %.3f %.3f\n", ms.size() / secs, at(0.5), at(0.99));
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (auto* s : {begin, commit, find, insert}) sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}
