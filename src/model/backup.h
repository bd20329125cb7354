// Online backups of the live database file.
//
// Contract: thread-safe. A backup is SQLite's VACUUM INTO from a connection of
// its own: a consistent copy of the last commit before it began, made while
// writes go on (a WAL reader never blocks the writer). Failures raise
// DatabaseError; a copy that failed half-way is removed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "model/database.h"

namespace vh::model {

struct BackupResult {
  std::filesystem::path path;
  uintmax_t bytes = 0;
};

// Copies `db` into `folder` (made when missing) as
// "varnholtsample-YYYYMMDD-HHMMSS.uuuuuu.db3" (UTC, to the microsecond; a
// name never given before, sorting after every older copy), then removes the
// oldest other copies beyond `keep` (0 keeps all). The returned path is kept.
BackupResult Backup(Database& db, const std::filesystem::path& folder, int keep);

}  // namespace vh::model
