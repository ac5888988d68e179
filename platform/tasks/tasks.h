// The async runtime: two pools of worker threads and the futures of the jobs they run.
//
// Command tasks run on the task pool; the long file and process steps they start run on the
// blocking pool. The pools are separate so that a task waiting for blocking work never holds a
// thread that this work needs. Each pool starts a thread when a job arrives and none is idle, up
// to its limit; further jobs wait in order. Threads are kept until the runtime ends. A job that
// needs a new thread when none can be started is refused: it never runs.
//
// A job's failure is text: a job that throws gives the exception's what() (or "task failed with
// an unknown exception"); a job refused because the runtime is shutting down gives
// "task cancelled: the runtime is shutting down"; one refused for want of a thread gives
// "task not started: no thread could be started ({reason})". Exceptions never leave a worker
// thread, and a job either runs or fails with its text, never both.
//
// Shutdown (the destructor) lets the task pool finish every job it has accepted (tasks may still
// hand work to the blocking pool meanwhile), then does the same for the blocking pool, and joins
// all threads. Jobs that reach a pool after its shutdown began are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tasks {

template <class T>
using Outcome = std::expected<T, std::string>;

// The text a failed job gives for the exception it threw.
std::string failure_text(std::exception_ptr e);
// The text of a job refused because the runtime is shutting down.
std::string cancelled_text();
// The text of a job refused because no thread could be started for it.
std::string no_thread_text(std::exception_ptr reason);

namespace detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome<T>> outcome;
  bool taken = false;

  void complete(Outcome<T> o) {
    {
      std::lock_guard lock(mu);
      outcome.emplace(std::move(o));
    }
    cv.notify_all();
  }
};

}  // namespace detail

// The result of one job, read once. Move-only; dropping a future does not stop its job.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }

  // True once the job has ended (the outcome can be taken without waiting).
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->outcome.has_value();
  }

  // Waits for the job to end and takes its value or its failure text. The outcome is given once;
  // a later call gives the failure "result already taken".
  Outcome<T> wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->outcome.has_value(); });
    return take(lock);
  }

  // Waits at most `timeout`. Empty when the job has not ended by then; the future stays valid
  // and can be waited for again. Otherwise as wait().
  template <class Rep, class Period>
  std::optional<Outcome<T>> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->outcome.has_value(); })) {
      return std::nullopt;
    }
    return take(lock);
  }

 private:
  Outcome<T> take(std::unique_lock<std::mutex>&) {
    if (s_->taken) return std::unexpected(std::string("result already taken"));
    s_->taken = true;
    return std::move(*s_->outcome);
  }

  std::shared_ptr<detail::State<T>> s_;
};

// A pool of at most `max_threads` threads running jobs in the order they were posted.
class Pool {
 public:
  Pool(std::string name, size_t max_threads);
  ~Pool();  // shutdown(): runs every accepted job, then joins
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a job, or refuses it with its failure text: once shutdown has begun, and when the job
  // needs a new thread and none can be started. A refused job is never run. The job must not
  // throw.
  Outcome<void> post(std::function<void()> job);

  // Stops accepting jobs, waits until the queue is empty and every thread has ended. Idempotent;
  // must not be called from one of this pool's own threads.
  void shutdown();

  const std::string& name() const { return name_; }

 private:
  void work();

  std::string name_;
  size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

struct RuntimeOptions {
  size_t task_threads = 8;
  size_t blocking_threads = 16;
};

// The two pools. One runtime lives as long as the application; it is shared by reference.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f()` on the task pool. The future gives its value or its failure text.
  template <class F>
  auto spawn(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(tasks_, std::forward<F>(f));
  }

  // Runs `f()` on the blocking pool. The future gives its value or its failure text.
  template <class F>
  auto spawn_blocking(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    return submit(blocking_, std::forward<F>(f));
  }

  // Ends the task pool, then the blocking pool (see the top of this file). Idempotent; must not
  // be called from a worker thread.
  void shutdown();

 private:
  template <class F>
  static auto submit(Pool& pool, F&& f) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::State<T>>();
    // std::function needs a copyable callable: keep a move-only one behind a shared pointer.
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    Outcome<void> accepted = pool.post([state, fn] {
      try {
        if constexpr (std::is_void_v<T>) {
          (*fn)();
          state->complete(Outcome<T>{});
        } else {
          state->complete(Outcome<T>((*fn)()));
        }
      } catch (...) {
        state->complete(std::unexpected(failure_text(std::current_exception())));
      }
    });
    if (!accepted) state->complete(std::unexpected(std::move(accepted.error())));
    return Future<T>(std::move(state));
  }

  Pool tasks_;
  Pool blocking_;
};

}  // namespace tasks
