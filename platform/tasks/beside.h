// Work that runs beside the calling thread, for a caller that has other work meanwhile.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace tasks {

// Runs `work` once: on a thread of its own, started at construction, when `own_thread` is true
// and a thread can start; otherwise on the calling thread when join() is called. Either way the
// work has run when join() returns; the destructor joins.
class Beside {
 public:
  explicit Beside(std::function<void()> work, bool own_thread = true) : work_(std::move(work)) {
    if (!own_thread) return;
    try {
      thread_ = std::jthread(work_);
    } catch (const std::system_error&) {
      // No thread: join() runs the work.
    }
  }
  ~Beside() { join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      work_();
    }
    work_ = nullptr;
  }

 private:
  std::function<void()> work_;
  std::jthread thread_;
};

}  // namespace tasks
