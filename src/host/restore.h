// Restoring a backup, as an operator command (varnholtsample --restore FILE,
// --check-backup FILE), and the lock that tells it whether a server runs.
//
// Contract: every server process holds a shared lock on the home folder's
// lock file while it runs (HomeLock); a restore takes it exclusively, so it
// refuses while any server serves the folder, and a server cannot start
// during a restore. A restore never leaves the database half replaced: the
// copy is checked in a temporary file beside the database and renamed into
// place; the replaced database keeps its write-ahead log beside it under its
// new name, so nothing it held is lost. Failures throw RestoreError with a
// sentence for the operator; a file that cannot be opened is named with its
// owner.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vh::host {

class RestoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lock on `home`/varnholtsample.lock, released when destroyed (or when the
// process ends, however it ends).
class HomeLock {
 public:
  enum class Kind { Server, Restore };
  // Throws RestoreError when the lock is held the other way (a restore runs,
  // or, for Kind::Restore, a server).
  HomeLock(const std::filesystem::path& home, Kind kind);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  int fd_ = -1;
};

// What a backup holds, once checked: PRAGMA integrity_check is "ok" and every
// table of the model is there.
struct BackupSummary {
  long long accounts = 0, people = 0;
};

// A backup, opened for reading when made: the program entry opens it before
// it acts on files as the service's user (host/file_owner.h), so root can
// restore a copy only root may read. Throws RestoreError naming the file.
class BackupFile {
 public:
  explicit BackupFile(const std::filesystem::path& path);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A copy at `to`, readable by its owner only.
  void CopyTo(const std::filesystem::path& to) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Checks `backup` without changing it. Throws RestoreError saying what is wrong.
BackupSummary CheckBackup(const BackupFile& backup);
BackupSummary CheckBackup(const std::filesystem::path& backup);

struct RestoreResult {
  BackupSummary holds;             // what the restored database holds
  std::filesystem::path replaced;  // where the replaced one went; empty when there was none
};

// Replaces the database of `home` with `backup`, checked first.
RestoreResult Restore(const std::filesystem::path& home, const BackupFile& backup);
RestoreResult Restore(const std::filesystem::path& home, const std::filesystem::path& backup);

}  // namespace vh::host
