// The demo's key, publisher and server once, without the window: the game folder the build lays
// out is published as the demo script does, served by the loopback update server, read back with
// the launcher's own readers (release manifest, news, signed integrity manifest, digests), then
// installed, damaged, repaired and updated through the launcher's commands.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "demo/demo_key.h"
#include "demo/publications.h"
#include "demo/publisher.h"
#include "demo/served.h"
#include "guard/digest.h"
#include "launcher/server/manifest.h"
#include "launcher/server/net.h"
#include "tests/support/app/harness.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kMain = "bin/signal-lights";

// The folder of release `version` as the demo script stages it: the built game and its version,
// in a folder named after the game.
fs::path stage(const fs::path& dir, const std::string& version) {
  const fs::path folder = dir / ("stage-" + version) / demo::kDemoGame;
  fs::create_directories(folder);
  fs::copy(NORVA_DEMO_GAME_DIR, folder, fs::copy_options::recursive);
  write_file(folder / "data/version.txt", version + "\n");
  return folder;
}

class Demo : public ::testing::Test {
 protected:
  // Release `version` signed with the test key (which the harness's store trusts). A `marker`
  // names a folder of its own and a file "data/<marker>.txt" that sets its package apart.
  demo::Publication publication(const std::string& version, const std::string& marker = "") {
    const fs::path from = stage(marker.empty() ? h.dir.path() : h.dir / marker, version);
    if (!marker.empty()) write_file(from / "data" / (marker + ".txt"), marker + "\n");
    return {from, version, kMain, h.server.base(), served, test_support::test_seed(),
            fmt::format("2026-03-{:02}T10:00:00Z", ++published)};
  }

  // Publishes `version` and serves it.
  void publish(const std::string& version) {
    auto done = demo::publish(publication(version));
    ASSERT_TRUE(done.has_value()) << done.error();
    take_up(version);
  }

  // What the demo server does when it looks at the served folder: takes up the current publication.
  void take_up(const std::string& version) {
    auto current = demo::current_publication(served);
    ASSERT_TRUE(current.has_value());
    auto latest = demo::load_publication(served, *current, h.server);
    ASSERT_TRUE(latest.has_value()) << latest.error();
    EXPECT_EQ(version, latest->version);
  }

  std::string fetch(const std::string& url) {
    auto parsed = url::Url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    if (!parsed) return {};
    auto bytes = net::fetch_bytes(*parsed, h.state->ctx.base, *h.state->ctx.client);
    EXPECT_TRUE(bytes.has_value()) << url << ": " << (bytes ? "" : bytes.error().text());
    return bytes.value_or("");
  }

  json::Value flow(const std::string& command) {
    const uint64_t channel = h.page.new_channel();
    auto a = h.call(command, R"({"onProgress":)" + test_support::FakePage::channel_arg(channel) + "}");
    EXPECT_TRUE(a && a->ok) << command << ": " << (a ? json::to_string(a->value) : "no answer");
    return a ? a->value : json::Value();
  }

  fs::path game() const { return h.dir / "NORVA 7316/game"; }
  // The answer of an install or a repair that leaves `version` in place.
  std::string installed(const std::string& version) const {
    return json::to_string(json::Value(json::Object{{"version", version}, {"path", (game() / kMain).string()}}));
  }

  test_support::CommandHarness h;
  fs::path served = h.dir / "served";
  int published = 0;
};

