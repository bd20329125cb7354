/*
 * Checks a backup database and swaps it in for the live one. Both paths start from an already open
 * descriptor, copy it to another file and run Check on that copy, so SQLite never opens the backup
 * itself. CheckBackup copies into a scratch folder that it deletes again. Restore holds the
 * exclusive HomeLock throughout, copies beside the live database, and moves the old files aside
 * only after Check has returned, so a bad backup leaves the live database untouched.
 */
#include "host/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>

#include "host/file_owner.h"
#include "host/settings.h"
#include "model/database.h"
#include "model/schema.h"

namespace vh::host {
namespace fs = std::filesystem;

namespace {

// UTC with fixed-width fields, so names sort by time: 5 March 2024, 07:09:11 gives
// 20240305-070911.
std::string Stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &tm);
  return out;
}

// Opens `file` and checks it; the connection is closed on return.
BackupSummary Check(const fs::path& file, const fs::path& named_as) {
  // Errors name the file the operator gave, not the temporary copy being read.
  const std::string name = named_as.string();
  try {
    model::Connection c(file.string());
    auto integrity = c.Prepare("PRAGMA integrity_check");
    std::string verdict;
    while (integrity.Step()) verdict += std::string(integrity.ColumnText(0)) + " ";
    // A sound database yields the single row "ok", and the loop adds a space after each row, hence
    // the comparison with "ok ". Otherwise the rows describe the problems and go into the message.
    if (verdict != "ok ") throw RestoreError(name + " is damaged: " + verdict);
    // Integrity alone is not enough: a zero-byte file opens as an empty database and passes, then
    // fails here at the first missing table.
    for (const auto& table : model::Model()) {
      auto found = c.Prepare("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name=?");
      found.Bind(1, table.name);
      if (!found.Step() || found.ColumnInt(0) != 1)
        throw RestoreError(name + " is not a varnholtsample database: it has no table " + table.name);
    }
    BackupSummary s;
    auto count = [&](const char* sql) {
      auto q = c.Prepare(sql);
      return q.Step() ? q.ColumnInt(0) : 0;
    };
    s.accounts = count("SELECT count(*) FROM AuthUser");
    s.people = count("SELECT count(*) FROM LocalPeople");
    return s;
  } catch (const model::DatabaseError& e) {
    throw RestoreError(name + " cannot be read as a database: " + e.what());
  }
}

// Copies the open file `from` (named `name`) to `to`, readable by its owner
// only. Run as root in a service user's home, the process acts as that user
// (host/file_owner.h), so the copy is the service's.
void CopyFile(int from, const fs::path& name, const fs::path& to) {
  // O_TRUNC empties a leftover from an interrupted run, so a shorter copy cannot end in old bytes.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw RestoreError("cannot copy " + name.string() + ": " + CannotOpen(to, errno, "be written"));
  char buf[1 << 16];
  ssize_t got;
  // Zero means end of file. A 150000-byte backup arrives from disk as 65536, 65536 and 18928 bytes
  // when reads fill the buffer.
  while ((got = ::read(from, buf, sizeof buf)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || ::write(out, buf, static_cast<size_t>(got)) != got) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(out);
      throw RestoreError("cannot copy " + name.string() + " to " + to.string() + ": " + std::strerror(err));
    }
  }
  // The data must reach the disk before Restore renames this file into place; close is tested too,
  // as it can report a late write error.
  if (::fsync(out) != 0 || ::close(out) != 0)
    throw RestoreError("cannot copy " + name.string() + " to " + to.string() + ": " + std::strerror(errno));
}

}  // namespace

HomeLock::HomeLock(const fs::path& home, Kind kind) {
  const fs::path file = home / "varnholtsample.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw RestoreError(CannotOpen(file, errno));
  // Shared locks coexist, so several servers may hold the file, while an exclusive one conflicts
  // with either kind. LOCK_NB makes a conflict fail at once instead of waiting. The lock lies on
  // the open descriptor, so a lock file left on disk blocks nobody.
  if (::flock(fd_, (kind == Kind::Server ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    fd_ = -1;
    throw RestoreError(kind == Kind::Server
                           ? "a restore is running in " + home.string() + "; start again when it has ended"
                           : "a varnholtsample server is running in " + home.string() +
                                 "; stop it first (systemctl stop varnholtsample, or Enter in its console)");
  }
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) ::close(fd_);
}

BackupFile::BackupFile(const fs::path& path) : path_(path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw RestoreError(path.string() + ": no such file");
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw RestoreError(CannotOpen(path, errno, "be read"));
}

BackupFile::~BackupFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BackupFile::CopyTo(const fs::path& to) const {
  // Reading moves the descriptor's offset, so each copy rewinds first; one BackupFile can then
  // serve CheckBackup and Restore in turn.
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw RestoreError(path_.string() + ": " + std::strerror(errno));
  CopyFile(fd_, path_, to);
}

BackupSummary CheckBackup(const BackupFile& backup) {
  // Checked on a copy: opening a database may write to it (its journal).
  // In a folder of its own (0700): a name in the shared temporary folder
  // could be chosen beforehand by another user, as a link to follow.
  std::string folder = (fs::temp_directory_path() / "varnholtsample-check-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so `folder` holds the real name from here
  // on.
  if (!::mkdtemp(folder.data()))
    throw RestoreError("cannot check " + backup.path().string() + ": no scratch folder in " +
                       fs::temp_directory_path().string() + ": " + std::strerror(errno));
  // Deletes the folder on return and on a throw alike, after Check has closed its connection. The
  // error_code overload keeps the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{folder};
  const fs::path scratch = fs::path(folder) / "backup.db3";
  backup.CopyTo(scratch);
  return Check(scratch, backup.path());
}

BackupSummary CheckBackup(const fs::path& backup) { return CheckBackup(BackupFile(backup)); }

RestoreResult Restore(const fs::path& home, const BackupFile& backup) {
  HomeLock lock(home, HomeLock::Kind::Restore);
  std::error_code ec;
  const fs::path db = home / kDatabaseFileName;
  // In the same folder as the database, so the final rename stays within one file system and
  // replaces the name in one step.
  const fs::path incoming = db.string() + ".restoring";
  RestoreResult result;
  try {
    backup.CopyTo(incoming);
    result.holds = Check(incoming, backup.path());
  } catch (...) {
    // The empty suffix removes the copy itself, the others what SQLite may have created beside it.
    // Errors land in `ec`, so the original exception is the one passed on.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(incoming.string() + suffix, ec);
    throw;
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(incoming.string() + suffix, ec);
  // The replaced database goes aside with its log: what it held is kept.
  fs::path& replaced = result.replaced;
  if (fs::exists(db, ec)) {
    replaced = db.string() + ".replaced-" + Stamp();
    // SQLite finds a log by adding "-wal" to the database name, so both files take the same new
    // stem and still open as a pair. An old log left behind would sit beside the new database
    // under the name SQLite looks for.
    for (const char* suffix : {"", "-wal"}) {
      const fs::path from = db.string() + suffix;
      if (!fs::exists(from, ec)) continue;
      fs::rename(from, replaced.string() + suffix, ec);
      if (ec) throw RestoreError("cannot move " + from.string() + " aside: " + ec.message());
    }
  }
  // The shared-memory index belongs to the old log; a new one is built.
  fs::remove(db.string() + "-shm", ec);
  fs::rename(incoming, db, ec);
  if (ec) throw RestoreError("cannot put the copy in place as " + db.string() + ": " + ec.message());
  return result;
}

RestoreResult Restore(const fs::path& home, const fs::path& backup) { return Restore(home, BackupFile(backup)); }

}  // namespace vh::host
