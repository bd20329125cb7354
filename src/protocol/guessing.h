// Guessing protection: failures counted per key in a sliding window.
//
// A key (a client address, an address and a logon name, a user id) that has
// failed `limit` times within `window` is refused until the window has room
// again. The window slides: the count is this window's failures plus the
// last window's, weighted by how much of it still overlaps, so memory per key
// is two counters, not one entry per failure.
//
// Contract: thread-safe (one mutex, held for a lookup and an update). Keys
// are kept as 64-bit hashes, so a key of any length (a logon name is the
// client's to choose) costs the same few dozen bytes; two keys that hash alike
// share one count. At most max_keys are kept; past that the one that failed
// least recently goes. A limit of 0 switches the counter off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vh::protocol {

class FailureWindow {
 public:
  FailureWindow(size_t limit, int64_t window_ms, size_t max_keys = 100000)
      : limit_(limit), window_ms_(window_ms), max_keys_(max_keys) {}

  // Seconds until `key` may try again (at least 1), or 0 when it may now.
  int64_t RetryAfter(std::string_view key, int64_t now_ms);

  // Counts one failure of `key`.
  void Fail(std::string_view key, int64_t now_ms);

  bool enabled() const { return limit_ > 0; }
  size_t Keys() const;

 private:
  struct Counts {
    int64_t window_start = 0;  // start of the current window, a multiple of window_ms_
    double current = 0;        // failures in the current window
    double previous = 0;       // failures in the one before
    std::list<uint64_t>::iterator in_order;
  };
  void Roll(Counts& c, int64_t now_ms) const;
  double Estimate(const Counts& c, int64_t now_ms) const;

  const size_t limit_;
  const int64_t window_ms_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Counts> counts_;  // by the hash of the key
  std::list<uint64_t> order_;  // key hashes, most recently failed first
};

}  // namespace vh::protocol
