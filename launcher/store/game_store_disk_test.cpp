// The store against its disk. Install, update, repair and settling with one step of the game
// folder's flushes and renames made to fail: each operation is run once cleanly to count its steps,
// then once for every step k with step k failing. Whatever fails, the operation either fails with
// its key and puts the old state back, or succeeds and keeps what it could not yet prove it may
// remove; no whole tree is lost, and the game state names the tree on disk. Then links put in place
// of the store's folders and files between two steps: what was opened once is what is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/store/game_store.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/manifests.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::DiskStep;
using test_support::FaultyDisk;
using test_support::read_file;
using test_support::StepKind;
using test_support::TreeFiles;
using test_support::write_file;

const TreeFiles kV1 = {{"bin/game", "#!/bin/sh\necho v1\n"}, {"data/a.pak", "aaaa"}, {"data/deep/b.pak", "bbbbbbbb"}};
const TreeFiles kV2 = {{"bin/game", "#!/bin/sh\necho two\n"}, {"data/a.pak", "AAAA2"}, {"data/c.pak", "c"}};

class GameStoreDiskTest : public ::testing::Test {
 protected:
  GameStoreDiskTest()
      : v1(test_support::signed_release("1.0.0", kV1, "bin/game")),
        v2(test_support::signed_release("2.0.0", kV2, "bin/game")),
        store(dir / "store", test_support::public_key_of(test_support::test_seed()), {}, disk) {}

  fs::path root() const { return store.root(); }

  // The release's package, freshly written to the downloads folder (an install moves it away).
  fs::path package(const test_support::SignedRelease& r) {
    const fs::path path = dir / "downloads" / ("pkg-" + r.version + ".tar.gz");
    write_file(path, r.package);
    return path;
  }

  Result<Installed> install(const test_support::SignedRelease& r) { return store.install(r.integrity, package(r), nullptr); }

  // The names in the game folder that start with `prefix`.
  std::vector<std::string> named(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }

  // The files of "game", none when there is no such folder.
  std::optional<TreeFiles> game() {
    if (!fs::exists(root() / "game")) return std::nullopt;
    return test_support::read_tree(root() / "game").value_or(TreeFiles{{"unreadable", ""}});
  }

  // The version the state names, and whether the check of the tree on disk passes with it.
  std::pair<std::string, bool> state() {
    auto checked = store.verify(nullptr);
    if (!checked) return {"none", false};
    return {checked->report.version, checked->report.ok};
  }

  // Runs `op` cleanly after `setup` and gives the flushes and renames it took; `all`, when given,
  // receives every step.
  std::vector<DiskStep> clean_run(const std::function<void()>& setup, const std::function<void()>& op,
                                  std::vector<DiskStep>* all = nullptr) {
    fs::remove_all(root());
    disk.fault = nullptr;
    setup();
    const size_t before = disk.steps().size();
    op();
    std::vector<DiskStep> out;
    const std::vector<DiskStep> taken = disk.steps();
    for (size_t i = before; i < taken.size(); ++i) {
      if (all) all->push_back(taken[i]);
      if (test_support::flushes_or_moves(taken[i])) out.push_back(taken[i]);
    }
    return out;
  }

  // Sets up again and arms the disk to fail the `k`th flush or rename from now on.
  void arm(const std::function<void()>& setup, size_t k) {
    fs::remove_all(root());
    disk.fault = nullptr;
    setup();
    disk.fail_nth(test_support::flushes_or_moves, k);
  }

  test_support::TempDir dir;
  FaultyDisk disk;
  test_support::SignedRelease v1, v2;
  GameStore store;
};

