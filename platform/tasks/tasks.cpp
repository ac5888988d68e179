#include "platform/tasks/tasks.h"

#include <pthread.h>

namespace tasks {

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

std::string cancelled_text() { return "task cancelled: the runtime is shutting down"; }

std::string no_thread_text(std::exception_ptr reason) {
  return "task not started: no thread could be started (" + failure_text(reason) + ")";
}

Pool::Pool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

Pool::~Pool() { shutdown(); }

// A refused job is destroyed with the parameter, after the lock is released, so that what it
// captured may itself post to this pool as it goes.
Outcome<void> Pool::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::unexpected(cancelled_text());
  // A thread is started only when every existing one is busy, so a pool that is used lightly
  // keeps one or two threads. It is started before the job is queued: a job that no thread was
  // started for is refused, not left in the queue where a busy thread might take it up later.
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      return std::unexpected(no_thread_text(std::current_exception()));
    }
    // The name helps when reading a debugger's thread list; it is cut to 15 bytes.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
  queue_.push_back(std::move(job));
  cv_.notify_one();
  return {};
}

void Pool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

void Pool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

Runtime::Runtime(RuntimeOptions options)
    : tasks_("norva-task", options.task_threads),
      blocking_("norva-blocking", options.blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  tasks_.shutdown();
  blocking_.shutdown();
}

}  // namespace tasks
