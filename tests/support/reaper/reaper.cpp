#include "tests/support/reaper/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "tests/support/eventually.h"

extern char** environ;

// This C library's header of process handles does not say that its functions are C's.
extern "C" {
#include <sys/pidfd.h>
}

namespace test_support {

namespace {

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A process ended (and reaped) before or while its /proc file was opened or read.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

// A file of /proc/<pid>; nothing when the process is gone. A file that may not be opened is a
// failure unless `refused_is_none`.
std::optional<std::string> read_proc(pid_t pid, const char* file, bool refused_is_none = false) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const bool refused = errno == EACCES || errno == EPERM;
    if (!gone(errno) && !(refused && refused_is_none))
      ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return std::nullopt;
  }
  return read_process_file(fd.get(), path);
}

// The words of a line of /proc/<pid>/stat after the command name's closing parenthesis.
std::vector<std::string_view> words_after(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t blank = text.find(' ', at);
    const size_t end = blank == std::string_view::npos ? text.size() : blank;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

long long number(std::string_view word) {
  return std::strtoll(std::string(word).c_str(), nullptr, 10);
}

// Reaps every listed process that is an ended child of ours, but `spared`: a child of ours keeps
// its pid until we reap it, so that pid names nothing else meanwhile.
void reap_ours(const std::vector<Process>& processes, pid_t spared = 0) {
  for (const Process& p : processes)
    if (p.parent == ::getpid() && p.ended() && p.pid != spared) ::waitpid(p.pid, nullptr, WNOHANG);
}

// Whether `leader` is a child of ours that nothing has reaped yet (running, or ended and awaiting
// its reaping).
bool unreaped_child(pid_t leader) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

std::optional<std::string> read_process_file(int fd, const std::string& what) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      if (!gone(errno)) ADD_FAILURE() << "cannot read " << what << ": " << std::strerror(errno);
      return std::nullopt;
    }
  }
}

std::optional<std::string> read_process_file_if_ours(pid_t pid, const char* file) {
  return read_proc(pid, file, true);
}

std::string command_line(pid_t pid) {
  std::string cmdline = read_proc(pid, "cmdline", true).value_or("");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::ranges::replace(cmdline, '\0', ' ');
  return cmdline;
}

std::optional<Process> read_process(pid_t pid) {
  const std::optional<std::string> stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  const size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // After the name: state, parent, group, session, then (the 22nd field of the line) the start.
  const std::vector<std::string_view> words = words_after(std::string_view(*stat).substr(close + 1));
  if (words.size() < 20 || words[0].empty()) return std::nullopt;
  Process p;
  p.pid = pid;
  p.name = stat->substr(open + 1, close - open - 1);
  p.state = words[0][0];
  p.parent = static_cast<pid_t>(number(words[1]));
  p.group = static_cast<pid_t>(number(words[2]));
  p.session = static_cast<pid_t>(number(words[3]));
  p.start = static_cast<unsigned long long>(number(words[19]));
  return p;
}

std::vector<Process> all_processes() {
  std::vector<Process> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "cannot list /proc: " << std::strerror(errno);
    return all;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto p = read_process(static_cast<pid_t>(std::atol(entry->d_name)))) all.push_back(*p);
  }
  ::closedir(proc);
  return all;
}

std::vector<Process> processes_below_us() {
  const std::vector<Process> all = all_processes();
  std::map<pid_t, pid_t> parent_of;
  for (const Process& p : all) parent_of[p.pid] = p.parent;
  const pid_t self = ::getpid();
  std::vector<Process> below;
  for (const Process& p : all) {
    if (p.pid == self) continue;
    // A chain longer than the table is a loop seen through a racing read.
    size_t steps = 0;
    for (pid_t up = p.parent; up > 1 && steps <= all.size(); ++steps) {
      if (up == self) {
        below.push_back(p);
        below.back().command = command_line(p.pid);
        break;
      }
      auto it = parent_of.find(up);
      if (it == parent_of.end()) break;
      up = it->second;
    }
  }
  return below;
}