// The sorted names in the folder `path`.
std::vector<std::string> names_in(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_flush(const DiskStep& s) { return s.kind != StepKind::rename; }

// In a clean run, a backup is removed (first renamed to a staging name) only after a flush of the
// game folder that comes after every rename that put the kept tree and manifest in place.
void expect_flushed_before_removal(const std::vector<DiskStep>& steps, const fs::path& root) {
  std::optional<size_t> last_move, last_flush;
  for (size_t i = 0; i < steps.size(); ++i) {
    const DiskStep& s = steps[i];
    const bool removes_backup = s.kind == StepKind::rename && s.path.find("/game.old-") != std::string::npos &&
                                s.to.find("/game.new-") != std::string::npos;
    if (removes_backup) {
      EXPECT_TRUE(last_flush && (!last_move || *last_flush > *last_move)) << "unflushed before " << to_string(s);
    } else if (s.kind == StepKind::rename && s.path.starts_with(root.string() + "/")) {
      last_move = i;
    } else if (is_flush(s) && s.path == root.string()) {
      last_flush = i;
    }
  }
}

// A first install and an update: the install fails with "err.disk" ("err.game_running" when the
// old tree cannot be moved aside) and leaves the old tree and manifest in place, or it succeeds,
// the new tree in place, keeping a backup whenever the flush that makes its renames durable (or
// the backup's own removal) failed. A later settling then leaves the state that names the tree.
TEST_F(GameStoreDiskTest, EveryFlushAndRenameOfAnInstallMadeToFail) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const test_support::SignedRelease* before;  // installed before, if any
  };
  const Case cases[] = {
      {"first install", [] {}, nullptr},
      {"update", [&] { ASSERT_TRUE(install(v1)); }, &v1},
  };
  for (const Case& c : cases) {
    std::vector<DiskStep> all;
    const std::vector<DiskStep> steps = clean_run(c.setup, [&] { ASSERT_TRUE(install(v2)); }, &all);
    expect_flushed_before_removal(steps, root());
    // The new manifest and the staged tree are flushed before the swap's first rename; the kept
    // package and its folder before an older package goes.
    auto first = [&](const std::function<bool(const DiskStep&)>& which) {
      return std::find_if(steps.begin(), steps.end(), which) - steps.begin();
    };
    const auto swap = first([&](const DiskStep& s) {
      return s.kind == StepKind::rename && (s.to == (root() / "game").string() || s.path == (root() / "game").string());
    });
    EXPECT_LT(first([&](const DiskStep& s) { return is_flush(s) && s.path == (root() / "integrity.tmp").string(); }), swap);
    EXPECT_LT(first([&](const DiskStep& s) { return s.kind == StepKind::sync_file_system; }), swap);
    EXPECT_EQ(std::vector<std::string>{"pkg-2.0.0.tar.gz"}, names_in(root() / "packages"));
    if (c.before) {
      auto at = [&](StepKind kind, const fs::path& path) {
        return std::find_if(all.begin(), all.end(),
                            [&](const DiskStep& s) { return s.kind == kind && s.path == path.string(); }) -
               all.begin();
      };
      const auto older_goes = at(StepKind::unlink, root() / "packages/pkg-1.0.0.tar.gz");
      EXPECT_LT(at(StepKind::sync, root() / "packages/pkg-2.0.0.tar.gz"), older_goes);
      EXPECT_LT(at(StepKind::sync, root() / "packages"), older_goes);
    }
    // The staged files' renames, the manifest's flush, the file system's flush, the swap's
    // renames, the commit and its flush, the backup's removal, the kept package's flushes.
    ASSERT_GE(steps.size(), c.before ? 9u : 7u) << c.name;
    for (size_t k = 0; k < steps.size(); ++k) {
      const DiskStep& failing = steps[k];
      SCOPED_TRACE(std::string(c.name) + ": " + to_string(failing));
      arm(c.setup, k);
      const std::string old_manifest = c.before ? read_file(root() / "integrity.json") : "";
      auto result = install(v2);
      disk.fault = nullptr;
      const bool moves_old_tree_aside = failing.kind == StepKind::rename &&
                                        failing.path == (root() / "game").string() &&
                                        failing.to.find("/game.old-") != std::string::npos;
      const bool after_commit =
          std::any_of(steps.begin(), steps.begin() + static_cast<long>(k), [&](const DiskStep& s) {
            return s.kind == StepKind::rename && s.to == (root() / "integrity.json").string();
          });
      if (!after_commit) {
        ASSERT_FALSE(result);
        EXPECT_EQ(moves_old_tree_aside ? "err.game_running" : "err.disk", result.error().key);
        EXPECT_EQ(c.before ? std::optional(c.before->files) : std::nullopt, game());
        if (c.before) {
          EXPECT_EQ(old_manifest, read_file(root() / "integrity.json"));
        }
        EXPECT_FALSE(fs::exists(root() / "integrity.json") && !c.before);
        EXPECT_TRUE(named("game.").empty());
      } else {
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(kV2, game());
        EXPECT_EQ(v2.integrity, read_file(root() / "integrity.json"));
        // The old tree goes only after a flush that succeeded: the commit's, or the backup's own
        // removal failed. Either way it is still there, whole.
        const bool removal_of_backup = failing.kind == StepKind::rename && failing.path.find("/game.old-") != std::string::npos;
        const bool commit_flush = is_flush(failing) && failing.path == root().string() &&
                                  steps[k - 1].to == (root() / "integrity.json").string();
        // The older package goes only once the kept one and its folder are flushed.
        const bool package_flush = is_flush(failing) && failing.path.starts_with((root() / "packages").string());
        if (c.before && package_flush) {
          EXPECT_EQ((std::vector<std::string>{"pkg-1.0.0.tar.gz", "pkg-2.0.0.tar.gz"}),
                    names_in(root() / "packages"));
        }
        if (c.before && (commit_flush || removal_of_backup)) {
          ASSERT_EQ(1u, named("game.old-").size());
          EXPECT_EQ(kV1, test_support::read_tree(root() / named("game.old-")[0]).value_or(TreeFiles{}));
        } else {
          EXPECT_TRUE(named("game.").empty());
        }
      }
      EXPECT_FALSE(fs::exists(root() / "integrity.tmp"));
      // A later start settles the folder: the state names the tree that stands there.
      store.recover_interrupted_install();
      EXPECT_TRUE(named("game.").empty());
      const std::string expected = after_commit ? "2.0.0" : c.before ? "1.0.0" : "none";
      EXPECT_EQ(std::make_pair(expected, expected != "none"), state());
    }
  }
}

