// A gate that a server's route waits at until the test opens it, so that a test can look at the
// launcher while a request is held. The wait also ends when the gate goes away, or at a hang.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tests/support/eventually.h"

namespace test_support {

class Gate {
 public:
  Gate() : s_(std::make_shared<State>()) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  // What a route calls to wait; it may outlive the gate.
  std::function<void()> waiter() const {
    return [s = s_] {
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, kPatience, [&] { return s->open; });
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace test_support
