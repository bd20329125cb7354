/*
 * Refills a bucket only when its key is used, from the time passed since.
 */
#include "session/rate_limit.h"

#include <algorithm>
#include <cmath>

#include "util/lru_table.h"

namespace vh::session {

int64_t RateLimit::Take(std::string_view key, int64_t now_ms) {
  if (per_ms_ <= 0) return 0;
  const uint64_t h = hash_(key);
  std::lock_guard lock(mu_);
  auto [b, added] = util::Touch(buckets_, order_, h, max_keys_);
  if (added) {
    b.tokens = burst_;
    b.at_ms = now_ms;
  }
  // A clock that steps back adds no tokens.
  b.tokens = std::min(burst_, b.tokens + static_cast<double>(std::max<int64_t>(0, now_ms - b.at_ms)) * per_ms_);
  b.at_ms = now_ms;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // With 0.5 tokens left at one a second, 500 ms is returned as 1.
  const double wait_ms = (1 - b.tokens) / per_ms_;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait_ms / 1000)));
}

}  // namespace vh::session
