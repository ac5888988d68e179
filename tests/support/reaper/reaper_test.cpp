#include "tests/support/reaper/reaper.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// The processes of the whole machine whose environment holds `entry` ("NAME=value"): what a run
// left, wherever it went. Environments we may not read are not ours to look at.
std::vector<Process> carrying(const std::string& entry) {
  const std::string nul(1, '\0');
  std::vector<Process> found;
  for (Process p : all_processes()) {
    const std::optional<std::string> env = read_process_file_if_ours(p.pid, "environ");
    if (env && (nul + *env).find(nul + entry + nul) != std::string::npos) {
      p.command = command_line(p.pid);
      found.push_back(p);
    }
  }
  return found;
}

// Kills and reaps whatever carries `entry`, whatever became of the run that started it.
void end_all_carrying(const std::string& entry) {
  eventually([&] {
    const std::vector<Process> left = carrying(entry);
    for (const Process& p : left) {
      if (!p.ended()) signal_process(p, SIGKILL);
      if (p.parent == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
    }
    return left.empty();
  });
}

// One test of reaper_leftovers, run in a process group of its own with its output in a file.
struct LeftoversRun {
  std::string test;
  std::string mark;  // the value of NORVA_REAPER_MARK in the environment of all it starts
  std::filesystem::path output;
  pid_t pid = -1;
};

const char kReport[] = "processes the test started were still running at its end (now ended):";

// Every case runs at once (a case that leaves something waits out the check's grace), then each
// is judged: its exit, its report, and what it left running on the machine.
TEST(Reaper, ATestFailsForWhatItLeavesRunningAndLeavesNothing) {
  struct Case {
    std::string test;
    bool passes;
    std::vector<std::string> named;  // command lines the report names
  };
  const std::vector<Case> cases = {
      {"NothingWhenItEndsWhatItStarts", true, {}},
      {"AChild", false, {"sleep 301"}},
      {"ADaemon", false, {"sleep 302"}},
      {"AProcessEscapedFromItsGroup", false, {"sleep 303"}},
      {"AGroupThatIgnoresTerm", false, {"sh -c trap '' TERM; sleep 304 & sleep 304 & wait",
                                        "sleep 304"}},
      {"NothingOfAGroupThatIgnoresTermWhileItsProcessesComeAndGo", true, {}},
  };
  TempDir folder;
  std::vector<LeftoversRun> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    LeftoversRun run{cases[i].test, "reaper-test-" + std::to_string(::getpid()) + "-" + std::to_string(i),
                     folder / (cases[i].test + ".txt")};
    run.pid = spawn_group_leader({NORVA_REAPER_LEFTOVERS, "--gtest_filter=Leaves." + run.test},
                                 {{"NORVA_REAPER_MARK", run.mark}}, run.output);
    runs.push_back(run);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const LeftoversRun& run = runs[i];
    SCOPED_TRACE(c.test);
    ASSERT_GT(run.pid, 0) << "reaper_leftovers could not be started";
    // A run that hangs (a group that is never ended) is ended below and fails here.
    siginfo_t info{};
    EXPECT_TRUE(eventually(
        [&] {
          info = siginfo_t{};
          return ::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == run.pid;
        },
        2 * kPatience))
        << "the run did not end";
    // Looked at before anything of ours ends what is left.
    const std::string mark = "NORVA_REAPER_MARK=" + run.mark;
    const std::vector<Process> left = carrying(mark);
    end_process_group(run.pid);
    end_all_carrying(mark);
    const std::string output = read_file(run.output);

    EXPECT_EQ(CLD_EXITED, info.si_code) << output;
    EXPECT_EQ(c.passes ? 0 : 1, info.si_status) << output;
    EXPECT_TRUE(left.empty()) << "still running after the run:\n" << describe(left) << output;
    EXPECT_EQ(!c.passes, output.find(kReport) != std::string::npos) << output;
    for (const std::string& command : c.named)
      EXPECT_NE(std::string::npos, output.find("): " + command + "\n")) << command << "\n" << output;
  }
}

// The listing reads every process of the machine; those that end meanwhile, while their files
// are open, are simply gone.
TEST(Reaper, ListingHoldsWhileProcessesComeAndGo) {
  ChildProcess busy({"sh", "-c",
                     "trap '' TERM; (while :; do /bin/true; done) & (while :; do /bin/true; done) & "
                     "(while :; do /bin/true; done) & wait"});
  ASSERT_TRUE(busy.started());
  for (int round = 0; round < 3000; ++round) {
    bool leader_seen = false;
    for (const Process& p : processes_below_us()) leader_seen = leader_seen || p.pid == busy.pid();
    ASSERT_TRUE(leader_seen) << "round " << round;
  }
}

// A file of a process that ended and was reaped after it was opened: read as gone, no failure.
TEST(Reaper, AProcessThatEndsWhileItIsReadIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(std::nullopt, read_process_file(fd, path));
  ::close(fd);
  EXPECT_EQ(std::nullopt, read_process(child));
}

// A signal reaches the process that was listed, and only it.
TEST(Reaper, ASignalReachesOnlyTheProcessThatWasListed) {
  ChildProcess sleeper({"sleep", "306"});
  ASSERT_TRUE(sleeper.started());
  const std::optional<Process> listed = read_process(sleeper.pid());
  ASSERT_TRUE(listed.has_value());

  Process other_start = *listed;  // the same pid, but another process's start time
  other_start.start += 1;
  EXPECT_FALSE(signal_process(other_start, SIGKILL));
  const std::optional<Process> still = read_process(sleeper.pid());
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->ended());

  EXPECT_TRUE(signal_process(*listed, SIGKILL));
  ASSERT_TRUE(eventually([&] {
    const std::optional<Process> now = read_process(sleeper.pid());
    return now && now->ended();
  }));
}

TEST(Reaper, AProcessReapedBeforeItIsSignalledIsNotSignalled) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_TRUE(eventually([&] {
    const std::optional<Process> p = read_process(child);
    return p && p->ended();
  }));
  const Process listed = *read_process(child);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(signal_process(listed, SIGKILL));
}

// A group whose leader was already reaped may have lost its id to another: it is reported and
// not signalled.
TEST(Reaper, AGroupWhoseLeaderWasReapedIsNotSignalled) {
  const pid_t leader = spawn_group_leader({"sh", "-c", "sleep 307 & exit 0"});
  ASSERT_GT(leader, 0);
  auto sleeping = [] {
    for (const Process& p : processes_below_us())
      if (p.command == "sleep 307" && !p.ended()) return true;
    return false;
  };
  ASSERT_TRUE(eventually(sleeping));
  ::waitpid(leader, nullptr, 0);
  EXPECT_NONFATAL_FAILURE(end_process_group(leader), "is not a child of ours awaiting its reaping");
  // The sleep it left still runs: nothing was sent to the group.
  EXPECT_TRUE(sleeping());
  end_processes_below_us(std::chrono::milliseconds(0));
}

TEST(Reaper, WaitAndEndGroupAnswersTheExitAndEndsWhatTheLeaderLeft) {
  const pid_t leader = spawn_group_leader({"sh", "-c", "sleep 308 & exit 3"});
  ASSERT_GT(leader, 0);
  EXPECT_EQ(3, wait_and_end_group(leader));
  for (const Process& p : processes_below_us()) EXPECT_NE(leader, p.group) << describe({p});
}

}  // namespace
}  // namespace test_support
