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
// "varnholtsample-YYYYMMDD-HHMMSS.db3" (UTC; "-2", "-3"... when the name is
// taken), then removes the oldest such copies beyond `keep` (0 keeps all).
BackupResult Backup(Database& db, const std::filesystem::path& folder, int keep);

}  // namespace vh::model
