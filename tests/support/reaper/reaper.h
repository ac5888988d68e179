// The processes a test started: found below the test's process, ended, reaped. A test executable
// built with norva_tests(... ENDS_ITS_PROCESSES) also adopts, from its start, whatever its children
// leave behind (it is their subreaper, so an orphaned grandchild stays below it instead of going
// to init), and after each test ends every process still running below it and fails the test that
// left it (nothing_outlives.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';      // as /proc shows it: 'Z' for a process that ended and awaits its reaping
  std::string name;      // the command name
  std::string command;   // the command line, words joined by blanks (of the processes below us)

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The processes below this one (children, their children, ...) as /proc shows them now, ended
// ones awaiting their reaping included.
std::vector<Process> processes_below_us();

// Waits up to `grace` for the processes below this one to end by themselves, reaping those that
// become ours; then ends (SIGKILL) and reaps whatever still runs, until none is left. Processes
// for which `keep` answers true are left alone. Answers the ones that had to be ended.
std::vector<Process> end_processes_below_us(std::chrono::milliseconds grace,
                                            const std::function<bool(const Process&)>& keep = {});

// Ends every process of the process group that `leader` heads (its id is the group's): SIGTERM
// first, SIGKILL to whatever is left after a short grace; reaps every member that is ours (the
// leader, and orphans adopted by this process), until no member is left.
void end_process_group(pid_t leader);

// "pid 123 (name): command line", one line each.
std::string describe(const std::vector<Process>& processes);

}  // namespace test_support
