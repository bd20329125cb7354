// A thread-safe list of idle handles (database connections), so that each
// thread borrows one at a time and returns it for the next borrower.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vh::util {

template <class T>
class IdleList {
 public:
  // An idle handle, or nullopt when the caller must open a new one.
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    std::optional<T> t(std::move(idle_.back()));
    idle_.pop_back();
    return t;
  }

  void Put(T t) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<T> idle_;
};

}  // namespace vh::util
