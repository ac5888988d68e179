#include "launcher/shell/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd/file.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(WriteAtomicTest, TempSiblingNames) {
  const struct {
    const char* target;
    const char* sibling;
  } cases[] = {
      {"settings.json", "settings.tmp"},
      {"cache/manifest.json", "cache/manifest.tmp"},
      {"/r/verify-cache.json", "/r/verify-cache.tmp"},
      {"/r/a.tar.gz", "/r/a.tar.tmp"},
      {"/r/cache", "/r/cache.tmp"},
      {"/r/.x", "/r/.x.tmp"},
      {"/r/.x.json", "/r/.x.tmp"},
      {"/r/a.", "/r/a.tmp"},
      {"/r/a.tmp", "/r/a.tmp.tmp"},
      {"/r/dir.d/plain", "/r/dir.d/plain.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::path(c.sibling), files::temp_sibling(c.target)) << c.target;
}

TEST(WriteAtomicTest, CreatesMissingFoldersAndLeavesNoSibling) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/settings.json";
  ASSERT_TRUE(files::write_atomic(target, "{\"x\":1}").has_value());
  EXPECT_EQ("{\"x\":1}", read_file(target));
  EXPECT_FALSE(fs::exists(dir / "a/b/c/settings.tmp"));
}

TEST(WriteAtomicTest, ReplacesLongerFileAndStaleSiblingExactly) {
  TempDir dir;
  const fs::path target = dir / "manifest.json";
  write_file(target, std::string(5000, 'o'));
  // A sibling left behind by a failed write, longer than what comes next.
  write_file(dir / "manifest.tmp", std::string(9000, 's'));
  ASSERT_TRUE(files::write_atomic(target, "new").has_value());
  EXPECT_EQ("new", read_file(target));
  EXPECT_FALSE(fs::exists(dir / "manifest.tmp"));

  ASSERT_TRUE(files::write_atomic(target, "").has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ("", read_file(target));
}

// The two halves: the whole new file waits in the sibling, over a longer stale one, while the
// target keeps its old bytes; the commit puts exactly those bytes in place.
TEST(WriteAtomicTest, TemporaryFileWaitsForItsCommit) {
  TempDir dir;
  const fs::path target = dir / "integrity.json";
  write_file(target, "old");
  write_file(dir / "integrity.tmp", std::string(9000, 's'));
  ASSERT_TRUE(files::write_temp(target, "new bytes").has_value());
  EXPECT_EQ("old", read_file(target));
  EXPECT_EQ("new bytes", read_file(dir / "integrity.tmp"));
  ASSERT_TRUE(files::commit_temp(target).has_value());
  EXPECT_EQ("new bytes", read_file(target));
  EXPECT_FALSE(fs::exists(dir / "integrity.tmp"));
  auto again = files::commit_temp(target);  // nothing left to commit
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("err.disk: No such file or directory (os error 2)", again.error().text());
  EXPECT_EQ("new bytes", read_file(target));
}

TEST(WriteAtomicTest, FailedWriteLeavesOldTargetIntact) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "old");
  // The sibling's name is taken by a folder: the temporary file cannot be opened.
  write_file(dir / "settings.tmp/keep", "k");
  auto r = files::write_atomic(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ("Is a directory (os error 21)", r.error().detail);
  EXPECT_EQ("old", read_file(target));
}

// A folder the writer may not write to: "err.permission", the target untouched.
TEST(WriteAtomicTest, RefusedPermissionIsItsOwnKey) {
  TempDir dir;
  const fs::path target = dir / "locked/settings.json";
  write_file(target, "old");
  fs::permissions(dir / "locked", fs::perms(0555));
  test_support::open_to_everyone(dir / "locked");
  const std::string outcome = test_support::run_unprivileged([&] {
    auto r = files::write_atomic(target, "new");
    return r ? std::string("written") : r.error().text();
  });
  EXPECT_EQ("err.permission: Permission denied (os error 13)", outcome);
  EXPECT_EQ("old", read_file(target));
  fs::permissions(dir / "locked", fs::perms(0755));
}

