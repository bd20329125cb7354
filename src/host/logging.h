// The log: one file per run in the home folder, named after the executable,
// a blank, the date and time, and ".log". Every level is written to the file.
//
// Console mode echoes chosen levels to the terminal (in colour on a terminal);
// under systemd, lines go to standard error with journald priority prefixes.
// Lines are written through a buffered file under a short lock; info and
// above are flushed at once, the rest at least every second. Log lines never hold passwords, tokens,
// cookies, session keys or the secret key: callers keep them out.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

namespace vh::host {

enum class LogMode { Console, Service };

// Opens the run's log file in `folder` and installs the default logger.
// Returns the file's path. Throws spdlog::spdlog_ex when the file cannot be
// created. Safe to call again (a new run of the same process keeps its file).
std::filesystem::path InitLogging(const std::filesystem::path& folder, LogMode mode);

// Which levels are echoed to the console or standard error (from `level` up).
void SetEcho(spdlog::level::level_enum level);

// Flushes and closes the log (process end).
void ShutdownLogging();

}  // namespace vh::host
