#include "launcher/store/game_folder.h"

#include <gtest/gtest.h>

#include <functional>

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
  const TreeFiles older = {{"bin/game", "v1"}, {"data/a", "aaaa"}, {"data/gone", "g"}, {"bin/gone.exe", "x"}};
  const TreeFiles newer = {{"bin/game", "v2"}, {"data/a", "aaaa"}, {"data/new", "n"}};
  const auto m_old = test_support::manifest_for(older, "bin/game");
  const auto m_new = test_support::manifest_for(newer, "bin/game");
  std::vector<std::string> differ = game_folder::differing(m_old, m_new);
  std::sort(differ.begin(), differ.end());
  EXPECT_EQ((std::vector<std::string>{"bin/game", "bin/gone.exe", "data/gone", "data/new"}), differ);
  EXPECT_TRUE(game_folder::differing(m_old, m_old).empty());

  struct Case {
    const char* name;
    TreeFiles files;
    bool old_agrees, new_agrees;
  };
  TreeFiles mixed = newer;
  mixed["data/gone"] = "g";
  TreeFiles with_program = newer;  // a program that only the older release lists
  with_program["bin/gone.exe"] = "x";
  TreeFiles newer_short = newer;
  newer_short.erase("data/new");
  const Case cases[] = {
      {"the older tree", older, true, false},
      {"the newer tree", newer, false, true},
      {"the newer tree with the older one's removed file", mixed, false, false},
      {"the newer tree with the older one's removed program", with_program, false, false},
      {"the newer tree without its added file", newer_short, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::write_tree(dir / "game", c.files);
    EXPECT_EQ(c.old_agrees, game_folder::prove(dir / "game", m_old, "", std::nullopt, &differ).holds);
    EXPECT_EQ(c.new_agrees, game_folder::prove(dir / "game", m_new, "", std::nullopt, &differ).holds);
  }
}

// A whole proof: every listed file with its digest; files the manifest does not list do not
// matter, but only a tree with nothing to report is clean and leaves a hash cache of every file.
TEST(GameFolder, AProofOfTheWholeTree) {
  const TreeFiles files = {{"bin/game", "v1"}, {"data/a", "aaaa"}};
  const auto m = test_support::manifest_for(files, "bin/game");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool holds, clean;
  };
  const Case cases[] = {
      {"the tree as listed", [](const fs::path&) {}, true, true},
      {"an unlisted file beside", [](const fs::path& t) { write_file(t / "data/notes.txt", "mine"); }, true, true},
      {"an unlisted program beside", [](const fs::path& t) { write_file(t / "bin/tool.exe", "mine"); }, true, false},
      {"a listed file changed, its size kept", [](const fs::path& t) { write_file(t / "data/a", "bbbb"); }, false, false},
      {"a listed file missing", [](const fs::path& t) { fs::remove(t / "data/a"); }, false, false},
      {"no tree", [](const fs::path& t) { fs::remove_all(t); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::write_tree(dir / "game", files);
    c.change(dir / "game");
    const game_folder::Proof proof = game_folder::prove(dir / "game", m, "digest", std::nullopt);
    EXPECT_EQ(c.holds, proof.holds);
    EXPECT_EQ(c.clean, proof.clean);
    if (c.clean) {
      EXPECT_EQ("digest", proof.cache.manifest_sha256);
      EXPECT_EQ(2u, proof.cache.entries.size());
    }
  }
}

}  // namespace
