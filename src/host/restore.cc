#include "host/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "host/settings.h"
#include "model/database.h"
#include "model/schema.h"

namespace vh::host {
namespace fs = std::filesystem;

namespace {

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
  const std::string name = named_as.string();
  try {
    model::Connection c(file.string());
    auto integrity = c.Prepare("PRAGMA integrity_check");
    std::string verdict;
    while (integrity.Step()) verdict += std::string(integrity.ColumnText(0)) + " ";
    if (verdict != "ok ") throw RestoreError(name + " is damaged: " + verdict);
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

// Copies `from` to `to`, readable by its owner only; run as root, the copy
// belongs to the owner of `owner_of` (the home folder: the service's user).
void CopyFile(const fs::path& from, const fs::path& to, const fs::path& owner_of = {}) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw RestoreError("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  struct stat st {};
  if (!owner_of.empty() && ::geteuid() == 0 && ::stat(owner_of.c_str(), &st) == 0 &&
      ::chown(to.c_str(), st.st_uid, st.st_gid) != 0)
    throw RestoreError("cannot give " + to.string() + " to the owner of " + owner_of.string() + ": " +
                       std::strerror(errno));
}

}  // namespace

HomeLock::HomeLock(const fs::path& home, Kind kind) {
  const fs::path file = home / "varnholtsample.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw RestoreError("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd_, (kind == Kind::Server ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    ::close(fd_);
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

BackupSummary CheckBackup(const fs::path& backup) {
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec)) throw RestoreError(backup.string() + ": no such file");
  // Checked on a copy: opening a database may write to it (its journal).
  const fs::path scratch = fs::temp_directory_path() / ("varnholtsample-check-" + std::to_string(::getpid()) + ".db3");
  CopyFile(backup, scratch);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix, e);
    }
  } remove{scratch};
  return Check(scratch, backup);
}

RestoreResult Restore(const fs::path& home, const fs::path& backup) {
  HomeLock lock(home, HomeLock::Kind::Restore);
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec)) throw RestoreError(backup.string() + ": no such file");
  const fs::path db = home / kDatabaseFileName;
  const fs::path incoming = db.string() + ".restoring";
  CopyFile(backup, incoming, home);
  RestoreResult result;
  try {
    result.holds = Check(incoming, backup);
  } catch (...) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(incoming.string() + suffix, ec);
    throw;
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(incoming.string() + suffix, ec);
  // The replaced database goes aside with its log: what it held is kept.
  fs::path& replaced = result.replaced;
  if (fs::exists(db, ec)) {
    replaced = db.string() + ".replaced-" + Stamp();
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

}  // namespace vh::host
