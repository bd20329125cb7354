// The heartbeat: keeps the staff directory connection in use.
//
// It sends "SELECT 1 " at once and then every interval after the previous
// one finished. A failed keep-alive is logged at error level and the beat
// goes on. Stop() (or the destructor) ends it without waiting out a pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "people/directory.h"

namespace vh::people {

class HeartBeat {
 public:
  // With a null directory no thread is started: there is nothing to keep alive.
  explicit HeartBeat(std::shared_ptr<Directory> directory,
                     std::chrono::milliseconds interval = std::chrono::seconds(60));
  ~HeartBeat();
  HeartBeat(const HeartBeat&) = delete;
  HeartBeat& operator=(const HeartBeat&) = delete;

  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Execute();

  std::shared_ptr<Directory> directory_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vh::people
