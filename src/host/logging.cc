#include "host/logging.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/file_helper.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "host/file_owner.h"
#include "host/settings.h"
#include "util/access_log.h"
#include "util/log_throttle.h"

namespace vh::host {
namespace {

// Standard error with the "<N>" priority prefix that journald reads, through
// a buffer of its own: lines reach the journal when the logger flushes (at
// once for warnings, else within a second), not with a write each.
class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  JournalSink() {
    const int fd = dup(STDERR_FILENO);
    out_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out_) {
      if (fd >= 0) close(fd);
      out_ = stderr;
    } else {
      std::setvbuf(out_, nullptr, _IOFBF, 64 * 1024);
    }
  }
  ~JournalSink() override {
    if (out_ != stderr) std::fclose(out_);
  }
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    int priority = 6;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: priority = 7; break;
      case spdlog::level::info: priority = 6; break;
      case spdlog::level::warn: priority = 4; break;
      case spdlog::level::err: priority = 3; break;
      case spdlog::level::critical: priority = 2; break;
      default: break;
    }
    std::fprintf(out_, "<%d>%.*s\n", priority, static_cast<int>(msg.payload.size()),
                 msg.payload.data());
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

// The stems of the two logs' names: "<stem> YYYYMMDD HHMMSS.log". The
// access log's stem is no prefix of the event log's names (a blank follows
// the event log's stem), so each log's rotation counts and removes only its
// own files, and "varnholtsample 2*.log" still names the event log alone.
std::string EventStem() { return kProgramName; }
std::string AccessStem() { return std::string(kProgramName) + "-access"; }

std::string FileName(const std::string& stem, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &tm);
  return stem + " " + stamp + ".log";
}

constexpr std::string_view kFailedMark = " failed";  // before ".log": a run whose start failed

// True for the names FileName makes, "<stem> YYYYMMDD HHMMSS.log", and
// those of runs whose start failed, "<stem> YYYYMMDD HHMMSS failed.log".
bool IsFailedLogName(const std::string& name) {
  return name.ends_with(std::string(kFailedMark) + ".log");
}
bool IsLogName(std::string name, const std::string& stem) {
  const std::string prefix = stem + " ";
  if (IsFailedLogName(name)) name.erase(name.size() - kFailedMark.size() - 4, kFailedMark.size());
  if (name.size() != prefix.size() + 15 + 4 || !name.starts_with(prefix) || !name.ends_with(".log"))
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + 15; ++i) {
    const char c = name[i];
    if (i == prefix.size() + 8 ? c != ' ' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// A log's file sink: appends through a stdio buffer, and past max_size begins
// a new file named for the time (a later second when that name is taken) and
// removes the oldest files of its own name form beyond max_files. With
// Begins::AtFirstLine, the first file is begun by the first line, not at once:
// a run that answers nothing (a failed start, in a restart loop) leaves no
// empty access file to push out those of the run that served.
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Begins { AtOnce, AtFirstLine };
  LogFileSink(std::filesystem::path folder, std::string stem, LogLimits limits, Begins begins)
      : folder_(std::move(folder)), stem_(std::move(stem)), limits_(limits) {
    if (begins == Begins::AtOnce) Begin();
  }

  std::filesystem::path current() {
    std::lock_guard lock(mutex_);
    return file_.filename();
  }

  // Renames the file to its failed form; the open file is written on.
  void MarkFailed() {
    std::lock_guard lock(mutex_);
    std::string name = file_.filename().string();
    if (IsFailedLogName(name)) return;
    name.insert(name.size() - 4, kFailedMark);
    std::error_code ec;
    std::filesystem::rename(file_, folder_ / name, ec);
    if (!ec) file_ = folder_ / name;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (file_.empty() || (written_ > 0 && written_ + line.size() > limits_.max_size)) Begin();
    out_.write(line);
    written_ += line.size();
  }
  void flush_() override {
    if (!file_.empty()) out_.flush();
  }

 private:
  // The new file's name sorts after every file of the log's name form, so
  // that the name's order is the order the files were begun in, which
  // RemoveOldest goes by: a log that moves on several times a second takes
  // later seconds, and the next file, begun a second later, must not take a
  // name freed meanwhile. A clock set back by more than a day takes the
  // first free name instead.
  void Begin() {
    std::string newest;  // the greatest stamp, "YYYYMMDD HHMMSS", of the log's files
    {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string n = e.path().filename().string();
        if (IsLogName(n, stem_)) newest = std::max(newest, n.substr(stem_.size() + 1, 15));
      }
    }
    std::time_t t = std::time(nullptr);
    // Names that ran ahead of the clock (several new files a second) are
    // passed at once: counting up from now would take a step for every
    // second they ran ahead, under the log's lock.
    if (std::tm tm{}; newest.size() == 15 && strptime(newest.c_str(), "%Y%m%d %H%M%S", &tm)) {
      tm.tm_isdst = -1;
      if (const std::time_t at = std::mktime(&tm); at != -1 && at >= t && at - t <= 86400) t = at + 1;
    }
    std::filesystem::path next;
    for (int tries = 0;; ++t, ++tries) {
      next = folder_ / FileName(stem_, t);
      std::string failed = next.filename().string();
      failed.insert(failed.size() - 4, kFailedMark);
      std::error_code ec;
      const bool later = next.filename().string().substr(stem_.size() + 1, 15) > newest || tries > 86400;
      if (later && next != file_ && !std::filesystem::exists(next, ec) && !std::filesystem::exists(folder_ / failed, ec))
        break;
    }
    out_.close();
    // A folder or file the process may not write is named with its owner.
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      std::error_code ec;
      if (std::filesystem::exists(next, ec)) throw spdlog::spdlog_ex(CannotOpen(next, err, "be written"));
      throw spdlog::spdlog_ex(CannotOpen(folder_, err, "take the log file " + next.filename().string()));
    }
    ::close(fd);
    out_.open(next.string());  // throws spdlog_ex when it cannot
    file_ = next;
    written_ = 0;
    RemoveOldest();
  }

  void RemoveOldest() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
      std::string n = e.path().filename().string();
      if (IsLogName(n, stem_)) names.push_back(std::move(n));
    }
    if (names.size() <= limits_.max_files) return;
    // Files of runs whose start failed go first, so that a restart loop
    // never pushes out the log of the last run that served; then by age
    // (the name's stamp orders them).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::pair(!IsFailedLogName(a), a) < std::pair(!IsFailedLogName(b), b);
    });
    const std::string current = file_.filename().string();
    size_t excess = names.size() - limits_.max_files;
    for (size_t i = 0; excess > 0 && i < names.size(); ++i)
      if (names[i] != current) {
        std::filesystem::remove(folder_ / names[i], ec);
        --excess;
      }
  }

  const std::filesystem::path folder_;
  const std::string stem_;
  const LogLimits limits_;
  spdlog::details::file_helper out_;
  std::filesystem::path file_;
  uint64_t written_ = 0;
};

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<spdlog::logger> g_access;
std::shared_ptr<spdlog::sinks::sink> g_echo;
std::shared_ptr<LogFileSink> g_file_sink;
std::filesystem::path g_folder;

