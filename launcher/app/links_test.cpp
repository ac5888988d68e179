// The launcher's own folders and files against links: whichever of them is a link to a folder of
// someone else's files, a first install, an update, a repair, a launch, a refresh of the cached
// catalogue and a rotation of the log leave that folder byte for byte as it was, and each
// operation either succeeds or fails with its error key.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/app/harness.h"
#include "tests/support/release.h"

namespace {

namespace fs = std::filesystem;
using test_support::CommandHarness;
using test_support::FakePage;
using test_support::read_file;
using test_support::TreeFiles;
using test_support::write_file;

constexpr std::string_view kMain = "bin/game.sh";

test_support::SignedRelease make_release(const std::string& version) {
  return test_support::signed_release(version,
                                      {{std::string(kMain), "#!/bin/sh\nexit 0\n"},
                                       {"data/a.pak", "alpha " + version},
                                       {"data/b.pak", "bravo"}},
                                      std::string(kMain));
}

void publish(CommandHarness& h, const test_support::SignedRelease& r) {
  h.publish(r);
  h.server.set_news(R"({"items":[]})");
}

// "ok", or the error key the operation failed with, or what was wrong with its answer.
std::string outcome(CommandHarness& h, const std::string& command) {
  const uint64_t channel = h.page.new_channel();
  auto a = h.call(command, R"({"onProgress":)" + FakePage::channel_arg(channel) + "}");
  if (!a) return "no answer";
  if (a->ok) {
    const json::Value* launched = a->value.find("launched");
    return launched && launched->as_bool() != true ? "refused" : "ok";
  }
  const json::Value* key = a->value.find("key");
  return key && key->is_string() ? *key->as_string() : "no key: " + json::to_string(a->value);
}

TEST(Links, NothingIsTouchedThroughALinkAtTheLaunchersOwnNames) {
  const auto v1 = make_release("1.0.0");
  const auto v2 = make_release("2.0.0");
  const std::string package = "NORVA_7316_2.0.0_macos-universal.tar.gz";
  // Each of the launcher's own names, relative to the harness's folder, and what each operation
  // must end with ("ok", or the error key that says why it cannot work through the link).
  struct Case {
    std::string name;
    std::string install = "ok", update = "ok", repair = "ok", launch = "ok", launch_after_repair = "ok";
    bool before_repair = false;  // the link replaces what stands there only before the repair
  };
  const std::vector<Case> cases = {
      {"NORVA 7316/game"},
      // A player who moved the installed game away and left a link: the repair neither deletes
      // nor writes through it; the full install that follows puts a real tree in its place.
      {"NORVA 7316/game", "ok", "ok", "ok", "ok", "ok", true},
      {"NORVA 7316/packages"},
      {"NORVA 7316/integrity.json"},
      {"NORVA 7316/integrity.tmp"},
      {"NORVA 7316/verify-cache.json"},
      {"NORVA 7316/verify-cache.tmp"},
      {"NORVA 7316/game.new-0000abcd"},
      {"NORVA 7316/game.old-0000abcd"},
      {"NORVA 7316/folder.lock", "err.disk", "err.disk", "err.disk", "err.disk", "err.disk"},
      // Nothing can be downloaded: the repair writes the server's manifest, and the launch then
      // refuses the missing tree.
      {"caches/downloads", "err.disk", "err.disk", "err.disk", "err.not_installed", "refused"},
      {"caches/downloads/" + package + ".part"},
      {"caches/downloads/" + package},
      {"data/cache"},
      {"data/cache/manifest.json"},
      {"data/cache/manifest.tmp"},
      {"data/cache/news.json"},
      {"data/launcher.log"},
      {"data/launcher.log.1"},
  };
  const TreeFiles theirs = {{"photo.jpg", "pixels"}, {"notes/todo.txt", "call home"}, {"game/bin/game.sh", "mine"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.before_repair ? " (before the repair)" : ""));
    CommandHarness h;
    const fs::path folder = h.dir / "theirs";
    test_support::write_tree(folder, theirs);
    const fs::path link = h.dir / c.name;
    auto plant = [&] {
      fs::remove_all(link);
      fs::create_directories(link.parent_path());
      fs::create_symlink(folder, link);
    };
    if (!c.before_repair) plant();
    auto unchanged = [&](const std::string& after) {
      EXPECT_EQ(theirs, test_support::read_tree(folder).value_or(TreeFiles{})) << "after " << after;
    };

    publish(h, v1);
    EXPECT_EQ("ok", outcome(h, "fetch_remote"));
    unchanged("a refresh of the catalogue");
    EXPECT_EQ(c.install, outcome(h, "install_game"));
    unchanged("a first install");
    EXPECT_EQ(c.launch, outcome(h, "launch_game"));
    unchanged("a launch");
    publish(h, v2);
    EXPECT_EQ("ok", outcome(h, "fetch_remote"));
    EXPECT_EQ(c.update, outcome(h, "install_game"));
    unchanged("an update");
    const fs::path game = h.dir / "NORVA 7316/game";
    if (c.before_repair) plant();
    if (fs::is_directory(fs::symlink_status(game))) {
      write_file(game / "data/a.pak", "tampered");
      write_file(game / "data/extra.pak", "not listed");
    }
    EXPECT_EQ(c.repair, outcome(h, "repair_game"));
    unchanged("a repair");
    EXPECT_EQ(c.launch_after_repair, outcome(h, "launch_game"));
    unchanged("a launch after the repair");
    if (c.name == "NORVA 7316/packages") {
      EXPECT_NE(std::string::npos, h.log_text().find("package not kept: \"packages\": is a symbolic link"))
          << h.log_text();
    }
    // The log grows past its rotation size and rotates at the next line.
    const fs::path log = h.dir / "data/launcher.log";
    if (fs::is_regular_file(fs::symlink_status(log))) fs::resize_file(log, 2 * 1024 * 1024);
    h.state->logger->log("INFO", "a line after the rotation");
    h.state->logger->log("INFO", "and another");
    unchanged("a rotation of the log");
  }
}

}  // namespace
