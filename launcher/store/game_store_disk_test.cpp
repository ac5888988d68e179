// The store against its disk. Install, update, repair and settling with one step of the game
// folder's flushes and renames made to fail: each operation is run once cleanly to count its steps,
// then once for every step k with step k failing. Whatever fails, the operation either fails with
// its key and puts the old state back, or succeeds and keeps what it could not yet prove it may
// remove; no whole tree is lost, and the game state names the tree on disk. Then links put in place
// of the store's folders and files between two steps: what was opened once is what is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guard/digest.h"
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

  // A check of the tree, then a repair of what it found from the kept package.
  Result<VerifyReport> check_and_repair() {
    auto checked = store.verify(nullptr);
    if (!checked) return std::unexpected(checked.error());
    auto kept = store.cached_package(checked->manifest);
    if (!kept) return std::unexpected(LError::make("err.internal", "no kept package"));
    return store.repair(*kept, checked->report.problems, nullptr);
  }

  // The problems that a check of the tree finds.
  std::vector<integrity::Problem> problems() {
    auto checked = store.verify(nullptr);
    return checked ? checked->report.problems : std::vector<integrity::Problem>{{integrity::ProblemKind::Missing, "no check"}};
  }

  // The next repair mends the tree, and `outside` still holds `files`.
  void expect_mended(const fs::path& outside, const TreeFiles& files) {
    auto mended = check_and_repair();
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_TRUE(mended->ok);
    EXPECT_EQ(kV1, game());
    EXPECT_EQ(files, test_support::read_tree(outside).value_or(TreeFiles{}));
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
    // The clean-up steps are the disk's too: the hash cache's flush, rename and folder flush, and
    // the kept package's move out of the downloads folder.
    auto taken = [&](StepKind kind, const fs::path& path, const fs::path& to = {}) {
      return std::any_of(steps.begin(), steps.end(), [&](const DiskStep& s) {
        return s.kind == kind && s.path == path.string() && (to.empty() || s.to == to.string());
      });
    };
    EXPECT_TRUE(taken(StepKind::sync, root() / "verify-cache.tmp"));
    EXPECT_TRUE(taken(StepKind::rename, root() / "verify-cache.tmp", root() / "verify-cache.json"));
    EXPECT_TRUE(taken(StepKind::rename, dir / "downloads/pkg-2.0.0.tar.gz", root() / "packages/pkg-2.0.0.tar.gz"));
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
    // renames, the commit and its flush, the hash cache's flush, rename and folder flush, the
    // backup's removal, the kept package's move and flushes.
    ASSERT_GE(steps.size(), c.before ? 13u : 11u) << c.name;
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
        // A package that cannot be moved is copied, the downloaded file left where it is.
        if (failing.kind == StepKind::rename && failing.path == (dir / "downloads/pkg-2.0.0.tar.gz").string()) {
          EXPECT_EQ(v2.package, read_file(root() / "packages/pkg-2.0.0.tar.gz"));
          EXPECT_EQ(v2.package, read_file(dir / "downloads/pkg-2.0.0.tar.gz"));
        }
        // A hash cache that could not be put in place is simply not there (the next check hashes
        // every file); one put in place whose folder flush failed is the new tree's.
        const fs::path cache = root() / "verify-cache.json";
        if (failing.path == (root() / "verify-cache.tmp").string()) {
          EXPECT_TRUE(!fs::exists(cache) || read_file(cache).find(integrity::sha256_hex(v2.integrity)) == std::string::npos);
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
      EXPECT_FALSE(fs::exists(root() / "verify-cache.tmp"));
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
  const std::vector<DiskStep> steps = clean_run(setup, [&] { ASSERT_TRUE(check_and_repair()); });
  // Each of the two files: its flush, its rename; then the clean check's hash cache: its flush,
  // its rename, the game folder's flush.
  ASSERT_EQ(7u, steps.size());
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(to_string(steps[k]));
    arm(setup, k);
    auto result = check_and_repair();
    disk.fault = nullptr;
    if (!steps[k].path.starts_with((root() / "game").string() + "/")) {
      // Writing the hash cache is a clean-up step: the repair succeeds whatever step of it fails,
      // and the cache is in place exactly when its rename was.
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_TRUE(result->ok);
      EXPECT_EQ(kV1, game());
      EXPECT_EQ(steps[k].path == root().string(), fs::exists(root() / "verify-cache.json"));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ("err.disk", result.error().key);
    EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
    EXPECT_FALSE(fs::exists(root() / "game/extra.sh"));
    // No temporary file is left beside the file whose step failed.
    for (const auto& e : fs::recursive_directory_iterator(root() / "game"))
      EXPECT_FALSE(e.path().filename().string().ends_with(".norva-tmp")) << e.path();
    auto again = check_and_repair();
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
      // The hash cache that a proof leaves is written as a clean-up (its file's flush, its rename,
      // the folder's flush after it): its failure changes nothing else.
      const bool cache_step = steps[k].path.ends_with("/verify-cache.tmp") ||
                              (k > 0 && steps[k - 1].to.ends_with("/verify-cache.json"));
      if (is_flush(steps[k]) && !cache_step) {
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

// What stands in the way of a restored file and cannot be removed (its removal failing on the
// disk): the repair fails with the disk's key, the place and the system's text, not as a fault of
// the package. A link in a folder's place is removed itself or not at all: what it leads to
// outside the game folder keeps its files. The tree stays as the failed repair left it, and the
// next repair mends it.
TEST_F(GameStoreDiskTest, WhatCannotBeRemovedFromTheWayIsNamedWithItsPlace) {
  const fs::path theirs = dir / "theirs";
  const TreeFiles their_files = {{"a.pak", "theirs"}, {"deep/b.pak", "theirs too"}};
  struct Case {
    const char* name;
    std::string place;  // below "game": what stands in the way, whose every removal fails
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a file where a folder goes", "data/deep", [](const fs::path& at) { write_file(at, "not a folder"); }},
      {"a folder where a file goes", "data/a.pak", [](const fs::path& at) { write_file(at / "inner.txt", "x"); }},
      {"a link where a folder goes", "data", [&](const fs::path& at) { fs::create_directory_symlink(theirs, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(theirs);
    test_support::write_tree(theirs, their_files);
    ASSERT_TRUE(install(v1));
    const fs::path place = root() / "game" / c.place;
    fs::remove_all(place);
    c.put(place);
    const std::vector<integrity::Problem> found = problems();
    disk.fault = [&](const DiskStep& s) { return s.kind == StepKind::remove && s.path == place.string() ? EIO : 0; };
    auto repaired = check_and_repair();
    disk.fault = nullptr;
    ASSERT_FALSE(repaired);
    EXPECT_EQ("err.disk: " + place.string() + ": Input/output error (os error 5)", repaired.error().text());
    EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
    EXPECT_EQ(found, problems());
    expect_mended(theirs, their_files);
  }
}

// Repair reaches what stands in the way one real folder at a time from the tree it opened, never
// by a path from "game": a link put at a folder on the way after repair looked there (here just
// before its first step below "game") is refused, not followed, so what the link leads to keeps
// its files; the repair names the link's place, and the next repair mends the tree.
TEST_F(GameStoreDiskTest, ALinkPutOnTheWayToWhatIsInTheWayIsNotFollowed) {
  const fs::path theirs = dir / "theirs";
  const TreeFiles their_files = {{"deep", "theirs"}, {"a.pak/keep.txt", "theirs too"}};
  struct Case {
    const char* name;
    std::string place;  // below "game/data": what stands in the way
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a file where a folder goes", "deep", [](const fs::path& at) { write_file(at, "not a folder"); }},
      {"a folder where a file goes", "a.pak", [](const fs::path& at) { write_file(at / "inner.txt", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(theirs);
    fs::remove_all(dir / "moved");
    test_support::write_tree(theirs, their_files);
    ASSERT_TRUE(install(v1));
    fs::remove_all(root() / "game/data" / c.place);
    c.put(root() / "game/data" / c.place);
    disk.before = [&](const DiskStep& step) {
      if (!step.path.starts_with((root() / "game").string() + "/")) return;
      disk.before = nullptr;
      fs::rename(root() / "game/data", dir / "moved");
      fs::create_directory_symlink(theirs, root() / "game/data");
    };
    auto repaired = check_and_repair();
    disk.before = nullptr;
    EXPECT_EQ(their_files, test_support::read_tree(theirs).value_or(TreeFiles{}));
    ASSERT_FALSE(repaired);
    EXPECT_EQ("err.disk: " + (root() / "game/data").string() + ": is a symbolic link", repaired.error().text());
    expect_mended(theirs, their_files);
  }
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

// The package kept after an install is the file that was checked, moved out of the downloads
// folder that was opened with it: when another file takes the downloaded package's name (just
// before the move, or before keeping starts), or a link to another folder takes the downloads
// folder's place, the checked file is what "packages" receives, and the other file stays where it
// stood, untouched.
TEST_F(GameStoreDiskTest, ThePackageKeptIsTheOneThatWasChecked) {
  const std::string theirs = "someone else's file";
  struct Case {
    const char* name;
    StepKind when;  // the step before which the folder changes
    bool link;      // a link to another folder in place of the downloads folder, else another file
  };
  const Case cases[] = {
      {"another file at the name just before the move", StepKind::rename, false},
      {"another file at the name before keeping starts", StepKind::make_folder, false},
      {"a link in place of the downloads folder", StepKind::make_folder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(dir / "downloads");
    fs::remove_all(dir / "elsewhere");
    const fs::path downloaded = package(v1);
    // Where the other file stands: at the download's name, or behind the link.
    const fs::path other = c.link ? dir / "elsewhere" / downloaded.filename() : downloaded;
    disk.before = [&](const DiskStep& step) {
      if (step.kind != c.when) return;
      if (c.when == StepKind::rename ? step.path != downloaded.string() : !step.path.ends_with("/packages")) return;
      disk.before = nullptr;
      if (c.link) {
        fs::rename(dir / "downloads", dir / "downloads.moved");
        write_file(other, theirs);
        fs::create_directory_symlink(dir / "elsewhere", dir / "downloads");
      } else {
        fs::rename(downloaded, dir / "checked.tar.gz");
        write_file(downloaded, theirs);
      }
    };
    const size_t before = disk.steps().size();
    ASSERT_TRUE(store.install(v1.integrity, downloaded, nullptr));
    disk.before = nullptr;
    // A file that stood in the checked one's place before keeping began is never even moved.
    if (c.when == StepKind::make_folder) {
      const std::vector<DiskStep> taken = disk.steps();
      for (size_t i = before; i < taken.size(); ++i)
        EXPECT_FALSE(taken[i].kind == StepKind::rename && taken[i].path == other.string()) << to_string(taken[i]);
    }
    const std::string kept = read_file(root() / "packages" / downloaded.filename());
    EXPECT_TRUE(kept == v1.package) << kept.size() << " bytes kept";
    EXPECT_EQ(theirs, read_file(other));
    EXPECT_EQ(std::vector<std::string>{downloaded.filename().string()}, names_in(root() / "packages"));
    if (c.link) fs::remove(dir / "downloads");
    fs::remove_all(dir / "downloads.moved");
    fs::remove(dir / "checked.tar.gz");
  }
}

// A settling reads the temporary manifest through the disk, as it takes every other step: when
// that read fails, the manifest is not committed on the strength of a file it could not read; it
// is dropped, and the settled state names the tree on disk.
TEST_F(GameStoreDiskTest, ASettlingThatCannotReadTheTemporaryManifestDropsIt) {
  test_support::write_tree(root() / "game", kV2, "bin/game");
  test_support::write_tree(root() / "game.old-0000bbbb", kV1, "bin/game");
  write_file(root() / "integrity.json", v1.integrity);
  write_file(root() / "integrity.tmp", v2.integrity);
  disk.fault = [&](const DiskStep& step) {
    return step.kind == StepKind::open_regular && step.path == (root() / "integrity.tmp").string() ? EIO : 0;
  };
  store.recover_interrupted_install();
  disk.fault = nullptr;
  EXPECT_FALSE(fs::exists(root() / "integrity.tmp"));
  EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
  EXPECT_TRUE(named("game.").empty());
  EXPECT_EQ(std::make_pair(std::string("1.0.0"), true), state());
}

// A backup is removed only once it has left its name: a removal cut short part-way (as by a kill)
// never leaves part of a tree under a backup's name, which, with nothing at "game", the next start
// would bring back unproven. At the end of an update and at a settling; then "game" is lost and
// the next settling brings no part of a tree back.
TEST_F(GameStoreDiskTest, ABackupIsNeverRemovedUnderItsOwnName) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> op;
  };
  const Case cases[] = {
      {"an update", [&] { ASSERT_TRUE(install(v1)); }, [&] { (void)install(v2); }},
      {"a settling beside the newer tree",
       [&] {
         test_support::write_tree(root() / "game", kV2, "bin/game");
         test_support::write_tree(root() / "game.old-0000bbbb", kV1, "bin/game");
         write_file(root() / "integrity.json", v2.integrity);
       },
       [&] { store.recover_interrupted_install(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    disk.fault = nullptr;
    c.setup();
    if (::testing::Test::HasFatalFailure()) return;
    bool cut = false;
    disk.fault = [&](const DiskStep& step) {
      const fs::path at = step.path;
      if (step.kind != StepKind::remove || at.parent_path() != root() || !fs::is_directory(fs::symlink_status(at)))
        return 0;
      // Cut short: part of the tree gone, the rest still there.
      fs::remove(at / "data/a.pak");
      cut = true;
      return EIO;
    };
    c.op();
    disk.fault = nullptr;
    ASSERT_TRUE(cut);
    for (const std::string& name : named("game.old-"))
      EXPECT_EQ(kV1, test_support::read_tree(root() / name).value_or(TreeFiles{})) << name;
    fs::remove_all(root() / "game");
    store.recover_interrupted_install();
    const std::optional<TreeFiles> back = game();
    EXPECT_TRUE(!back || *back == kV1 || *back == kV2) << "a part of a tree came back";
  }
}

// With every flush of the game folder and of "packages" failing, each update still succeeds, and
// keeps its backup and the older packages, since nothing says that what replaces them is on disk;
// the log says what is kept and why, at the update and at each later settling that keeps them.
// Once a flush succeeds again, a settling removes the backups.
TEST_F(GameStoreDiskTest, WhenFolderFlushesKeepFailingEveryUpdateKeepsItsBackupAndPackageAndSaysSo) {
  fs::create_directories(root());
  std::vector<std::string> lines;
  GameStore logged(root(), test_support::public_key_of(test_support::test_seed()),
                   [&](std::string_view line) { lines.emplace_back(line); }, disk);
  disk.fault = [&](const DiskStep& step) {
    const bool folder_flush = step.kind == StepKind::sync &&
                              (step.path == root().string() || step.path == (root() / "packages").string());
    return folder_flush ? EIO : 0;
  };
  const test_support::SignedRelease v3 = test_support::signed_release(
      "3.0.0", {{"bin/game", "#!/bin/sh\necho three\n"}, {"data/a.pak", "A3"}}, "bin/game");
  auto said = [&](size_t from, const std::string& what, const std::string& why) {
    return std::any_of(lines.begin() + static_cast<long>(from), lines.end(), [&](const std::string& line) {
      return line.find(what) != std::string::npos && line.find(why) != std::string::npos;
    });
  };
  std::vector<std::string> packages;
  for (const test_support::SignedRelease* r : std::vector<const test_support::SignedRelease*>{&v1, &v2, &v3}) {
    SCOPED_TRACE(r->version);
    const std::vector<std::string> backups_before = named("game.old-");
    const size_t from = lines.size();
    ASSERT_TRUE(logged.install(r->integrity, package(*r), nullptr));
    EXPECT_EQ(r->files, game());
    // The settling that began the install kept every backup that was there, and said so.
    const std::vector<std::string> backups = named("game.old-");
    for (const std::string& b : backups_before) {
      EXPECT_TRUE(std::find(backups.begin(), backups.end(), b) != backups.end()) << b;
      EXPECT_TRUE(said(from, b, "not flushed (Input/output error)")) << b;
    }
    // The update keeps the tree it replaced, and says so.
    EXPECT_EQ(backups_before.size() + (r == &v1 ? 0 : 1), backups.size());
    for (const std::string& b : backups) {
      if (std::find(backups_before.begin(), backups_before.end(), b) == backups_before.end()) {
        EXPECT_TRUE(said(from, b, "not flushed")) << b;
      }
    }
    packages.push_back("pkg-" + r->version + ".tar.gz");
    EXPECT_EQ(packages, names_in(root() / "packages"));
    EXPECT_TRUE(said(from, "package " + packages.back() + " kept but not flushed (Input/output error)",
                     packages.size() > 1 ? packages[packages.size() - 2] : "older packages stay"));
  }
  disk.fault = nullptr;
  logged.recover_interrupted_install();
  EXPECT_TRUE(named("game.").empty());
  EXPECT_EQ(std::make_pair(std::string("3.0.0"), true), state());
}

}  // namespace
