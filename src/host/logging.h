// The logs: files in the home folder, named for the date and time each was
// begun. Two logs, each with files of its own name form and its own limits:
//  - the event log, "<program> YYYYMMDD HHMMSS.log": starts, stops, errors,
//    refusals, sessions, operator acts; every level is written;
//  - the access log, "<program>-access YYYYMMDD HHMMSS.log": one line for
//    each answered request (util/access_log.h), begun at the first request.
// Request traffic writes only access lines (and throttled ones), so however
// fast a client calls it can roll over the access log's files but never the
// event log's. A log begins a file for each run; when one reaches its
// LogLimits::max_size a new one is begun, and only the newest
// LogLimits::max_files of its own name form are kept, so each log takes at
// most max_size * max_files on disk, whatever clients send. The event log's
// file of a run whose start failed is renamed "... failed.log", and such
// files are removed first: a restart loop keeps the last served run's log.
//
// Console mode echoes chosen levels of the event log to the terminal (in
// colour on a terminal); under systemd, its lines go to standard error with
// journald priority prefixes. Access lines are echoed in console mode (when
// every level is), never to the journal.
// Lines are written through a buffered file under a short lock; event lines
// of info and above are flushed at once, the rest (access lines included) at
// least every second. Log lines never hold passwords, tokens, cookies,
// session keys or the secret key: callers keep them out.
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

// Opens the run's event log file in `folder` and installs the default logger,
// and the access log (util::SetAccessLog), whose file is begun at its first
// line. Returns the event log file's path. Throws spdlog::spdlog_ex when that
// file cannot be created; an access file that cannot be is said in the event
// log, at most once a second. Safe to call again (a new run of the same
// process keeps its files).
std::filesystem::path InitLogging(const std::filesystem::path& folder, LogMode mode,
                                  LogLimits events = {}, LogLimits access = {});

// Marks the run's file as that of a run whose start failed.
void MarkRunFailed();

// The event log's file currently written (it changes when the log moves on
// to a new one).
std::filesystem::path CurrentLogFile();

// Which levels are echoed to the console or standard error (from `level` up).
void SetEcho(spdlog::level::level_enum level);

// Flushes and closes both logs (process end, once every listener stopped).
void ShutdownLogging();

}  // namespace vh::host
