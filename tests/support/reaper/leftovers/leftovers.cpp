// Tests that leave processes behind, each in its own way, for the tests of the check after each
// test (reaper_test.cpp), which runs them one by one in this executable and reads what it says.
// This executable takes that check as every executable built with ENDS_ITS_PROCESSES does.
// Every process they start carries NORVA_REAPER_MARK in its environment, from the caller.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/reaper/reaper.h"

extern char** environ;

namespace test_support {
namespace {

// Starts `argv` as a plain child of ours, in our process group.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// Whether a process below us runs `command`.
bool runs_below_us(const std::string& command) {
  for (const Process& p : processes_below_us())
    if (p.command == command && !p.ended()) return true;
  return false;
}

TEST(Leaves, NothingWhenItEndsWhatItStarts) {
  {
    ChildProcess sleeper({"sleep", "300"});
    ASSERT_TRUE(sleeper.started());
    ASSERT_TRUE(eventually([] { return runs_below_us("sleep 300"); }));
  }
  const pid_t done = start({"true"});
  ASSERT_GT(done, 0);
  ::waitpid(done, nullptr, 0);
}

TEST(Leaves, AChild) { ASSERT_GT(start({"sleep", "301"}), 0); }

// Double fork and setsid: the daemon's parent ends at once and the daemon is in a session of its
// own, the way a server makes itself independent of whoever started it.
TEST(Leaves, ADaemon) {
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execlp("sleep", "sleep", "302", nullptr);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
  ASSERT_TRUE(eventually([] { return runs_below_us("sleep 302"); }));
}

// A ChildProcess ends its group; this one left it (setsid) before the group was ended.
TEST(Leaves, AProcessEscapedFromItsGroup) {
  ChildProcess shell({"sh", "-c", "setsid sleep 303 & wait"});
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(eventually([] {
    for (const Process& p : processes_below_us())
      if (p.command == "sleep 303" && p.session == p.pid) return true;
    return false;
  }));
}

// A group that ignores SIGTERM, left running.
TEST(Leaves, AGroupThatIgnoresTerm) {
  const pid_t leader = spawn_group_leader({"sh", "-c", "trap '' TERM; sleep 304 & sleep 304 & wait"});
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(eventually([] {
    int sleeping = 0;
    for (const Process& p : processes_below_us()) sleeping += p.command == "sleep 304" ? 1 : 0;
    return sleeping == 2;
  }));
}

// A ChildProcess whose group ignores SIGTERM while its processes come and go: ending it takes
// SIGKILL, and reading the processes of the machine meets many that end while they are read.
TEST(Leaves, NothingOfAGroupThatIgnoresTermWhileItsProcessesComeAndGo) {
  ChildProcess busy({"sh", "-c",
                     "trap '' TERM; "
                     "(while :; do /bin/true; done) & (while :; do /bin/true; done) & "
                     "sleep 305 & wait"});
  ASSERT_TRUE(busy.started());
  ASSERT_TRUE(eventually([] { return runs_below_us("sleep 305"); }));
}

}  // namespace
}  // namespace test_support
