// The waiting form of an interface that calls back.
//
// Contract: Await(start) calls start(finish) and blocks until finish(error)
// has run, on any thread, then rethrows `error` when it is set. What the
// callback writes before calling finish is visible to the caller after Await.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace vh::util {

using Finish = std::function<void(std::exception_ptr)>;

template <class Start>
void Await(Start&& start) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr error;
  start(Finish([&](std::exception_ptr e) {
    std::lock_guard lock(mu);
    error = e;
    finished = true;
    cv.notify_one();
  }));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
}

}  // namespace vh::util
