// The access log: one line for each answered request, in files of its own
// (host/logging.h opens them, with their own size and number), so that
// request traffic, however fast, never rolls the event log's starts, stops,
// errors and refusals out of its files.
//
// Contract: SetAccessLog installs the logger the lines go to; with none
// installed (tests that run a server in-process) they go nowhere. The host
// installs it before any listener starts and removes it (nullptr) only after
// every listener has stopped, so a pointer that AccessLog() returned stays
// valid while a request is answered. AccessLog() is lock-free.
#pragma once

#include <spdlog/logger.h>

#include <atomic>

namespace vh::util {

namespace detail {
inline std::atomic<spdlog::logger*> g_access_log{nullptr};
}  // namespace detail

inline void SetAccessLog(spdlog::logger* log) {
  detail::g_access_log.store(log, std::memory_order_release);
}

inline spdlog::logger* AccessLog() { return detail::g_access_log.load(std::memory_order_acquire); }

}  // namespace vh::util