bool signal_process(const Process& process, int signal) {
  // The handle names one process for good; it is that of the listed one when, after it was taken,
  // the pid still shows the listed start time and the process has not been reaped since (a
  // process keeps its pid until it is reaped, so the /proc read between was of it).
  Fd handle(::pidfd_open(process.pid, 0));
  if (handle.get() < 0) {
    if (errno != ESRCH) ADD_FAILURE() << "no process handle for pid " << process.pid << ": " << std::strerror(errno);
    return false;
  }
  const std::optional<Process> now = read_process(process.pid);
  if (!now || now->start != process.start) return false;
  if (::pidfd_send_signal(handle.get(), 0, nullptr, 0) != 0) return false;
  return ::pidfd_send_signal(handle.get(), signal, nullptr, 0) == 0;
}

std::vector<Process> end_processes_below_us(std::chrono::milliseconds grace,
                                            const std::function<bool(const Process&)>& keep) {
  auto below_not_kept = [&] {
    std::vector<Process> below = processes_below_us();
    if (keep) std::erase_if(below, keep);
    return below;
  };
  std::vector<Process> below = below_not_kept();
  // What was told to end (a server whose starter ended it without waiting) is given a moment.
  eventually(
      [&] {
        reap_ours(below);
        below = below_not_kept();
        return below.empty();
      },
      grace);
  std::vector<Process> running;
  for (const Process& p : below)
    if (!p.ended()) running.push_back(p);
  // Orphans of what ends become ours and are reaped on a later round.
  eventually([&] {
    for (const Process& p : below)
      if (!p.ended()) signal_process(p, SIGKILL);
    reap_ours(below);
    below = below_not_kept();
    return below.empty();
  });
  return running;
}

void end_process_group(pid_t leader) {
  if (leader <= 0) return;
  if (!unreaped_child(leader)) {
    ADD_FAILURE() << "pid " << leader << " is not a child of ours awaiting its reaping: its process "
                  << "group could be another's by now, so it is not ended";
    return;
  }
  // The leader, once it has ended, awaits its reaping until the rest of its group is gone: it is
  // no member then, but it holds the group's id.
  auto members_gone = [&] {
    std::vector<Process> members;
    for (const Process& p : all_processes())
      if (p.group == leader && !(p.pid == leader && p.ended())) members.push_back(p);
    reap_ours(members, leader);
    return members.empty();
  };
  ::kill(-leader, SIGTERM);
  // A short grace for an orderly end; what still runs then is killed.
  if (!eventually(members_gone, std::chrono::seconds(5))) {
    // Again on every look: a fork under way when a kill came may still bring a member.
    const bool gone_at_last = eventually([&] {
      ::kill(-leader, SIGKILL);
      return members_gone();
    });
    if (!gone_at_last) ADD_FAILURE() << "process group " << leader << " still has members after SIGKILL";
  }
  while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
  }
}

pid_t spawn_group_leader(const std::vector<std::string>& argv, const Environment& env,
                         const std::string& output) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::none_of(env, [&](const auto& added) { return added.first == name; }))
      entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &files, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return failed != 0 ? -1 : pid;
}

int wait_and_end_group(pid_t leader) {
  if (leader <= 0) return -1;
  siginfo_t info{};
  // Not reaped yet: its id stays the group's while what it left there is ended.
  while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  end_process_group(leader);
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env)
    : pid_(spawn_group_leader(argv, env)) {}

ChildProcess::~ChildProcess() {
  try {
    end_process_group(pid_);
  } catch (...) {  // only an allocation can fail here; a destructor lets nothing out
    ADD_FAILURE() << "ending the process group of pid " << pid_ << " failed";
  }
}

std::string describe(const std::vector<Process>& processes) {
  std::string text;
  for (const Process& p : processes)
    text += "pid " + std::to_string(p.pid) + " (" + p.name + "): " + p.command + "\n";
  return text;
}

}  // namespace test_support
