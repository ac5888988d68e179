/*
 * Tests the version rules of parse_info_plist on XML and text property lists, the legacy bundle
 * search over a system folder and a user folder, the refusal of an Info.plist that is not a
 * regular file, the re-check done before cleanup, and the JSON of game_state. LegacyTest builds
 * each bundle under a temporary directory, so no real Applications folder is touched.
 */
#include "launcher/store/installed.h"

#include <gtest/gtest.h>

#include "tests/support/fifo.h"
#include "tests/support/manifests.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The short version is always written, even when empty; an empty `id` or `version` leaves that key
// out entirely.
std::string xml_plist(const std::string& id, const std::string& short_version, const std::string& version = "") {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>";
  if (!id.empty()) body += "<key>CFBundleIdentifier</key><string>" + id + "</string>";
  body += "<key>CFBundleShortVersionString</key><string>" + short_version + "</string>";
  if (!version.empty()) body += "<key>CFBundleVersion</key><string>" + version + "</string>";
  return body + "</dict></plist>";
}

TEST(InfoPlist, VersionRules) {
  const std::string id = "com.norva7316.game";
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;
  };
  // The cases trim surrounding spaces, reject a foreign or missing identifier, and fall back to
  // CFBundleVersion when the short version is blank or is not a string (the array `(1)` yields
  // "7"). They also cover both quoted and bare strings in the text form, and reject a top-level
  // array and unparsable bytes.
  const Case cases[] = {
      {xml_plist(id, "  1.2.3 "), "1.2.3"},
      {xml_plist("com.other", "1.0"), std::nullopt},
      {xml_plist("", "1.0"), std::nullopt},
      {xml_plist(id, " ", "42"), "42"},
      {xml_plist(id, "", "\xe3\x80\x80"), std::nullopt},
      {"{ CFBundleIdentifier = \"com.norva7316.game\"; CFBundleShortVersionString = 2.0; }", "2.0"},
      {"{ CFBundleIdentifier = com.norva7316.game; CFBundleShortVersionString = (1); CFBundleVersion = 7; }", "7"},
      {"<plist><array><string>1.0</string></array></plist>", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, installed::parse_info_plist(c.bytes, id)) << c.bytes;
  // With no expected identifier, any identifier passes.
  EXPECT_EQ("1.0", installed::parse_info_plist(xml_plist("com.other", "1.0"), std::nullopt));
}

class LegacyTest : public ::testing::Test {
 protected:
  // Writes a bundle's Info.plist and an executable; `id` defaults to the game's identifier so that
  // a caller can make an otherwise valid bundle invisible.
  void bundle(const fs::path& folder, const std::string& version, const std::string& id = "com.norva7316.game") {
    write_file(folder / "NORVA 7316.app/Contents/Info.plist", xml_plist(id, version));
    write_file(folder / "NORVA 7316.app/Contents/MacOS/game", "x");
  }
  test_support::TempDir dir;
  fs::path system = dir / "Applications";
  fs::path user = dir / "home/Applications";
  // System first, then user, matching legacy_folders, so the user copy is the later folder and
  // wins ties.
  std::vector<fs::path> folders{system, user};
};

// Traced: equal "1.0.0" in both folders lets the later user copy replace the system one; system
// "1.0.1" then beats user "1.0.0"; renaming the system identifier hides it and the user copy
// returns.
TEST_F(LegacyTest, NewestBundleWinsAndTheUserCopyWinsATie) {
  EXPECT_FALSE(install::find_legacy_install(folders));
  bundle(system, "1.0.0");
  EXPECT_EQ((Installed{"1.0.0", (system / "NORVA 7316.app").string()}), install::find_legacy_install(folders));
  bundle(user, "1.0.0");
  EXPECT_EQ((user / "NORVA 7316.app").string(), install::find_legacy_install(folders)->path);
  bundle(system, "1.0.1");
  EXPECT_EQ((system / "NORVA 7316.app").string(), install::find_legacy_install(folders)->path);
  bundle(system, "1.0.1", "com.other");
  EXPECT_EQ((user / "NORVA 7316.app").string(), install::find_legacy_install(folders)->path);
}

// An Info.plist is read only from a regular file: a pipe whose other end would feed it a valid
// property list, or a link to one, makes the bundle invisible at once.
TEST_F(LegacyTest, InfoPlistThatIsAPipeOrLinkHidesTheBundle) {
  const fs::path plist = system / "NORVA 7316.app/Contents/Info.plist";
  bundle(system, "1.0.0");
  fs::remove(plist);
  {
    auto feeder = test_support::FifoPeer::feeding(plist, xml_plist("com.norva7316.game", "1.0.0"));
    EXPECT_EQ(std::nullopt, install::find_legacy_install(folders));
  }
  // The pipe is removed before a link is made in its place, so each check sees one kind of
  // non-regular file.
  fs::remove(plist);
  write_file(dir / "elsewhere.plist", xml_plist("com.norva7316.game", "1.0.0"));
  fs::create_symlink(dir / "elsewhere.plist", plist);
  EXPECT_EQ(std::nullopt, install::find_legacy_install(folders));
}

TEST_F(LegacyTest, CleanupRechecksBeforeRemoving) {
  bundle(user, "1.0.0");
  Installed legacy = *install::find_legacy_install(folders);
  std::vector<std::string> lines;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };

  // Same path, different version: the re-found install no longer matches, so nothing is removed
  // and the message names the path.
  Installed stale = legacy;
  stale.version = "0.9";
  EXPECT_EQ("err.internal: not a legacy install: " + legacy.path,
            install::cleanup_legacy(stale, log, folders).error().text());
  // A second bundle ending in ".App" fails the case-sensitive "app" extension check before any
  // file is touched.
  write_file(user / "NORVA 7316.App/Contents/Info.plist", xml_plist("com.norva7316.game", "1.0.0"));
  Installed wrong_case{"1.0.0", (user / "NORVA 7316.App").string()};
  EXPECT_EQ("err.internal", install::cleanup_legacy(wrong_case, log, folders).error().key);
  // The log is called only once the re-check passes, so both refusals leave it empty and the
  // bundle in place.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::exists(legacy.path));

  auto removed = install::cleanup_legacy(legacy, log, folders);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(legacy.path));
  EXPECT_EQ(std::vector<std::string>{"removing legacy install " + legacy.path}, lines);
}

// An empty store and empty folders give nulls and false; the test then writes an integrity file
// with no entries, and game_state is expected to report damage alongside the newly found legacy
// bundle.
TEST_F(LegacyTest, GameStateJson) {
  GameStore store(dir / "store", test_support::public_key_of(test_support::test_seed()));
  EXPECT_EQ(R"({"installed":null,"damaged":false,"legacy":null})", game_state(store, folders).to_json());
  write_file(dir / "store/integrity.json", "{}");
  bundle(system, "0.5");
  EXPECT_EQ(R"({"installed":null,"damaged":true,"legacy":{"version":"0.5","path":")" +
                (system / "NORVA 7316.app").string() + R"("}})",
            game_state(store, folders).to_json());
}

}  // namespace
