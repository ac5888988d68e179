#include "platform/tasks/beside.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/unprivileged.h"

namespace {

TEST(Beside, RunsOnceOnAThreadOfItsOwnWhileTheCallerWorks) {
  std::latch both(2);
  int runs = 0;
  std::thread::id where;
  tasks::Beside beside([&]() noexcept {
    where = std::this_thread::get_id();
    ++runs;
    both.arrive_and_wait();  // only returns once the caller is here too: the two overlap
  });
  both.arrive_and_wait();
  beside.join();
  beside.join();
  EXPECT_EQ(1, runs);
  EXPECT_NE(std::this_thread::get_id(), where);
}

TEST(Beside, WithoutAThreadRunsOnceOnTheCallerWhenJoinedOrDestroyed) {
  int runs = 0;
  std::thread::id where;
  {
    tasks::Beside beside([&]() noexcept { where = std::this_thread::get_id(), ++runs; }, false);
    EXPECT_EQ(0, runs);
    beside.join();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(std::this_thread::get_id(), where);
  }
  EXPECT_EQ(1, runs);
  { tasks::Beside unjoined([&]() noexcept { ++runs; }, false); }
  EXPECT_EQ(2, runs);
}

// Work that may throw is refused when the program is built: a throw could leave neither the
// thread nor the destructor.
static_assert(!std::is_constructible_v<tasks::Beside, decltype([] { throw std::runtime_error("no"); })>);
static_assert(!std::is_constructible_v<tasks::Beside, decltype([] {})>);
static_assert(std::is_constructible_v<tasks::Beside, decltype([]() noexcept {})>);

// In a child process that may start no thread: the work runs once, on the caller, when joined.
TEST(Beside, WhenNoThreadCanStartRunsOnceOnTheCaller) {
  const std::string outcome = test_support::run_in_child([]() -> std::string {
    if (!test_support::forbid_new_threads()) return "no limit";
    int runs = 0;
    std::thread::id where;
    std::string out;
    {
      tasks::Beside beside([&]() noexcept { where = std::this_thread::get_id(), ++runs; });
      out += std::to_string(runs) + " before join, ";
      beside.join();
    }
    out += std::to_string(runs) + (where == std::this_thread::get_id() ? " on the caller" : " elsewhere");
    return out;
  });
  EXPECT_EQ("0 before join, 1 on the caller", outcome);
}

}  // namespace
