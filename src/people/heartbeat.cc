/*
 * Runs one background thread that calls KeepAlive() in a loop, with mu_ guarding the stop flag and
 * wake_ cutting the pause between calls short.
 */
#include "people/heartbeat.h"

#include <spdlog/spdlog.h>

namespace vh::people {

HeartBeat::HeartBeat(std::shared_ptr<Directory> directory, std::chrono::milliseconds interval)
    : directory_(std::move(directory)), interval_(interval) {
  if (directory_) thread_ = std::thread([this] { Execute(); });
}

HeartBeat::~HeartBeat() { Stop(); }

void HeartBeat::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeartBeat::Execute() {
  bool failing = false;
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Unlocked during the call, so Stop() can set the flag while a slow keep-alive runs; its join
    // still waits for that call to return.
    lock.unlock();
    try {
      directory_->KeepAlive();
      if (failing) spdlog::info("Heartbeat: the staff directory answers again");
      failing = false;
    } catch (const std::exception& e) {
      spdlog::error("Heartbeat: keep-alive of the staff directory failed: {}", e.what());
      failing = true;
    }
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace vh::people