TEST_F(Demo, ThePublishedReleaseVerifiesWithTheLaunchersReaders) {
  publish("1.0.0");

  auto manifest = manifest::parse_manifest(fetch(h.server.url("launch/api/manifest.php")), h.state->ctx.base);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ("1.0.0", manifest->latest.version);
  EXPECT_EQ("2026-03-01", manifest->latest.date);
  ASSERT_TRUE(manifest->latest.downloads.macos && manifest->latest.integrity.macos);
  EXPECT_FALSE(manifest->latest.downloads.windows || manifest->latest.integrity.windows);

  auto news = manifest::parse_news(fetch(h.server.url("launch/news.json")), h.state->ctx.base);
  ASSERT_TRUE(news.has_value()) << news.error().text();
  ASSERT_EQ(1u, news->size());
  EXPECT_EQ("Signal Lights 1.0.0 is out", (*news)[0].title.en);
  EXPECT_EQ("update", (*news)[0].tag);

  // The integrity manifest comes from the signed download endpoint, matches the release
  // manifest's digest and carries a valid signature of the key the launcher trusts.
  const manifest::DownloadFile& integrity_entry = *manifest->latest.integrity.macos;
  const std::string integrity_bytes = fetch(integrity_entry.url);
  EXPECT_EQ(integrity_entry.sha256, integrity::sha256_hex(integrity_bytes));
  EXPECT_EQ(integrity_entry.size, integrity_bytes.size());
  auto integrity = integrity::IntegrityManifest::parse_verified(
      integrity_bytes, test_support::public_key_of(test_support::test_seed()));
  ASSERT_TRUE(integrity.has_value()) << integrity.error().text();
  EXPECT_EQ("1.0.0", integrity->version);
  EXPECT_EQ("macos", integrity->platform);
  EXPECT_EQ(kMain, integrity->main);
  EXPECT_EQ(3u, integrity->files.size());  // the program, its levels and its version

  const manifest::DownloadFile& package_entry = *manifest->latest.downloads.macos;
  const std::string package = fetch(package_entry.url);
  EXPECT_EQ(package_entry.sha256, integrity::sha256_hex(package));
  EXPECT_EQ(package_entry.size, package.size());
  EXPECT_EQ(integrity->archive.sha256, package_entry.sha256);
  EXPECT_EQ(integrity->archive.size, package.size());
}