// A writer of the same target that keeps its lock: a bounded write gives up with "err.disk" and
// leaves the target alone; once the lock is free the same write goes through.
TEST(WriteAtomicTest, BoundedLockWaitGivesUp) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "old");
  const int holder = ::open((dir / "settings.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::flock(holder, LOCK_EX));  // another open file: it conflicts like another process
  auto r = files::write_atomic(target, "new", std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ("err.disk: Resource temporarily unavailable (os error 11)", r.error().text());
  EXPECT_EQ("old", read_file(target));
  ::close(holder);
  ASSERT_TRUE(files::write_atomic(target, "new", std::chrono::milliseconds(50)));
  EXPECT_EQ("new", read_file(target));
}

// The sibling is written only when it is a regular file: a pipe there (with a reader waiting at
// its other end) or a link is refused at once, and neither the pipe nor the link's target gets a
// byte. The target keeps its old content.
TEST(WriteAtomicTest, SiblingThatIsAPipeOrLinkIsRefused) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  const fs::path sibling = dir / "settings.tmp";
  write_file(target, "old");
  {
    auto reader = test_support::FifoPeer::listening(sibling);
    auto r = files::write_atomic(target, "new");
    EXPECT_EQ("err.disk: not a regular file", r ? "written" : r.error().text());
    EXPECT_EQ("", reader->received());
  }
  fs::remove(sibling);
  write_file(dir / "elsewhere", "untouched");
  for (const fs::path& to : {dir / "elsewhere", dir / "nowhere"}) {
    fs::create_symlink(to, sibling);
    auto r = files::write_atomic(target, "new");
    EXPECT_EQ("err.disk: is a symbolic link", r ? "written" : r.error().text()) << to;
    fs::remove(sibling);
  }
  EXPECT_EQ("untouched", read_file(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ("old", read_file(target));
}

// A pipe or link standing at the target itself is replaced by the rename: the new file is a
// regular file and the link's target keeps its content.
TEST(WriteAtomicTest, TargetThatIsAPipeOrLinkIsReplaced) {
  TempDir dir;
  const fs::path target = dir / "manifest.json";
  {
    auto reader = test_support::FifoPeer::listening(target);
    ASSERT_TRUE(files::write_atomic(target, "new"));
    EXPECT_EQ("", reader->received());
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ("new", read_file(target));
  write_file(dir / "elsewhere", "untouched");
  fs::remove(target);
  fs::create_symlink(dir / "elsewhere", target);
  ASSERT_TRUE(files::write_atomic(target, "newer"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ("newer", read_file(target));
  EXPECT_EQ("untouched", read_file(dir / "elsewhere"));
}

TEST(WriteAtomicTest, FailedMoveKeepsTargetAndSibling) {
  TempDir dir;
  // The target is a folder with content: the final rename is refused.
  const fs::path target = dir / "verify-cache.json";
  write_file(target / "inside", "x");
  auto r = files::write_atomic(target, "new bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ("x", read_file(target / "inside"));
  EXPECT_EQ("new bytes", read_file(dir / "verify-cache.tmp"));
}

TEST(WriteAtomicTest, ParentThatIsAFileFails) {
  TempDir dir;
  write_file(dir / "file", "f");
  auto r = files::write_atomic(dir / "file/sub/x.json", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ("f", read_file(dir / "file"));
}

TEST(WriteAtomicTest, PathWithoutFileNameIsRefused) {
  TempDir dir;
  auto r = files::write_atomic(dir.path() / "", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ("Is a directory (os error 21)", r.error().detail);
}

// Complete contents of very different sizes, so that two writers sharing one temporary file
// would leave a mixture (a long file's tail after a short one) that no content equals.
std::vector<std::string> contents(char first, int n) {
  std::vector<std::string> out;
  const size_t sizes[] = {1, 70000, 13, 4096 * 5 + 3, 250000, 600};
  for (int i = 0; i < n; ++i) out.emplace_back(sizes[i % 6], static_cast<char>(first + i));
  return out;
}

// Reads `target` until `stop`; counts reads whose bytes are not one of `allowed`.
void read_until(const fs::path& target, const std::set<std::string>& allowed,
                const std::atomic<bool>& stop, std::atomic<int>& bad, std::atomic<int>& reads) {
  while (!stop.load()) {
    std::string got = read_file(target);
    if (!allowed.contains(got)) ++bad;
    ++reads;
  }
}

TEST(WriteAtomicTest, ConcurrentThreadsAndProcessesNeverMixContents) {
  TempDir dir;
  const fs::path target = dir / "shared/settings.json";
  const auto all = contents('a', 6);
  ASSERT_TRUE(files::write_atomic(target, all[0]).has_value());
  constexpr int kRounds = 60;

  // Two other processes write contents 4 and 5; they are forked before any thread starts.
  std::vector<pid_t> children;
  for (int p = 4; p < 6; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i)
        if (!files::write_atomic(target, all[p])) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0}, failures{0};
  std::thread reader(read_until, target, std::set<std::string>(all.begin(), all.end()),
                     std::cref(stop), std::ref(bad), std::ref(reads));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        if (!files::write_atomic(target, all[t])) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process failed";
  }
  stop = true;
  reader.join();

  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  EXPECT_TRUE(std::set<std::string>(all.begin(), all.end()).contains(read_file(target)));
  EXPECT_FALSE(fs::exists(dir / "shared/settings.tmp"));
}

TEST(WriteAtomicTest, TargetsSharingASiblingKeepTheirOwnContents) {
  TempDir dir;
  // "a.json" and "a.txt" are both written through "a.tmp".
  const fs::path json_target = dir / "a.json";
  const fs::path txt_target = dir / "a.txt";
  const auto json_contents = contents('j', 3);
  const auto txt_contents = contents('t', 3);
  ASSERT_TRUE(files::write_atomic(json_target, json_contents[0]).has_value());
  ASSERT_TRUE(files::write_atomic(txt_target, txt_contents[0]).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0}, failures{0};
  std::thread json_reader(read_until, json_target,
                          std::set<std::string>(json_contents.begin(), json_contents.end()),
                          std::cref(stop), std::ref(bad), std::ref(reads));
  std::thread txt_reader(read_until, txt_target,
                         std::set<std::string>(txt_contents.begin(), txt_contents.end()),
                         std::cref(stop), std::ref(bad), std::ref(reads));
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (!files::write_atomic(json_target, json_contents[t])) ++failures;
        if (!files::write_atomic(txt_target, txt_contents[t])) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  json_reader.join();
  txt_reader.join();

  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
}

// Written in the folder opened once: a link that takes the folder's path afterwards is not
// followed, and what it leads to is untouched.
TEST(WriteAtomicTest, WrittenInTheFolderOpenedOnce) {
  TempDir dir;
  fs::create_directories(dir / "cache");
  write_file(dir / "theirs/news.json", "theirs");
  fd::File folder(::open((dir / "cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  fs::rename(dir / "cache", dir / "moved");
  fs::create_symlink(dir / "theirs", dir / "cache");
  ASSERT_TRUE(files::write_atomic_at(folder.fd(), "news.json", "ours"));
  EXPECT_EQ("ours", read_file(dir / "moved/news.json"));
  EXPECT_FALSE(fs::exists(dir / "moved/news.tmp"));
  EXPECT_EQ("theirs", read_file(dir / "theirs/news.json"));
  EXPECT_EQ(std::vector<fs::path>{dir / "theirs/news.json"},
            std::vector<fs::path>(fs::directory_iterator(dir / "theirs"), fs::directory_iterator()));
}

}  // namespace
