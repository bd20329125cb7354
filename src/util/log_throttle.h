// Log lines that no client can use to wipe the log.
//
// A line written for something any client can cause without signing (a
// refused logon, a 429, a bad signature) goes through a LogThrottle of its
// kind: at most one such line a second is written, and it says how many of
// its kind were left out since the last one. The text a client chose goes in
// through Sample, cut to kSampleChars. So an unsigned flood, however long,
// writes a few hundred bytes a second per kind, and the log of normal
// operation before it stays in the files kept.
//
// Contract: LogThrottle is thread-safe and lock-free; one per kind of line,
// usually a function-local static.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace vh::util {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_ms_(interval.count()) {}

  // True when a line may be written now; then `left_out` is the number of
  // lines of this kind not written since the last one.
  bool Allow(uint64_t& left_out) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t next = next_ms_.load(std::memory_order_relaxed);
    if (now < next || !next_ms_.compare_exchange_strong(next, now + interval_ms_,
                                                        std::memory_order_relaxed)) {
      left_out_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    left_out = left_out_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  const int64_t interval_ms_;
  std::atomic<int64_t> next_ms_{0};
  std::atomic<uint64_t> left_out_{0};
};

inline constexpr size_t kSampleChars = 64;

// A client's text for a log line: a JSON string of at most kSampleChars bytes
// of it, with the full length said when it was cut.
inline std::string Sample(std::string_view text) {
  if (text.size() <= kSampleChars) return JsonString(text);
  return JsonString(text.substr(0, kSampleChars)) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

// " (and N more like it since the last such line)", or nothing for 0.
inline std::string LeftOut(uint64_t n) {
  if (!n) return {};
  return " (and " + std::to_string(n) + " more like it since the last such line)";
}

}  // namespace vh::util
