#include "host/logging.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "host/settings.h"

namespace vh::host {
namespace {

// Standard error with the "<N>" priority prefix that journald reads.
class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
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
    std::fprintf(stderr, "<%d>%.*s\n", priority, static_cast<int>(msg.payload.size()),
                 msg.payload.data());
  }
  void flush_() override { std::fflush(stderr); }
};

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<spdlog::sinks::sink> g_echo;
std::filesystem::path g_file;

std::string FileName() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &tm);
  return std::string(kProgramName) + " " + stamp + ".log";
}

}  // namespace

std::filesystem::path InitLogging(const std::filesystem::path& folder, LogMode mode) {
  std::lock_guard lock(g_mu);
  if (g_logger) return g_file;
  g_file = folder / FileName();
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_file.string(), false);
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
  // console's own texts.
  g_logger = std::make_shared<spdlog::logger>(kProgramName, sinks.begin(), sinks.end());
  g_logger->set_level(spdlog::level::trace);
  g_logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(g_logger);
  spdlog::flush_every(std::chrono::seconds(1));
  return g_file;
}

void SetEcho(spdlog::level::level_enum level) {
  std::lock_guard lock(g_mu);
  if (g_echo) g_echo->set_level(level);
}

void ShutdownLogging() {
  std::lock_guard lock(g_mu);
  if (!g_logger) return;
  g_logger->flush();
  spdlog::shutdown();
  g_logger.reset();
  g_echo.reset();
}

}  // namespace vh::host
