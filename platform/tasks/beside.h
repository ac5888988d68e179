// Work that runs beside the calling thread, for a caller that has other work meanwhile.
#pragma once

#include <concepts>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tasks {

// Runs `work` once: on a thread of its own, started at construction, when `own_thread` is true
// and a thread can start; otherwise on the calling thread when join() is called. Either way the
// work has run when join() returns; the destructor joins.
//
// The work cannot throw: only a callable declared noexcept is taken. (An exception may leave
// neither a thread nor the destructor, so it would end the program on either road.)
class Beside {
 public:
  template <class F>
    requires std::is_nothrow_invocable_r_v<void, F&> && std::copy_constructible<F>
  explicit Beside(F work, bool own_thread = true) : work_(std::move(work)) {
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

  void join() noexcept {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      // Taken out first, so that it runs once whatever happens.
      std::function<void()> work = std::exchange(work_, nullptr);
      work();
    }
    work_ = nullptr;
  }

 private:
  std::function<void()> work_;
  std::jthread thread_;
};

}  // namespace tasks