// A repair restores damaged files one by one, each flushed before its rename: a failing step
// ends it with "err.disk", the manifest stays the release's, the files not yet restored stay as
// they were, and a repair that follows mends the rest.
TEST_F(GameStoreDiskTest, EveryFlushAndRenameOfARepairMadeToFail) {
  auto setup = [&] {
    ASSERT_TRUE(install(v1));
    write_file(root() / "game/data/a.pak", "damaged");
    fs::remove(root() / "game/data/deep/b.pak");
    write_file(root() / "game/extra.sh", "#!/bin/sh\n");
  };
  auto repair = [&] {
    auto checked = store.verify(nullptr);
    EXPECT_TRUE(checked);
    auto kept = store.cached_package(checked->manifest);
    EXPECT_TRUE(kept);
    return store.repair(*kept, checked->report.problems, nullptr);
  };
  const std::vector<DiskStep> steps = clean_run(setup, [&] { ASSERT_TRUE(repair()); });
  ASSERT_EQ(4u, steps.size());  // each of the two files: its flush, its rename
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(to_string(steps[k]));
    arm(setup, k);
    auto result = repair();
    disk.fault = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ("err.disk", result.error().key);
    EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
    EXPECT_FALSE(fs::exists(root() / "game/extra.sh"));
    // No temporary file is left beside the file whose step failed.
    for (const auto& e : fs::recursive_directory_iterator(root() / "game"))
      EXPECT_FALSE(e.path().filename().string().ends_with(".norva-tmp")) << e.path();
    auto again = repair();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(kV1, game());
  }
}

