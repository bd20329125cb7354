#include "protocol/guessing.h"

#include <cmath>
#include <functional>

namespace vh::protocol {

void FailureWindow::Roll(Counts& c, int64_t now_ms) const {
  const int64_t start = now_ms - ((now_ms % window_ms_) + window_ms_) % window_ms_;
  if (start == c.window_start) return;
  c.previous = start - c.window_start == window_ms_ ? c.current : 0;
  c.current = 0;
  c.window_start = start;
}

double FailureWindow::Estimate(const Counts& c, int64_t now_ms) const {
  const double into = static_cast<double>(now_ms - c.window_start) / window_ms_;
  return c.current + c.previous * (1.0 - into);
}

int64_t FailureWindow::RetryAfter(std::string_view key, int64_t now_ms) {
  if (!limit_) return 0;
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::hash<std::string_view>()(key));
  if (it == counts_.end()) return 0;
  Counts& c = it->second;
  Roll(c, now_ms);
  const double limit = static_cast<double>(limit_);
  if (Estimate(c, now_ms) < limit) return 0;
  // When the estimate falls below the limit. Within this window only the
  // last window's share shrinks; when this window alone holds the limit, the
  // wait runs into the next one, where this window's count is the share.
  int64_t until;
  if (c.current < limit) {
    const double into = 1.0 - (limit - c.current) / c.previous;
    until = c.window_start + static_cast<int64_t>(std::ceil(into * window_ms_));
  } else {
    const double into = 1.0 - limit / c.current;
    until = c.window_start + window_ms_ + static_cast<int64_t>(std::ceil(into * window_ms_)) + 1;
  }
  const int64_t wait_ms = until - now_ms;
  return std::max<int64_t>(1, (wait_ms + 999) / 1000);
}

void FailureWindow::Fail(std::string_view key, int64_t now_ms) {
  if (!limit_) return;
  std::lock_guard lock(mu_);
  auto [it, added] = counts_.try_emplace(std::hash<std::string_view>()(key));
  Counts& c = it->second;
  if (added) {
    if (counts_.size() > max_keys_) {
      // Make room: the least recently failed key goes.
      counts_.erase(order_.back());
      order_.pop_back();
    }
    c.window_start = now_ms - ((now_ms % window_ms_) + window_ms_) % window_ms_;
    order_.push_front(it->first);
    c.in_order = order_.begin();
  } else {
    order_.splice(order_.begin(), order_, c.in_order);
  }
  Roll(c, now_ms);
  c.current += 1;
}

size_t FailureWindow::Keys() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace vh::protocol
