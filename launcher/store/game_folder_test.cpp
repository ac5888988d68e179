#include "launcher/store/game_folder.h"

#include <gtest/gtest.h>

#include "platform/fd/folder.h"
#include "tests/support/manifests.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TreeFiles;
using test_support::write_file;

// Only what lies below the tree goes: a path with an empty, "." or ".." part, or one whose folder
// on the way is a link, removes nothing, wherever it would lead.
TEST(GameFolder, RemovalStaysBelowTheTree) {
  test_support::TempDir dir;
  const fs::path tree = dir / "game";
  struct Case {
    const char* rel;
    bool removed;  // whether "game/data/x" is gone afterwards
  };
  const Case cases[] = {
      {"data/x", true},        {"../outside", false}, {"data/../../outside", false}, {"data/../data/x", false},
      {"./data/x", false},     {"data//x", false},    {"", false},                   {"/data/x", false},
      {"link/outside", false}, {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::remove_all(dir.path());
    write_file(tree / "data/x", "x");
    write_file(dir / "outside", "theirs");
    fs::create_symlink(dir.path(), tree / "link");
    auto opened = fd::open_folder(tree);
    ASSERT_TRUE(opened);
    game_folder::remove_below(fd::real_disk(), opened->fd(), c.rel);
    EXPECT_EQ(!c.removed, fs::exists(tree / "data/x"));
    EXPECT_EQ("theirs", read_file(dir / "outside"));
    EXPECT_TRUE(fs::is_symlink(tree / "link"));
  }
}

// The files in which two releases differ, and which of them a tree's content agrees with there.
TEST(GameFolder, ContentDecidesWhereTwoManifestsDiffer) {
  const TreeFiles older = {{"bin/game", "v1"}, {"data/a", "aaaa"}, {"data/gone", "g"}};
  const TreeFiles newer = {{"bin/game", "v2"}, {"data/a", "aaaa"}, {"data/new", "n"}};
  const auto m_old = test_support::manifest_for(older, "bin/game");
  const auto m_new = test_support::manifest_for(newer, "bin/game");
  std::vector<std::string> differ = game_folder::differing(m_old, m_new);
  std::sort(differ.begin(), differ.end());
  EXPECT_EQ((std::vector<std::string>{"bin/game", "data/gone", "data/new"}), differ);
  EXPECT_TRUE(game_folder::differing(m_old, m_old).empty());

  struct Case {
    const char* name;
    TreeFiles files;
    bool old_agrees, new_agrees;
  };
  TreeFiles mixed = newer;
  mixed["data/gone"] = "g";
  TreeFiles newer_short = newer;
  newer_short.erase("data/new");
  const Case cases[] = {
      {"the older tree", older, true, false},
      {"the newer tree", newer, false, true},
      {"the newer tree with the older one's removed file", mixed, false, false},
      {"the newer tree without its added file", newer_short, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::write_tree(dir / "game", c.files);
    auto opened = fd::open_folder(dir.path());
    ASSERT_TRUE(opened);
    game_folder::TreeListing listing;
    ASSERT_TRUE(game_folder::list_tree(opened->fd(), "game", listing));
    auto tree = fd::open_folder_at(opened->fd(), "game");
    ASSERT_TRUE(tree);
    const game_folder::Contents contents = game_folder::contents_at(fd::real_disk(), tree->fd(), listing, differ);
    EXPECT_EQ(c.old_agrees, game_folder::agrees(contents, m_old));
    EXPECT_EQ(c.new_agrees, game_folder::agrees(contents, m_new));
  }
}

}  // namespace