// A restored file takes the damaged one's place by its rename alone: when that rename fails, the
// damaged file is still there, so a main executable that the repair could not restore still makes
// the game installed, and the next repair mends it.
TEST_F(GameStoreDiskTest, ARestoredFileWhoseRenameFailsLeavesTheOldOneInPlace) {
  ASSERT_TRUE(install(v1));
  const std::string damaged = "#!/bin/sh\necho damaged\n";
  for (const std::string path : {"bin/game", "data/a.pak"}) {
    SCOPED_TRACE(path);
    write_file(root() / "game" / path, damaged);
    auto checked = store.verify(nullptr);
    ASSERT_TRUE(checked);
    auto kept = store.cached_package(checked->manifest);
    ASSERT_TRUE(kept);
    disk.fail_nth([&](const DiskStep& s) { return s.kind == StepKind::rename && s.to.ends_with("/game/" + path); }, 0);
    auto repaired = store.repair(*kept, checked->report.problems, nullptr);
    disk.fault = nullptr;
    ASSERT_FALSE(repaired);
    EXPECT_EQ("err.disk", repaired.error().key);
    EXPECT_EQ(damaged, read_file(root() / "game" / path));
    EXPECT_EQ("1.0.0", store.installed().value_or(Installed{"none", ""}).version);
    EXPECT_FALSE(store.damaged());
    auto again = store.repair(*kept, checked->report.problems, nullptr);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(kV1, game());
  }
}

// Settling states left by a kill: whatever flush or rename fails, no whole tree is removed that
// the settling has not proven it may remove (a backup stays after a failed flush), and a later
// settling reaches the state that names the tree on disk.
TEST_F(GameStoreDiskTest, EveryFlushAndRenameOfASettlingMadeToFail) {
  const std::string m1 = v1.integrity, m2 = v2.integrity;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string version;  // what the settled state names
  };
  const Case cases[] = {
      {"new tree in, its manifest not yet committed", [&] {
         test_support::write_tree(root() / "game", kV2, "bin/game");
         test_support::write_tree(root() / "game.old-0000bbbb", kV1, "bin/game");
         write_file(root() / "integrity.json", m1);
         write_file(root() / "integrity.tmp", m2);
       }, "2.0.0"},
      {"new manifest in, backup left", [&] {
         test_support::write_tree(root() / "game", kV2, "bin/game");
         test_support::write_tree(root() / "game.old-0000bbbb", kV1, "bin/game");
         write_file(root() / "integrity.json", m2);
       }, "2.0.0"},
      {"old tree moved aside, nothing at game", [&] {
         test_support::write_tree(root() / "game.old-0000bbbb", kV1, "bin/game");
         write_file(root() / "integrity.json", m1);
       }, "1.0.0"},
  };
  auto whole_trees = [&] {
    std::vector<TreeFiles> out;
    for (const std::string& name : named("game"))
      if (auto files = test_support::read_tree(root() / name); files && (*files == kV1 || *files == kV2))
        out.push_back(*files);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    const std::vector<DiskStep> steps = clean_run(c.setup, [&] { store.recover_interrupted_install(); });
    ASSERT_FALSE(steps.empty()) << c.name;
    expect_flushed_before_removal(steps, root());
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ": " + to_string(steps[k]));
      arm(c.setup, k);
      const std::vector<TreeFiles> trees_before = whole_trees();
      store.recover_interrupted_install();
      disk.fault = nullptr;
      // A failed flush removes nothing whole; a failed rename leaves every tree whole somewhere.
      if (is_flush(steps[k])) {
        EXPECT_EQ(trees_before, whole_trees());
      }
      const std::vector<TreeFiles> after = whole_trees();
      for (const TreeFiles& t : trees_before)
        if (std::find(after.begin(), after.end(), t) == after.end() && !(t == kV1 && c.version == "2.0.0"))
          ADD_FAILURE() << "a whole tree was lost";
      store.recover_interrupted_install();
      EXPECT_TRUE(named("game.").empty());
      EXPECT_FALSE(fs::exists(root() / "integrity.tmp"));
      EXPECT_EQ(std::make_pair(c.version, true), state());
    }
  }
}

