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
// Errors that a signed client can repeat (every save into a full database
// fails alike) go through a KeyedLogThrottle, whose kind is named when the
// line is written (the method and the error's class), so that one error
// repeated thousands of times a second is one line a second and a different
// error in the same second still has its own.
//
// Contract: LogThrottle is thread-safe and lock-free; one per kind of line,
// usually a function-local static. KeyedLogThrottle is thread-safe (a short
// lock to find the kind); it keeps at most kMaxKinds kinds, and kinds past
// that share one throttle.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.h"
#include "util/utf8.h"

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

class KeyedLogThrottle {
 public:
  static constexpr size_t kMaxKinds = 256;

  explicit KeyedLogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval), others_(interval) {}

  // As LogThrottle::Allow, for the lines of kind `kind`.
  bool Allow(std::string_view kind, uint64_t& left_out) { return Of(kind).Allow(left_out); }

 private:
  LogThrottle& Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    if (auto it = kinds_.find(kind); it != kinds_.end()) return *it->second;
    if (kinds_.size() >= kMaxKinds) return others_;
    return *kinds_.emplace(std::string(kind), std::make_unique<LogThrottle>(interval_)).first->second;
  }

  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<LogThrottle>, Hash, std::equal_to<>> kinds_;
  LogThrottle others_;
};

inline constexpr size_t kSampleChars = 64;

// A client's text for a log line: a JSON string of at most kSampleChars bytes
// of it (cut between characters), with the full length said when it was cut.
// The line stays UTF-8 (the journal shows a line that is not as a blob), so
// bytes that are no UTF-8 show as U+FFFD; and what could change how the rest
// of the line reads in a terminal or viewer is escaped as well: DEL, the C1
// controls, the line and paragraph separators, and the bidirectional marks,
// embeddings, overrides and isolates.
inline std::string Sample(std::string_view text) {
  size_t cut = std::min(text.size(), kSampleChars);
  for (int back = 0; back < 3 && cut > 0 && cut < text.size() &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  std::string out;
  out.reserve(cut + 2);
  out += '"';
  auto escape = [&out](unsigned cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
  };
  for (size_t i = 0; i < cut;) {
    const size_t n = Utf8SequenceLength(text, i);
    if (!n || i + n > cut) {
      escape(0xFFFD);
      ++i;
      continue;
    }
    unsigned cp = static_cast<unsigned char>(text[i]);
    if (n > 1) {
      cp &= 0x7F >> n;
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      escape(cp);
    } else if (n == 1) {
      std::string one = JsonString(text.substr(i, 1));
      out.append(one, 1, one.size() - 2);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// " (and N more like it since the last such line)", or nothing for 0.
inline std::string LeftOut(uint64_t n) {
  if (!n) return {};
  return " (and " + std::to_string(n) + " more like it since the last such line)";
}

}  // namespace vh::util
