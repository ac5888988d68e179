#include "tests/support/unprivileged.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// The user nobody and its group, whom a child of a root process becomes.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

}  // namespace

std::string run_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  return run_in_child(body);
}

std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
      ::_exit(2);
    // An exception must not reach the test runner: the child would go on with the other tests.
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("the child threw: ") + e.what();
    } catch (...) {
      out = "the child threw";
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the unprivileged child died";
  if (WEXITSTATUS(status) == 2) return "no unprivileged user";
  if (WEXITSTATUS(status) != 0) return "the unprivileged child failed";
  return out;
}

bool forbid_new_threads() {
  const struct rlimit none {0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

void open_to_everyone(const fs::path& folder) {
  for (fs::path p = fs::absolute(folder); ; p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                           fs::perms::group_exec, fs::perm_options::add);
    if (p == p.root_path()) break;
  }
}

bool hand_to_unprivileged(const fs::path& folder) {
  if (::geteuid() != 0) return true;
  if (::lchown(folder.c_str(), kNobody, kNogroup) != 0) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (::lchown(it->path().c_str(), kNobody, kNogroup) != 0) return false;
  return !ec;
}

}  // namespace test_support
