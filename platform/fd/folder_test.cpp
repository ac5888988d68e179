#include "platform/fd/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "platform/fd/disk.h"
#include "platform/fd/regular.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    write_file(dir / "theirs/photo.jpg", "pixels");
    write_file(dir / "theirs/deep/notes.txt", "call home");
    fs::create_directories(dir / "ours");
  }

  void expect_theirs_untouched() {
    EXPECT_EQ("pixels", read_file(dir / "theirs/photo.jpg"));
    EXPECT_EQ("call home", read_file(dir / "theirs/deep/notes.txt"));
    EXPECT_EQ((std::set<std::string>{"deep", "photo.jpg"}), names(dir / "theirs"));
  }

  TempDir dir;
};

// Whatever stands at the name goes, and nothing that a link leads to: a link at the top, a link
// to a folder inside a folder being removed, a link to a file inside it.
TEST_F(FolderTest, RemoveAtNeverFollowsALink) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"file", [](const fs::path& p) { write_file(p, "x"); }},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(dir / "theirs", p); }},
      {"link that leads nowhere", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }},
      {"folder holding links", [&](const fs::path& p) {
         write_file(p / "a/b/c.txt", "c");
         fs::create_symlink(dir / "theirs", p / "a/to-folder");
         fs::create_symlink(dir / "theirs/photo.jpg", p / "a/b/to-file");
         ASSERT_EQ(0, ::mkfifo((p / "a/pipe").c_str(), 0600));
       }},
      {"nothing at all", [](const fs::path&) {}},
  };
  auto ours = fd::open_folder(dir / "ours");
  ASSERT_TRUE(ours);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / "ours/entry");
    EXPECT_FALSE(fd::remove_at(ours->fd(), "entry"));
    EXPECT_EQ(std::set<std::string>{}, names(dir / "ours"));
    expect_theirs_untouched();
  }
}

// A folder reached through a link is refused by the opener of entries and by the maker, which
// leaves the link in place; a missing folder is made.
TEST_F(FolderTest, EntriesAreOpenedAsFoldersOnlyWhenTheyAreReal) {
  auto ours = fd::open_folder(dir / "ours");
  ASSERT_TRUE(ours);
  fs::create_symlink(dir / "theirs", dir / "ours/packages");
  EXPECT_EQ("is a symbolic link", fd::open_folder_at(ours->fd(), "packages").error().message());
  EXPECT_EQ("is a symbolic link", fd::make_folder_at(ours->fd(), "packages").error().message());
  EXPECT_TRUE(fs::is_symlink(dir / "ours/packages"));
  write_file(dir / "ours/file", "x");
  EXPECT_EQ(std::errc::not_a_directory, fd::open_folder_at(ours->fd(), "file").error());
  EXPECT_EQ(std::errc::no_such_file_or_directory, fd::open_folder_at(ours->fd(), "missing").error());
  auto made = fd::make_folder_at(ours->fd(), "fresh");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "ours/fresh")));
  EXPECT_TRUE(fd::make_folder_at(ours->fd(), "fresh"));  // an existing folder is fine
  auto st = fd::status_at(ours->fd(), "packages");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(fd::status_at(ours->fd(), "missing"));
  EXPECT_EQ(0, fd::sync(made->fd()));
  EXPECT_EQ(0, fd::sync_file_system(made->fd()));
  expect_theirs_untouched();
}

// One of our own folders below folders that are the player's: the folders above are made and
// followed even through a link, a link at its own name is refused and left in place.
TEST_F(FolderTest, OwnFolderIsOpenedWithoutFollowingItsOwnName) {
  fs::create_symlink(dir / "theirs", dir / "chosen");
  const struct {
    fs::path path;
    std::optional<fs::path> opened;  // the real folder opened, or none for "is a symbolic link"
  } cases[] = {
      {dir / "ours/missing/downloads", dir / "ours/missing/downloads"},
      {dir / "ours/missing/downloads/", dir / "ours/missing/downloads"},
      {dir / "chosen/downloads", dir / "theirs/downloads"},
      {dir / "chosen", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto own = fd::make_own_folder(fd::real_disk(), c.path);
    if (!c.opened) {
      ASSERT_FALSE(own);
      EXPECT_EQ("is a symbolic link", own.error().message());
      EXPECT_TRUE(fs::is_symlink(c.path));
      continue;
    }
    ASSERT_TRUE(own) << own.error().message();
    struct stat held {};
    ASSERT_EQ(0, ::fstat(own->fd(), &held));
    EXPECT_EQ(fs::status(*c.opened).type(), fs::file_type::directory);
    struct stat named {};
    ASSERT_EQ(0, ::stat(c.opened->c_str(), &named));
    EXPECT_EQ(named.st_ino, held.st_ino);
  }
  fs::remove_all(dir / "theirs/downloads");
  expect_theirs_untouched();
}

}  // namespace