TEST_F(Demo, InstallDamageRepairAndUpdateThroughTheLaunchersCommands) {
  publish("1.0.0");
  EXPECT_EQ(installed("1.0.0"), json::to_string(flow("install_game")));
  EXPECT_EQ("1.0.0\n", read_file(game() / "data/version.txt"));
  struct stat st{};
  ASSERT_EQ(0, ::stat((game() / kMain).c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);

  // A player edits the levels: the launch finds the damage and starts nothing, the repair
  // restores them.
  const std::string levels = read_file(game() / "data/levels.txt");
  write_file(game() / "data/levels.txt", "####\n####\n####\n####\n");
  EXPECT_EQ(R"({"launched":false,"problems":[{"kind":"modified","path":"data/levels.txt"}]})",
            json::to_string(flow("launch_game")));
  EXPECT_EQ(installed("1.0.0"), json::to_string(flow("repair_game")));
  EXPECT_EQ(levels, read_file(game() / "data/levels.txt"));

  // A second publication: the catalogue names it with its news in front, and it installs.
  publish("1.1.0");
  auto remote = h.call("fetch_remote");
  ASSERT_TRUE(remote && remote->ok);
  const json::Value& m = *remote->value.find("manifest");
  EXPECT_EQ("\"1.1.0\"", json::to_string(*m.find("latest")->find("version")));
  const json::Array& items = *remote->value.find("news")->as_array();
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("\"release-1.1.0\"", json::to_string(*items[0].find("id")));
  EXPECT_EQ("\"release-1.0.0\"", json::to_string(*items[1].find("id")));
  EXPECT_EQ(installed("1.1.0"), json::to_string(flow("install_game")));
  EXPECT_EQ("1.1.0\n", read_file(game() / "data/version.txt"));
}

// A publication being written is not served: until one rename makes it current, the server keeps
// serving the last whole one, manifest, news and downloads alike.
TEST_F(Demo, APublicationIsServedOnlyOnceItIsWhole) {
  publish("1.0.0");
  const std::string manifest_url = h.server.url("launch/api/manifest.php"), news_url = h.server.url("launch/news.json");
  const std::string old_manifest = fetch(manifest_url), old_news = fetch(news_url);

  auto staged = demo::stage(publication("1.1.0"));
  ASSERT_TRUE(staged.has_value()) << staged.error();
  for (const char* file : {"package.tar.gz", "integrity.json", "news.json", "manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(staged->folder() / file)) << file;
  take_up("1.0.0");
  EXPECT_EQ(old_manifest, fetch(manifest_url));
  EXPECT_EQ(old_news, fetch(news_url));

  auto made = demo::make_current(std::move(*staged));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(served / "publications/000002-1.1.0", *made);
  take_up("1.1.0");
  EXPECT_EQ(read_file(*made / "manifest.json"), fetch(manifest_url));
  EXPECT_EQ(read_file(*made / "news.json"), fetch(news_url));
  auto manifest = manifest::parse_manifest(fetch(manifest_url), h.state->ctx.base);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(read_file(*made / "package.tar.gz"), fetch(manifest->latest.downloads.macos->url));
  // The earlier release is still served, from its own publication.
  EXPECT_EQ(read_file(served / "publications/000001-1.0.0/package.tar.gz"),
            fetch(h.server.url("launch/api/download.php?platform=macos&version=1.0.0")));

  // A publication given up before it is made current leaves nothing behind.
  const auto before = test_support::snapshot(served);
  {
    auto dropped = demo::stage(publication("1.2.0"));
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
  }
  EXPECT_EQ(before, test_support::snapshot(served));
}

// Two publications staged at once, the slower one made current after the other: its version is
// checked again then, so the higher one ends current, whichever is slower. A slower one that is not
// above the one made meanwhile, the same version included, is refused with the text of the first
// check and leaves nothing behind.
TEST_F(Demo, PublicationsStagedAtOnceEndWithTheHigherCurrent) {
  publish("1.0.0");
  struct Case {
    std::string slower, faster;
    bool slower_made;
  };
  const Case cases[] = {{"1.2.0", "1.1.0", true}, {"1.3.0", "1.4.0", false}, {"13.0.0", "13.0.0", false}};
  for (const Case& c : cases) {
    auto slower = demo::stage(publication(c.slower, "slower"));
    ASSERT_TRUE(slower.has_value()) << slower.error();
    auto faster_staged = demo::stage(publication(c.faster));
    ASSERT_TRUE(faster_staged.has_value()) << faster_staged.error();
    auto faster = demo::make_current(std::move(*faster_staged));
    ASSERT_TRUE(faster.has_value()) << faster.error();
    // What a refusal leaves: all but the slower one's staging folder.
    auto before = test_support::snapshot(served);
    const std::string staging = fs::relative(slower->folder(), served).string();
    std::erase_if(before, [&](const auto& entry) { return entry.first.starts_with(staging); });
    auto made = demo::make_current(std::move(*slower));
    if (c.slower_made) {
      ASSERT_TRUE(made.has_value()) << made.error();
    } else {
      ASSERT_FALSE(made.has_value()) << c.slower;
      EXPECT_EQ(fmt::format("Signal Lights {} is not above {}, the version served: give a version above {}",
                            c.slower, c.faster, c.faster),
                made.error());
      EXPECT_EQ(before, test_support::snapshot(served)) << c.slower;
    }
    const std::string& higher = c.slower_made ? c.slower : c.faster;
    const fs::path& current = c.slower_made ? *made : *faster;
    EXPECT_EQ(current, served / "publications" / demo::current_publication(served)->folder) << c.slower;
    take_up(higher);
    EXPECT_EQ(read_file(current / "package.tar.gz"),
              fetch(h.server.url("launch/api/download.php?platform=macos&version=" + higher)))
        << c.slower;
  }
}

// Whether a thread of this process waits for the flock of `file` (the kernel lists it behind the
// holder in /proc/locks).
bool waits_for_flock(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = fmt::format(":{} ", st.st_ino), pid = fmt::format(" {} ", ::getpid());
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos &&
        line.find(pid) != std::string::npos)
      return true;
  }
  return false;
}

// The check and the rename happen under the publishers' lock: a publication to be made current
// while another publisher holds it waits, then is checked against what that one made current.
TEST_F(Demo, MakingCurrentWaitsForThePublishersLockAndChecksAgain) {
  publish("1.0.0");
  auto lower = demo::stage(publication("1.1.0"));
  ASSERT_TRUE(lower.has_value()) << lower.error();
  auto higher = demo::stage(publication("1.2.0"));
  ASSERT_TRUE(higher.has_value()) << higher.error();

  std::expected<fs::path, std::string> made = std::unexpected("not made");
  std::atomic<bool> returned{false};
  std::jthread maker;  // joined after the lock below is released
  auto lock = std::make_optional(demo::lock_publishing(served));
  ASSERT_TRUE(lock->has_value()) << lock->error();
  maker = std::jthread([&] {
    made = demo::make_current(std::move(*lower));
    returned = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return returned || waits_for_flock(demo::publish_lock_file(served)); }));
  ASSERT_FALSE(returned) << (made ? made->string() : made.error());
  // What the holder does: makes its own publication current.
  std::error_code renamed;
  fs::rename(higher->folder(), served / "publications/000002-1.2.0", renamed);
  EXPECT_FALSE(renamed) << renamed.message();
  lock.reset();
  maker.join();

  ASSERT_FALSE(made.has_value());
  EXPECT_EQ("Signal Lights 1.1.0 is not above 1.2.0, the version served: give a version above 1.2.0", made.error());
  std::vector<std::string> left;  // the refused one's staging folder is gone
  for (const auto& entry : fs::directory_iterator(served / "publications")) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ((std::vector<std::string>{".lock", "000001-1.0.0", "000002-1.2.0"}), left);
}

