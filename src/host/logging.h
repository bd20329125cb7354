// The log: files in the home folder named after the executable, a blank, the
// date and time the file was begun, and ".log". Every level is written. A run
// begins a file; when it reaches LogLimits::max_size a new one is begun, and
// only the newest LogLimits::max_files of that name form are kept, so the log
// never takes more than max_size * max_files on disk, whatever clients send.
// The file of a run whose start failed is renamed "... failed.log", and such
// files are removed first: a restart loop keeps the last served run's log.
//
// Console mode echoes chosen levels to the terminal (in colour on a terminal);
// under systemd, lines go to standard error with journald priority prefixes.
// Lines are written through a buffered file under a short lock; info and
// above are flushed at once, the rest at least every second. Log lines never hold passwords, tokens,
// cookies, session keys or the secret key: callers keep them out.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vh::host {

enum class LogMode { Console, Service };

struct LogLimits {
  uint64_t max_size = 16ull << 20;  // bytes of one file
  size_t max_files = 8;             // files kept, the current one included
};

// Opens the run's log file in `folder` and installs the default logger.
// Returns the file's path. Throws spdlog::spdlog_ex when the file cannot be
// created. Safe to call again (a new run of the same process keeps its file).
std::filesystem::path InitLogging(const std::filesystem::path& folder, LogMode mode,
                                  LogLimits limits = {});

// Marks the run's file as that of a run whose start failed.
void MarkRunFailed();

// The file currently written (it changes when the log moves on to a new one).
std::filesystem::path CurrentLogFile();

// Which levels are echoed to the console or standard error (from `level` up).
void SetEcho(spdlog::level::level_enum level);

// Flushes and closes the log (process end).
void ShutdownLogging();

}  // namespace vh::host
