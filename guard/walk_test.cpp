/*
 * Tests for the tree walk, the unsorted walk with its skip, join_rel, is_executable_like and the
 * SHA-256 helpers. Each fixture test gets a fresh temporary folder. Walk tests build a small tree
 * and compare relative paths, full paths and lstat fields. The unsorted-walk test sorts what its
 * callbacks saw, because it gets entries in folder order. Hashing tests compare results against
 * sha256_hex and check the exact error codes returned.
 */
#include "guard/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guard/digest.h"
#include "platform/fd/regular.h"
#include "tests/support/temp_dir.h"

namespace integrity {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder as root_; the tree is empty until a test writes into it.
class WalkTest : public ::testing::Test {
 protected:
  // Returns the full path so a test can hand it straight to sha256_file or walk.
  fs::path write_file(const std::string& rel, std::string_view content = "") {
    test_support::write_file(root_ / rel, content);
    return root_ / rel;
  }

  // Reduces items to their relative paths so one EXPECT_EQ checks both the set and the order.
  static std::vector<std::string> rels(const std::vector<TreeItem>& items) {
    std::vector<std::string> out;
    for (const TreeItem& item : items) out.push_back(item.rel);
    return out;
  }

  test_support::TempDir dir_;
  // Members initialise in declaration order, so dir_ must stay declared above root_ for this to
  // read a live folder.
  const fs::path root_ = dir_.path();
};

TEST_F(WalkTest, ListsFilesAndSkipsEmptyFolders) {
  write_file("a/b.txt", "hello");
  write_file("a/c/d.bin", "x");
  // "e" stays empty and must leave no item, as walk keeps nothing for a folder.
  fs::create_directories(root_ / "e");

  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ((std::vector<std::string>{"a/b.txt", "a/c/d.bin"}), rels(*items));
  EXPECT_EQ(root_ / "a" / "b.txt", (*items)[0].full_path);
  EXPECT_EQ(root_ / "a" / "c" / "d.bin", (*items)[1].full_path);
  EXPECT_TRUE(S_ISREG((*items)[0].meta.st_mode));
  // Five is the length of "hello", read from lstat without opening the file.
  EXPECT_EQ(5, (*items)[0].meta.st_size);
  EXPECT_FALSE((*items)[0].is_symlink);
}

// The expected lists assume the filesystem fills d_type: with DT_UNKNOWN no entry would be offered
// to skip.
TEST_F(WalkTest, UnsortedWalkPassesOverSkippedEntriesButNeverFolders) {
  write_file("a/b.txt", "hello");
  write_file("a/c/d.bin", "x");
  write_file("top.exe", "MZ");
  fs::create_symlink("a", root_ / "link");
  // Names that are not UTF-8 reach their relative path only with a replacement character, so
  // that path does not lead to them: they are never offered, nor is anything inside them.
  write_file("odd\xff.bin", "x");
  // The folder's name is not exact, so every entry below it inherits exact == false and is never
  // offered either.
  write_file("odd\xfe/in.bin", "x");
  std::vector<std::string> asked, visited;
  const auto walked = walk_unsorted(
      root_,
      [&](std::string_view rel, const fs::path& folder, std::string_view name, const struct stat&) {
        visited.emplace_back(rel);
        // For a repaired name, rel holds U+FFFD bytes, so root_/rel does not equal the raw
        // folder/name path.
        if (!rel.starts_with("odd")) {
          EXPECT_EQ(root_ / std::string(rel), folder / std::string(name));
        }
      },
      [&](std::string_view rel) {
        asked.emplace_back(rel);
        // Returning true for "a/b.txt" and "link" keeps both out of visited; "link" is a symbolic
        // link, not a folder, so it is offered.
        return rel == "a/b.txt" || rel == "link";
      });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  std::sort(asked.begin(), asked.end());
  std::sort(visited.begin(), visited.end());
  // Folders ("a", "a/c") are never offered for skipping; what is skipped is not visited.
  EXPECT_EQ((std::vector<std::string>{"a/b.txt", "a/c/d.bin", "link", "top.exe"}), asked);
  // Each invalid byte became EF BF BD (U+FFFD in UTF-8), so both odd entries were still visited,
  // just not offered to skip.
  EXPECT_EQ((std::vector<std::string>{"a/c/d.bin", "odd\xef\xbf\xbd.bin", "odd\xef\xbf\xbd/in.bin", "top.exe"}),
            visited);
  // Without a skip it visits exactly what walk lists.
  visited.clear();
  ASSERT_TRUE(walk_unsorted(root_, [&](std::string_view rel, const fs::path&, std::string_view, const struct stat&) {
                visited.emplace_back(rel);
              }).has_value());
  std::sort(visited.begin(), visited.end());
  // walk returns the same entries sorted, so sorting the visited list makes the two directly
  // comparable.
  EXPECT_EQ(rels(*walk(root_)), visited);
}

TEST_F(WalkTest, EmptyRootGivesNoItems) {
  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

// Byte order of the whole relative path: upper case before lower case, a prefix before its
// extensions, "." before "/" (so "b.txt" comes before "b/X", unlike a per-folder order), and
// non-ASCII after ASCII.
TEST_F(WalkTest, SortsByBytes) {
  // Traced: 'B' (0x42) and 'Z' sort before 'a'; "b.txt" precedes "b/X" because '.' is 0x2E and '/'
  // is 0x2F; 0xC3 sorts after every ASCII byte.
  for (const char* rel : {"b/x", "\xc3\xa9", "aa", "b.txt", "a", "B", "b/X", "a.txt", "Z/z"}) {
    write_file(rel);
  }
  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ((std::vector<std::string>{"B", "Z/z", "a", "a.txt", "aa", "b.txt", "b/X", "b/x",
                                      "\xc3\xa9"}),
            rels(*items));
}

TEST_F(WalkTest, SymlinkToFolderIsOneItemAndNotFollowed) {
  write_file("real/inside.txt");
  fs::create_directory_symlink("real", root_ / "lib");
  fs::create_symlink("nowhere", root_ / "dangling");

  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ((std::vector<std::string>{"dangling", "lib", "real/inside.txt"}), rels(*items));
  // Items 0 and 1 are "dangling" and "lib"; the dangling link is still an item because lstat never
  // looks at its target.
  for (size_t i : {0, 1}) {
    EXPECT_TRUE((*items)[i].is_symlink) << (*items)[i].rel;
    EXPECT_TRUE(S_ISLNK((*items)[i].meta.st_mode)) << (*items)[i].rel;
  }
  EXPECT_FALSE((*items)[2].is_symlink);
}

TEST_F(WalkTest, RootGivenAsSymlinkIsFollowed) {
  write_file("tree/f");
  fs::create_directory_symlink(root_ / "tree", root_ / "link");

  const auto items = walk(root_ / "link");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ((std::vector<std::string>{"f"}), rels(*items));
  // full_path is built from the root as given, so it keeps the "link" part rather than the
  // resolved "tree".
  EXPECT_EQ(root_ / "link" / "f", (*items)[0].full_path);
}

TEST_F(WalkTest, SpecialFilesAreItems) {
  ASSERT_EQ(0, mkfifo((root_ / "pipe").c_str(), 0600));
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root_ / "sock").string();
  // address was zero-initialised, so copying without the terminator still leaves a NUL when the
  // path is shorter than sun_path.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding creates the socket file in the tree; it stays after the descriptor is closed.
  const int bound = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // Closed before the assertion so a failed bind does not leak the descriptor.
  close(sock);
  ASSERT_EQ(0, bound);

  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ((std::vector<std::string>{"pipe", "sock"}), rels(*items));
  EXPECT_TRUE(S_ISFIFO((*items)[0].meta.st_mode));
  EXPECT_TRUE(S_ISSOCK((*items)[1].meta.st_mode));
}

TEST_F(WalkTest, NonUtf8NameIsRepairedInRelButReachableByFullPath) {
  // Two invalid bytes in a row, each replaced on its own, give two U+FFFD sequences in rel.
  const std::string raw_name = "bad\xff\xfe.bin";
  write_file("dir/" + raw_name, "content");

  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(1u, items->size());
  EXPECT_EQ("dir/bad\xef\xbf\xbd\xef\xbf\xbd.bin", (*items)[0].rel);
  EXPECT_EQ(root_ / "dir" / raw_name, (*items)[0].full_path);
  const auto digest = sha256_file((*items)[0].full_path);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(integrity::sha256_hex("content"), *digest);
}

// Both names repair to the same rel; which one comes first is readdir's order, which the stable
// sort keeps, so only the values and the distinct full paths are checked.
TEST_F(WalkTest, RepairedNamesThatCollideKeepTheirOrder) {
  write_file("x\xff");
  write_file("x\xfe");
  const auto items = walk(root_);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(2u, items->size());
  EXPECT_EQ("x\xef\xbf\xbd", (*items)[0].rel);
  EXPECT_EQ("x\xef\xbf\xbd", (*items)[1].rel);
  EXPECT_NE((*items)[0].full_path, (*items)[1].full_path);
}

TEST_F(WalkTest, UnreadableSubfolderFailsTheWholeWalk) {
  write_file("ok.txt");
  write_file("deep/locked/secret");
  // With no permissions, opening the folder with open() fails with EACCES, and walk returns that
  // error unchanged.
  fs::permissions(root_ / "deep" / "locked", fs::perms::none);
  auto check = [&] {
    const auto items = walk(root_);
    return !items.has_value() && items.error() == std::errc::permission_denied;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Permission bits do not stop root: walk as an unprivileged user in a child process, with the
  // folders on the way open to everyone.
  for (fs::path p = root_; p != p.root_path(); p = p.parent_path()) {
    if (p == root_ / "deep" / "locked") continue;
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  // "deep" lies below root_, which the upward loop never visits, so it is opened separately.
  fs::permissions(root_ / "deep", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user: after setuid gives up privilege, setgid would fail.
    // Exit code 2 marks that failure.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the walk did not fail with permission denied; 2: no unprivileged user";
}

TEST_F(WalkTest, MissingRootOrFileRootFails) {
  const auto missing = walk(root_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::errc::no_such_file_or_directory, missing.error());

  const fs::path file = write_file("file");
  const auto not_folder = walk(file);
  ASSERT_FALSE(not_folder.has_value());
  // O_DIRECTORY makes open fail with ENOTDIR on a regular file.
  EXPECT_EQ(std::errc::not_a_directory, not_folder.error());

  fs::create_symlink("file", root_ / "link-to-file");
  const auto link_to_file = walk(root_ / "link-to-file");
  ASSERT_FALSE(link_to_file.has_value());
  // The root is opened without O_NOFOLLOW, so the link is followed and the result is ENOTDIR
  // rather than a link error.
  EXPECT_EQ(std::errc::not_a_directory, link_to_file.error());
}

TEST(JoinRelTest, AppendsEachPart) {
  EXPECT_EQ(fs::path("/g/bin/tool"), join_rel("/g", "bin/tool"));
  // Appending to a path ending in "/" adds no second separator.
  EXPECT_EQ(fs::path("/g/tool"), join_rel("/g/", "tool"));
  EXPECT_EQ(fs::path("g/a b/c.d/e"), join_rel("g", "a b/c.d/e"));
  // The string form is checked as well, so equal-comparing paths with a doubled "/" cannot pass.
  EXPECT_EQ("/g/bin/tool", join_rel("/g", "bin/tool").string());
}

struct ExecutableCase {
  const char* rel;
  mode_t mode;
  bool expected;
};

TEST(IsExecutableLikeTest, Table) {
  // Cases trace the last-dot rule: "x/.sh" ends in "sh"; "libgame.so.1" ends in "1"; "noext." ends
  // in an empty text. "Contents/MacOS/runner" has no "/" before "contents". 0645 counts through
  // the others' execute bit.
  const ExecutableCase cases[] = {
      {"Tool.EXE", 0644, true},
      {"setup.ps1", 0644, true},
      {"x/.sh", 0644, true},
      {"lib/libgame.so", 0644, true},
      {"a.dll", 0644, true},
      {"run.bat", 0644, true},
      {"run.cmd", 0644, true},
      {"old.com", 0644, true},
      {"saver.scr", 0644, true},
      {"install.msi", 0644, true},
      {"driver.sys", 0644, true},
      {"Other.app", 0644, true},
      {"addon.node", 0644, true},
      {"libx.DYLIB", 0644, true},
      {"plugin.bundle", 0644, true},
      {"Kit.framework", 0644, true},
      {"data.pak", 0644, false},
      {"archive.tar.gz", 0644, false},
      {"README", 0644, false},
      {"lib/libgame.so.1", 0644, false},
      {"a.exe.txt", 0644, false},
      {"game.exe2", 0644, false},
      {"noext.", 0644, false},
      {"Game.app/Contents/MacOS/Game", 0644, true},
      {"Game.app/Contents/Frameworks/x.dat", 0644, true},
      {"game.APP/CONTENTS/PLUGINS/p", 0644, true},
      {"g/Contents/Library/QuickLook/q", 0644, true},
      {"Game.app/Contents/Resources/x.dat", 0644, false},
      {"Contents/MacOS/runner", 0644, false},
      {"dir.app/readme", 0644, false},
      {"Contents/MacOSX/runner", 0644, false},
      {"data.pak", 0744, true},
      {"README", 0754, true},
      {"README", 0645, true},
      {"README", 0654, true},
      {"README", 0666, false},
  };
  for (const ExecutableCase& c : cases) {
    // Zeroed first; only st_mode is set because is_executable_like reads nothing else from meta.
    struct stat meta {};
    meta.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(c.expected, is_executable_like(c.rel, meta))
        << c.rel << " with mode " << std::oct << c.mode;
  }
}

TEST_F(WalkTest, Sha256FileMatchesTheDigestOfTheContent) {
  // Sizes straddle the 65,536-byte buffer: 65,537 needs two reads plus one that ends the loop;
  // 200,000 is three full chunks and 3,392 bytes.
  for (size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    const fs::path path = write_file(fmt::format("f{}", size), content);
    const auto digest = sha256_file(path);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(integrity::sha256_hex(content), *digest) << size << " bytes";
  }
  // Pins the hex output for empty content to a fixed string, independent of sha256_hex.
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            *sha256_file(root_ / "f0"));
}

TEST_F(WalkTest, Sha256FileReturnsTheError) {
  const auto missing = sha256_file(root_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::errc::no_such_file_or_directory, missing.error());

  // A folder is refused.
  const auto folder = sha256_file(root_);
  ASSERT_FALSE(folder.has_value());
  // A folder is refused before any read, with is_a_directory rather than a read error.
  EXPECT_EQ(std::errc::is_a_directory, folder.error());
}

// Only a regular file is read: a pipe or device would block or never end, and a link could
// lead anywhere. Each is refused at once with its own error.
TEST_F(WalkTest, Sha256FileRefusesEverythingButARegularFile) {
  const fs::path file = write_file("file", "content");
  ASSERT_EQ(0, mkfifo((root_ / "fifo").c_str(), 0600));
  fs::create_symlink(file, root_ / "link");
  fs::create_symlink("/dev/zero", root_ / "zero-link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const struct {
    fs::path path;
    std::error_code error;
  } cases[] = {
      {root_ / "fifo", fd::FileError::not_regular},
      {"/dev/zero", fd::FileError::not_regular},
      {root_ / "link", fd::FileError::symbolic_link},
      {root_ / "zero-link", fd::FileError::symbolic_link},
      {root_ / "dangling", std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& c : cases) {
    const auto digest = sha256_file(c.path);
    ASSERT_FALSE(digest.has_value()) << c.path;
    EXPECT_EQ(c.error, digest.error()) << c.path << ": " << digest.error().message();
  }
  // The same names relative to the folder opened as the tree check opens its root.
  const int folder = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const auto& c : cases) {
    // Only entries directly in root_ can be named from this folder, so "/dev/zero" is left out.
    if (c.path.parent_path() != root_) continue;
    const auto digest = sha256_file_at(folder, c.path.filename().c_str());
    ASSERT_FALSE(digest.has_value()) << c.path;
    EXPECT_EQ(c.error, digest.error()) << c.path << ": " << digest.error().message();
  }
  const auto missing = sha256_file_at(folder, "missing");
  EXPECT_EQ(std::errc::no_such_file_or_directory, missing.error());
  write_file("sub/inner", "inner content");
  // A relative path containing "/" is resolved below the open folder as well.
  EXPECT_EQ(integrity::sha256_hex("inner content"), sha256_file_at(folder, "sub/inner").value_or(""));
  EXPECT_EQ(*sha256_file(file), sha256_file_at(folder, "file").value_or(""));
  ::close(folder);
  // The error category supplies readable messages for the two fd::FileError codes.
  EXPECT_EQ("not a regular file", std::error_code(fd::FileError::not_regular).message());
  EXPECT_EQ("is a symbolic link", std::error_code(fd::FileError::symbolic_link).message());
  EXPECT_TRUE(sha256_file(file).has_value());
}

}  // namespace
}  // namespace integrity
