#include "platform/tasks/beside.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace {

TEST(Beside, RunsOnceOnAThreadOfItsOwnWhileTheCallerWorks) {
  std::latch both(2);
  int runs = 0;
  std::thread::id where;
  tasks::Beside beside([&] {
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
    tasks::Beside beside([&] { where = std::this_thread::get_id(), ++runs; }, false);
    EXPECT_EQ(0, runs);
    beside.join();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(std::this_thread::get_id(), where);
  }
  EXPECT_EQ(1, runs);
  { tasks::Beside unjoined([&] { ++runs; }, false); }
  EXPECT_EQ(2, runs);
}

}  // namespace
