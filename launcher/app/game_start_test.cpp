// Starting the game when the launcher is out of threads: the game runs, so the start succeeds.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/flows/install.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

// How many processes and threads the real user of this process has now.
rlim_t tasks_of_this_user() {
  rlim_t count = 0;
  const unsigned uid = ::getuid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Processes only: "self" would count this one twice.
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      unsigned real = 0;
      if (std::istringstream(line.substr(4)) >> real && real == uid)
        for (auto t = fs::directory_iterator(entry.path() / "task", ec); !ec && t != fs::directory_iterator(); t.increment(ec))
          ++count;
      break;
    }
  }
  return count;
}

TEST(GameStart, AGameStartedWithoutAThreadToWaitForItIsStillAStart) {
  test_support::TempDir dir;
  test_support::open_to_everyone(dir.path());
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  const fs::path game = dir.path() / "game.sh";
  const fs::path marker = dir.path() / "started";
  // It stays a while, so that it still counts against the limit when the thread is tried.
  std::ofstream(game) << "#!/bin/sh\necho $$ > '" << marker.string() << "'\nexec sleep 2\n";
  fs::permissions(game, fs::perms::all, fs::perm_options::add);

  const std::string out = test_support::run_in_child([&]() -> std::string {
    // Room for exactly one more process: the game. The thread that would wait for it cannot start.
    const rlim_t now = tasks_of_this_user();
    const struct rlimit one_more {now + 1, now + 1};
    if (::setrlimit(RLIMIT_NPROC, &one_more) != 0) return "no limit";
    auto started = install::launch(game);
    if (!started) return started.error().text();
    return "started";
  });
  ASSERT_EQ("started", out);
  // The game says its process once it runs; the test ends it.
  pid_t pid = 0;
  EXPECT_TRUE(test_support::eventually([&] {
    std::ifstream in(marker);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