// Refusals leave the served folder as it was. A version is published only above the one served,
// as the launcher orders versions.
TEST_F(Demo, BadPublicationsAreRefusedAndChangeNothing) {
  publish("1.0.0");
  const auto before = test_support::snapshot(served);
  const fs::path folder = stage(h.dir.path(), "2.0.0");
  struct Case {
    std::string version, main, base, error;
  };
  const std::vector<Case> cases = {
      {"../2.0.0", kMain, h.server.base(), "not a version for a release: \"../2.0.0\""},
      {"two", kMain, h.server.base(), "not a version for a release: \"two\""},
      {"2.0.0", "bin/missing", h.server.base(), folder.string() + ": no main file \"bin/missing\""},
      {"2.0.0", kMain, "ftp://127.0.0.1/", "not an http or https server base: \"ftp://127.0.0.1/\""},
      {"1.0.0", kMain, h.server.base(), "Signal Lights 1.0.0 is not above 1.0.0, the version served: give a version above 1.0.0"},
      {"v1.0", kMain, h.server.base(), "Signal Lights v1.0 is not above 1.0.0, the version served: give a version above 1.0.0"},
      {"0.9.9", kMain, h.server.base(), "Signal Lights 0.9.9 is not above 1.0.0, the version served: give a version above 1.0.0"},
  };
  for (const Case& c : cases) {
    auto done = demo::publish({folder, c.version, c.main, c.base, served, test_support::test_seed(), "2026-04-01T00:00:00Z"});
    ASSERT_FALSE(done.has_value()) << c.version;
    EXPECT_EQ(c.error, done.error());
  }
  EXPECT_EQ(before, test_support::snapshot(served));
}

// The key is made once, kept private, read back the same, and never replaced by a bad file.
TEST(DemoKey, IsMadeOnceAndReadBack) {
  test_support::TempDir dir;
  const fs::path file = dir / "keys/demo-key";
  auto made = demo::load_or_create_key(file);
  ASSERT_TRUE(made.has_value()) << made.error();
  struct stat st{};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  auto again = demo::load_or_create_key(file);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*made, *again);
  EXPECT_EQ(64u, demo::public_key_hex(*made).size());
  EXPECT_NE(demo::public_key_hex(*made), demo::public_key_hex(test_support::test_seed()));

  for (const std::string& bad : std::vector<std::string>{"", "abc\n", std::string(63, 'a') + "g\n", std::string(64, 'a') + " extra\n"}) {
    write_file(file, bad);
    auto read = demo::load_or_create_key(file);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(file.string() + ": not a demo key (64 hex digits expected)", read.error());
    EXPECT_EQ(bad, read_file(file));
  }
}

}  // namespace
