// The processes a test started: found below the test's process, ended, reaped. A test executable
// built with norva_tests(... ENDS_ITS_PROCESSES) also adopts, from its start, whatever its children
// leave behind (it is their subreaper, so an orphaned grandchild stays below it instead of going
// to init), and after each test ends every process still running below it and fails the test that
// left it (nothing_outlives.cpp).
//
// Nothing here throws. A process that ends while it is being read or signalled is simply gone;
// any other failure (a /proc file that cannot be read for another reason, a system without process
// handles) is recorded as a failure of the current test. Signals reach only the process that was
// listed: each goes through a process handle (pidfd) checked against the process's start time, so
// a process that took a listed pid later is never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks after boot: with the pid, which process it is
  char state = '?';      // as /proc shows it: 'Z' for a process that ended and awaits its reaping
  std::string name;      // the command name
  std::string command;   // the command line, words joined by blanks (of the processes below us)

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The rest of an open /proc file, read to its end; nothing when its process ended meanwhile (the
// read then fails with ESRCH). `what` names the file in the failure recorded for any other error.
std::optional<std::string> read_process_file(int fd, const std::string& what);

// One process as /proc/<pid>/stat shows it now, without its command line; nothing when it is gone.
std::optional<Process> read_process(pid_t pid);

// A file of /proc/<pid> ("cmdline", "environ", ...); nothing when the process is gone or the file
// may not be read (another user's), which is no failure.
std::optional<std::string> read_process_file_if_ours(pid_t pid, const char* file);

// The command line of a process, words joined by blanks; empty once it is gone.
std::string command_line(pid_t pid);

// Every process of the machine as /proc shows it now (command lines left out).
std::vector<Process> all_processes();

// The processes below this one (children, their children, ...) as /proc shows them now, ended
// ones awaiting their reaping included.
std::vector<Process> processes_below_us();

// Sends `signal` to `process` if it is still the very process that was listed (same pid and start
// time): whether it was sent. False when it has ended and been reaped, or its pid now belongs to
// another process.
bool signal_process(const Process& process, int signal);

// Waits up to `grace` for the processes below this one to end by themselves, reaping those that
// become ours; then ends (SIGKILL) and reaps whatever still runs, until none is left. Processes
// for which `keep` answers true are left alone. Answers the ones that had to be ended.
std::vector<Process> end_processes_below_us(std::chrono::milliseconds grace,
                                            const std::function<bool(const Process&)>& keep = {});

// Ends every process of the process group that `leader` heads (its id is the group's): SIGTERM
// first, SIGKILL to whatever is left after a short grace; reaps every member that is ours (the
// orphans adopted by this process), and the leader last. `leader` must be a child of ours that
// nothing has reaped yet: while it awaits its reaping, its id can name no other group, so the
// signals reach only ours. A leader that is not such a child is reported, and nothing is signalled.
void end_process_group(pid_t leader);

// (name, value) pairs added to a child's environment; a name given here replaces ours.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `argv` (looked up on PATH) with our environment plus `env`, at the head of a process
// group of its own which everything it starts joins unless it leaves it; -1 when it cannot be
// started. With `output`, its standard output and error go to that file (made anew) instead of ours.
pid_t spawn_group_leader(const std::vector<std::string>& argv, const Environment& env = {},
                         const std::string& output = {});

// Waits for the child `leader` to end, then ends whatever it left in its group (end_process_group)
// and reaps it: its exit code, or -1 when it did not exit by itself.
int wait_and_end_group(pid_t leader);

// A child process started from `argv` (looked up on PATH) with our environment plus `env`, at
// the head of a process group of its own (spawn_group_leader). When
// the object goes, the whole group is ended (SIGTERM, then SIGKILL after a short grace) and
// reaped: what the child started goes with it, even once the child itself has ended.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const Environment& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// "pid 123 (name): command line", one line each.
std::string describe(const std::vector<Process>& processes);

}  // namespace test_support
