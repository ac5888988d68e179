#include "platform/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;

// A gate a job waits behind until the test opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  void pass() const { f.wait(); }
};

TEST(Tasks, SpawnAndSpawnBlockingGiveTheirValues) {
  tasks::Runtime rt;
  auto a = rt.spawn([] { return 6 * 7; });
  auto b = rt.spawn_blocking([] { return std::string("done"); });
  std::atomic<bool> ran{false};
  auto c = rt.spawn_blocking([&] { ran = true; });
  EXPECT_EQ(tasks::Outcome<int>(42), a.wait());
  EXPECT_EQ(tasks::Outcome<std::string>("done"), b.wait());
  EXPECT_TRUE(c.wait().has_value());
  EXPECT_TRUE(ran);
}

TEST(Tasks, MoveOnlyJobsAndValues) {
  tasks::Runtime rt;
  auto owned = std::make_unique<int>(5);
  auto f = rt.spawn_blocking([p = std::move(owned)]() mutable { return std::move(p); });
  auto out = f.wait();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(5, **out);
}

TEST(Tasks, AFailingJobGivesItsText) {
  struct NotAnException {};
  tasks::Runtime rt;
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  auto odd = rt.spawn([] { throw NotAnException{}; });
  EXPECT_EQ(tasks::Outcome<int>(std::unexpected("disk on fire")), thrown.wait());
  EXPECT_EQ(tasks::Outcome<void>(std::unexpected("task failed with an unknown exception")),
            odd.wait());
}

TEST(Tasks, TheOutcomeIsGivenOnce) {
  tasks::Runtime rt;
  auto f = rt.spawn([] { return 1; });
  EXPECT_EQ(tasks::Outcome<int>(1), f.wait());
  EXPECT_EQ(tasks::Outcome<int>(std::unexpected("result already taken")), f.wait());
}

// One thread in each pool: every task waits for blocking work, which still gets a thread.
TEST(Tasks, TasksWaitingOnBlockingWorkDoNotStarveIt) {
  tasks::Runtime rt({.task_threads = 1, .blocking_threads = 1});
  std::vector<tasks::Future<int>> outer;
  for (int i = 0; i < 8; ++i) {
    outer.push_back(rt.spawn([&rt, i] {
      auto inner = rt.spawn_blocking([i] { return i * 10; });
      return inner.wait().value() + 1;
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tasks::Outcome<int>(i * 10 + 1), outer[i].wait());
}

// Four jobs that can only finish together: the pool must run them on four threads at once.
TEST(Tasks, APoolGrowsToItsLimitWhenJobsBlock) {
  tasks::Runtime rt({.task_threads = 2, .blocking_threads = 4});
  std::barrier meet(4);
  std::vector<tasks::Future<void>> fs;
  for (int i = 0; i < 4; ++i) fs.push_back(rt.spawn_blocking([&] { meet.arrive_and_wait(); }));
  for (auto& f : fs) EXPECT_TRUE(f.wait().has_value());
}

TEST(Tasks, JobsOfAOneThreadPoolRunInOrder) {
  std::vector<int> seen;
  {
    tasks::Pool pool("order", 1);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.post([&seen, i] { seen.push_back(i); }));
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(expected, seen);
}

// A job that needs a thread when none can start is refused with the reason and never runs, not
// even later on a thread that frees up. In a child process that may start no thread.
TEST(Tasks, AJobRefusedForWantOfAThreadNeverRuns) {
  const std::string outcome = test_support::run_in_child([]() -> std::string {
    std::string out;
    std::atomic<int> late{0};
    {
      Gate gate;  // declared first: it outlives the pool's thread, which passes it until it ends
      tasks::Pool pool("limited", 4);
      if (!pool.post([&] { gate.pass(); })) return "the first thread did not start";
      if (!test_support::forbid_new_threads()) return "no limit";
      // The one thread is busy: this job would need a second.
      auto refused = pool.post([&] { ++late; });
      out += refused ? "accepted" : refused.error();
      gate.open();
    }  // the pool's thread ran every job it was given before it ended
    out += "\nran " + std::to_string(late.load()) + "\n";
    tasks::Runtime rt;
    auto task = rt.spawn([&] { ++late; });
    auto blocking = rt.spawn_blocking([&] { return ++late; });
    out += task.ready() && blocking.ready() ? "ready\n" : "waiting\n";
    auto task_out = task.wait();
    auto blocking_out = blocking.wait();
    out += (task_out ? "ran" : task_out.error()) + "\n" + (blocking_out ? "ran" : blocking_out.error()) + "\n";
    rt.shutdown();
    return out + "ran " + std::to_string(late.load());
  });
  const std::string refusal = "task not started: no thread could be started (" + std::string(std::strerror(EAGAIN)) + ")";
  EXPECT_EQ(refusal + "\nran 0\nready\n" + refusal + "\n" + refusal + "\nran 0", outcome);
}

TEST(Tasks, WaitForTimesOutAndTheFutureStaysUsable) {
  tasks::Runtime rt;
  Gate gate;
  auto f = rt.spawn([&] {
    gate.pass();
    return std::string("late");
  });
  EXPECT_FALSE(f.wait_for(20ms).has_value());
  EXPECT_FALSE(f.ready());
  gate.open();
  EXPECT_EQ(tasks::Outcome<std::string>("late"), f.wait());
}

TEST(Tasks, WaitForGivesAFinishedOutcome) {
  tasks::Runtime rt;
  auto f = rt.spawn_blocking([]() -> int { throw std::runtime_error("no"); });
  auto out = f.wait_for(std::chrono::hours(1));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(tasks::Outcome<int>(std::unexpected("no")), *out);
}

// Shutdown runs every accepted job; a task still running may use the blocking pool, but no new
// task is accepted.
TEST(Tasks, ShutdownFinishesAcceptedJobsAndRefusesNewTasks) {
  std::atomic<int> finished{0};
  tasks::Future<int> from_blocking;
  tasks::Future<int> refused;
  Gate gate;
  std::latch started(1);
  {
    tasks::Runtime rt({.task_threads = 1, .blocking_threads = 1});
    auto first = rt.spawn([&] {
      started.count_down();
      gate.pass();
      from_blocking = rt.spawn_blocking([] { return 7; });
      refused = rt.spawn([] { return 8; });
      ++finished;
    });
    for (int i = 0; i < 10; ++i) rt.spawn([&] { ++finished; });
    started.wait();
    std::thread stopper([&] { rt.shutdown(); });
    // The gate opens only once the runtime refuses new tasks.
    for (;;) {
      auto probe = rt.spawn([] {});
      if (probe.ready() && !probe.wait().has_value()) break;
      std::this_thread::yield();
    }
    gate.open();
    stopper.join();
    EXPECT_EQ(tasks::Outcome<int>(std::unexpected(tasks::cancelled_text())),
              rt.spawn([] { return 1; }).wait());
  }
  EXPECT_EQ(11, finished.load());
  EXPECT_EQ(tasks::Outcome<int>(7), from_blocking.wait());
  EXPECT_EQ(tasks::Outcome<int>(std::unexpected("task cancelled: the runtime is shutting down")),
            refused.wait());
}

}  // namespace