// The access log: its own logger over its own files, registered so that
// spdlog's flusher writes it out every second. A file it cannot write is
// said in the event log, throttled: every request would say it again.
// In console mode its lines are echoed with the event log's (at debug level,
// so when every level is); the journal never gets them.
std::shared_ptr<spdlog::logger> MakeAccessLog(const std::filesystem::path& folder, LogLimits limits,
                                              LogMode mode) {
  auto file = std::make_shared<LogFileSink>(folder, AccessStem(), limits, LogFileSink::Begins::AtFirstLine);
  file->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
  std::vector<spdlog::sink_ptr> sinks{file};
  if (mode == LogMode::Console && g_echo) sinks.push_back(g_echo);
  auto access = std::make_shared<spdlog::logger>(std::string(kProgramName) + "-access", sinks.begin(), sinks.end());
  access->set_level(spdlog::level::trace);
  access->set_error_handler([](const std::string& what) {
    static util::LogThrottle throttle;
    if (uint64_t more; throttle.Allow(more))
      spdlog::error("The access log is not written: {}{}", what, util::LeftOut(more));
  });
  spdlog::register_logger(access);
  return access;
}

}  // namespace

std::filesystem::path InitLogging(const std::filesystem::path& folder, LogMode mode,
                                  LogLimits events, LogLimits access) {
  std::lock_guard lock(g_mu);
  if (g_logger) return g_folder / g_file_sink->current();
  g_folder = folder;
  auto file = std::make_shared<LogFileSink>(folder, EventStem(), events, LogFileSink::Begins::AtOnce);
  g_file_sink = file;
  // Service mode identifies the thread on each line; console mode merges them.
  file->set_pattern(mode == LogMode::Service ? "%Y-%m-%d %H:%M:%S.%e %-8l [%t] %v"
                                             : "%Y-%m-%d %H:%M:%S.%e %-8l %v");
  std::vector<spdlog::sink_ptr> sinks{file};
  if (mode == LogMode::Console) {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    console->set_pattern("%^%H:%M:%S %-8l%$ %v");
    console->set_level(spdlog::level::err);
    g_echo = console;
    sinks.push_back(console);
  } else {
    auto journal = std::make_shared<JournalSink>();
    journal->set_level(spdlog::level::info);
    g_echo = journal;
    sinks.push_back(journal);
  }
  // Synchronous: the file sink appends to a stdio buffer under a short lock,
  // which under load costs less than handing each line to a logging thread
  // (measured in bench/README.md), and echoed lines keep their order with the
  // console's own texts. Warnings and errors reach the file at once; other
  // lines within a second (a write per line cost a fifth of a logon).
  g_logger = std::make_shared<spdlog::logger>(kProgramName, sinks.begin(), sinks.end());
  g_logger->set_level(spdlog::level::trace);
  g_logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(g_logger);
  g_access = MakeAccessLog(folder, access, mode);
  util::SetAccessLog(g_access.get());
  spdlog::flush_every(std::chrono::seconds(1));
  return folder / file->current();
}

void MarkRunFailed() {
  std::lock_guard lock(g_mu);
  if (g_file_sink) g_file_sink->MarkFailed();
}

std::filesystem::path CurrentLogFile() {
  std::lock_guard lock(g_mu);
  return g_file_sink ? g_folder / g_file_sink->current() : std::filesystem::path();
}

void SetEcho(spdlog::level::level_enum level) {
  std::lock_guard lock(g_mu);
  if (g_echo) g_echo->set_level(level);
}

void ShutdownLogging() {
  std::lock_guard lock(g_mu);
  if (!g_logger) return;
  util::SetAccessLog(nullptr);
  g_access->flush();
  g_logger->flush();
  spdlog::shutdown();
  g_access.reset();
  g_logger.reset();
  g_echo.reset();
  g_file_sink.reset();
}

}  // namespace vh::host
