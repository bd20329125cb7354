// A rate per client address: a token bucket for each, so a steady flow up to
// the rate passes, with bursts of `burst` at once.
//
// Contract: thread-safe (one mutex, held for a lookup and an update). Keys
// are keyed hashes (guessing.h); at most max_keys buckets are kept, the least
// recently used going first (a bucket dropped is a full one again, which
// costs a flooding address at most one burst). A rate of 0 switches it off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "session/guessing.h"

namespace vh::session {

class RateLimit {
 public:
  RateLimit(double per_second, double burst, size_t max_keys = 100000)
      : per_ms_(per_second / 1000.0), burst_(burst), max_keys_(max_keys) {}

  // Takes one token for `key`: 0 when it had one, else the seconds (at
  // least 1) until it will, and nothing is taken.
  int64_t Take(std::string_view key, int64_t now_ms);

 private:
  struct Bucket {
    double tokens = 0;
    int64_t at_ms = 0;
    std::list<uint64_t>::iterator in_order;
  };
  const double per_ms_, burst_;
  const size_t max_keys_;
  const KeyedHash hash_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Bucket> buckets_;
  std::list<uint64_t> order_;
};

}  // namespace vh::session