// Repair works in the tree it opened: a link put at "game" after that (here while an extra file
// is being removed) is not followed, and what it leads to receives nothing.
TEST_F(GameStoreDiskTest, RepairWritesIntoTheTreeItOpened) {
  ASSERT_TRUE(install(v1));
  write_file(root() / "game/data/a.pak", "damaged");
  write_file(root() / "game/extra.sh", "#!/bin/sh\n");
  const fs::path theirs = dir / "theirs";
  write_file(theirs / "data/a.pak", "theirs");
  auto checked = store.verify(nullptr);
  ASSERT_TRUE(checked);
  auto kept = store.cached_package(checked->manifest);
  ASSERT_TRUE(kept);
  disk.before = [&](const DiskStep& step) {
    if (step.kind != StepKind::remove || !step.path.ends_with("/extra.sh")) return;
    disk.before = nullptr;
    fs::rename(root() / "game", root() / "moved");
    fs::create_symlink(theirs, root() / "game");
  };
  (void)store.repair(*kept, checked->report.problems, nullptr, checked->manifest.archive.sha256);
  EXPECT_EQ((TreeFiles{{"data/a.pak", "theirs"}}), test_support::read_tree(theirs).value_or(TreeFiles{}));
  EXPECT_EQ(kV1, test_support::read_tree(root() / "moved").value_or(TreeFiles{}));
}

// A kept package is checked and extracted from the one open file: what stands at its path
// afterwards (another file, behind a link put in place of "packages") is never read.
TEST_F(GameStoreDiskTest, AKeptPackageIsExtractedFromTheFileThatWasChecked) {
  ASSERT_TRUE(install(v1));
  write_file(root() / "game/data/a.pak", "damaged");
  auto checked = store.verify(nullptr);
  ASSERT_TRUE(checked);
  auto kept = store.cached_package(checked->manifest);
  ASSERT_TRUE(kept);
  const test_support::SignedRelease other = test_support::signed_release(
      "1.0.0", {{"bin/game", "#!/bin/sh\necho v1\n"}, {"data/a.pak", "EVIL"}, {"data/deep/b.pak", "bbbbbbbb"}},
      "bin/game");
  write_file(dir / "elsewhere" / kept->path.filename().string(), other.package);
  fs::rename(root() / "packages", root() / "packages.moved");
  fs::create_symlink(dir / "elsewhere", root() / "packages");
  auto repaired = store.repair(*kept, checked->report.problems, nullptr, checked->manifest.archive.sha256);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(repaired->ok);
  EXPECT_EQ("aaaa", read_file(root() / "game/data/a.pak"));
}

// The package kept after an install is the file that was checked: when another file takes the
// downloaded package's path before it is moved into "packages", the checked one is copied there.
TEST_F(GameStoreDiskTest, ThePackageKeptIsTheOneThatWasChecked) {
  const fs::path downloaded = package(v1);
  disk.before = [&](const DiskStep& step) {
    if (step.kind != StepKind::rename || step.path != downloaded.string()) return;
    disk.before = nullptr;
    fs::rename(downloaded, dir / "checked.tar.gz");
    write_file(downloaded, "someone else's file");
  };
  ASSERT_TRUE(store.install(v1.integrity, downloaded, nullptr));
  const std::string kept = read_file(root() / "packages" / downloaded.filename());
  EXPECT_TRUE(kept == v1.package) << kept.size() << " bytes kept";
}

}  // namespace
