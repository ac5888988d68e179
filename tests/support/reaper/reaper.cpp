#include "tests/support/reaper/reaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "tests/support/eventually.h"

namespace test_support {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One process as /proc/<pid>/stat shows it, without its command line; nothing when it is gone.
std::optional<Process> read_process(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
    return std::nullopt;
  Process p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  // After ") ": the state, the parent, the process group.
  const char* rest = stat.c_str() + close + 2;
  p.state = *rest;
  char* end = nullptr;
  p.parent = static_cast<pid_t>(std::strtol(rest + 1, &end, 10));
  p.group = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return p;
}

// The command line of a process, words joined by blanks.
std::string command_of(pid_t pid) {
  std::string cmdline = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::ranges::replace(cmdline, '\0', ' ');
  return cmdline;
}

std::vector<Process> all_processes() {
  std::vector<Process> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto p = read_process(static_cast<pid_t>(std::atol(name.c_str())))) all.push_back(*p);
  }
  return all;
}

// Reaps every listed process that is an ended child of ours.
void reap_ours(const std::vector<Process>& processes) {
  for (const Process& p : processes)
    if (p.parent == ::getpid() && p.ended()) ::waitpid(p.pid, nullptr, WNOHANG);
}

}  // namespace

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
        below.back().command = command_of(p.pid);
        break;
      }
      auto it = parent_of.find(up);
      if (it == parent_of.end()) break;
      up = it->second;
    }
  }
  return below;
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
      if (!p.ended()) ::kill(p.pid, SIGKILL);
    reap_ours(below);
    below = below_not_kept();
    return below.empty();
  });
  return running;
}

void end_process_group(pid_t leader) {
  if (leader <= 0) return;
  auto members_gone = [&] {
    std::vector<Process> members;
    for (const Process& p : all_processes())
      if (p.group == leader) members.push_back(p);
    reap_ours(members);
    return members.empty();
  };
  if (::kill(-leader, SIGTERM) != 0 && errno == ESRCH) return;  // the group is gone already
  // A short grace for an orderly end; what still runs then is killed.
  if (eventually(members_gone, std::chrono::seconds(5))) return;
  ::kill(-leader, SIGKILL);
  eventually(members_gone);
}

std::string describe(const std::vector<Process>& processes) {
  std::string text;
  for (const Process& p : processes)
    text += "pid " + std::to_string(p.pid) + " (" + p.name + "): " + p.command + "\n";
  return text;
}

}  // namespace test_support
