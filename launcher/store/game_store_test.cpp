#include "launcher/store/game_store.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "guard/digest.h"
#include "launcher/store/installed.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fifo.h"
#include "tests/support/manifests.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

// Set by a test around the calls whose folder listings it counts: called with the folder that is
// listed, from whatever thread lists it.
std::function<void(const std::string&)>* g_listing = nullptr;
// The same for every file opened by name relative to a folder that is not itself opened as a
// folder: called with the file's path.
std::function<void(const std::string&)>* g_opening = nullptr;

std::string path_of(int folder) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Every listing of a folder, by the store or the tree walk, goes through fdopendir: wrapped here
// so that a test can count what is listed. It only passes the call through unless a test set
// g_listing.
extern "C" DIR* fdopendir(int fd) {
  using Fn = DIR* (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdopendir"));
  if (g_listing) (*g_listing)(path_of(fd));
  return real(fd);
}

// Every file the store or the tree check reads is opened by openat: wrapped in the same way.
extern "C" int openat(int folder, const char* name, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (g_opening && !(flags & (O_DIRECTORY | O_PATH)))
    (*g_opening)(name[0] == '/' ? std::string(name) : path_of(folder) + "/" + name);
  return real(folder, name, flags, mode);
}

namespace {

namespace fs = std::filesystem;
using integrity::Problem;
using integrity::ProblemKind;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const test_support::TreeFiles kRelease = {
    {"bin/game", "#!/bin/sh\necho v1\n"},
    {"data/a.pak", "aaaa"},
    {"data/deep/b.pak", "bbbbbbbb"},
};

// A package made by the system's tar from a tree, and the signed manifest that lists it.
struct Release {
  fs::path package;
  std::string manifest_bytes;
};

class GameStoreTest : public ::testing::Test {
 protected:
  GameStoreTest() : store(dir / "store", test_support::public_key_of(test_support::test_seed())) {}

  Release make_release(const test_support::TreeFiles& files, const std::string& version = "1.0.0",
                       const std::string& name = "pkg.tar.gz", const test_support::TreeFiles& unlisted = {}) {
    fs::path src = dir / ("src-" + version + name);
    test_support::write_tree(src, files, "bin/game");
    test_support::write_tree(src, unlisted);
    fs::path package = dir / "downloads" / name;
    fs::create_directories(package.parent_path());
    std::string tops;
    std::set<std::string> seen;
    for (const auto& [path, _] : files) seen.insert(path.substr(0, path.find('/')));
    for (const auto& [path, _] : unlisted) seen.insert(path.substr(0, path.find('/')));
    for (const auto& t : seen) tops += " '" + t + "'";
    std::string cmd = "tar -czf '" + package.string() + "' -C '" + src.string() + "'" + tops;
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    auto m = test_support::manifest_for(files, "bin/game", version);
    std::string bytes = read_file(package);
    m.archive = {integrity::sha256_hex(bytes), bytes.size()};
    return {package, test_support::signed_json(m)};
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.root())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("game.")) out.push_back(name);
    }
    return out;
  }

  // The folder after a settling: the tree in "game" ({"none"} when there is none), "integrity.json"
  // ("" when absent), and the trees under backup names, nothing else under the install's names.
  void expect_settled(const std::optional<test_support::TreeFiles>& game, const std::string& manifest,
                      const std::vector<test_support::TreeFiles>& backups) {
    EXPECT_EQ(game, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{{"none", ""}}));
    const fs::path file = store.root() / "integrity.json";
    EXPECT_EQ(manifest, fs::exists(file) ? read_file(file) : "");
    std::vector<test_support::TreeFiles> found;
    for (const std::string& name : leftovers()) {
      EXPECT_TRUE(name.starts_with("game.old-")) << name;
      found.push_back(test_support::read_tree(store.root() / name).value_or(test_support::TreeFiles{{"unreadable", ""}}));
    }
    EXPECT_EQ(backups, found);
  }

  TempDir dir;
  GameStore store;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> calls;
  StoreProgress record = [this](std::string_view phase, uint64_t d, uint64_t t) {
    calls.emplace_back(std::string(phase), d, t);
  };
};

TEST(GameStoreRoot, DefaultRootFromTheEnvironment) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("HOME", "/Users/player", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(fs::path("/Users/player/Library/Application Support/NORVA 7316"), game_store::default_root());
  ::setenv("HOME", "", 1);
  EXPECT_EQ(fs::path("Library/Application Support/NORVA 7316"), game_store::default_root());
  ::unsetenv("HOME");
  EXPECT_EQ(fs::path("/data/NORVA 7316"), game_store::default_root());
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(fs::temp_directory_path() / "NORVA 7316", game_store::default_root());
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(GameStoreDescribe, SixShownThenATail) {
  std::vector<Problem> p;
  EXPECT_EQ("", game_store::describe(p));
  for (int i = 0; i < 6; ++i) p.push_back({ProblemKind::Modified, fmt::format("f{}", i)});
  EXPECT_EQ("modified: f0; modified: f1; modified: f2; modified: f3; modified: f4; modified: f5",
            game_store::describe(p));
  p.push_back({ProblemKind::Extra, "x"});
  p.push_back({ProblemKind::Missing, "y"});
  EXPECT_EQ("modified: f0; modified: f1; modified: f2; modified: f3; modified: f4; modified: f5; \xe2\x80\xa6 (+2)",
            game_store::describe(p));
}

TEST_F(GameStoreTest, StatesOfTheLocalManifest) {
  EXPECT_FALSE(*store.manifest());
  EXPECT_FALSE(store.installed());
  EXPECT_FALSE(store.damaged());

  auto unsigned_m = test_support::manifest_for(kRelease, "bin/game");
  write_file(store.root() / "integrity.json", json::to_string(unsigned_m));
  auto m = store.manifest();
  ASSERT_FALSE(m);
  EXPECT_EQ("err.integrity_manifest: integrity manifest is not signed", m.error().text());
  EXPECT_TRUE(store.damaged());
  EXPECT_FALSE(store.installed());

  write_file(store.root() / "integrity.json", test_support::signed_json(unsigned_m));
  EXPECT_TRUE(store.damaged());  // main executable missing
  fs::create_directories(store.game_dir() / "bin/game");
  EXPECT_TRUE(store.damaged());  // a folder is not the executable
  fs::remove(store.game_dir() / "bin/game");
  write_file(store.game_dir() / "real", "x");
  fs::create_symlink("../real", store.game_dir() / "bin/game");
  ASSERT_TRUE(store.installed());
  EXPECT_EQ("1.0.0", store.installed()->version);
  EXPECT_EQ((store.game_dir() / "bin/game").string(), store.installed()->path);
  EXPECT_FALSE(store.damaged());
}

// "integrity.json" that is no regular file is read without blocking and reported; a link that
// leads nowhere is no manifest at all.
TEST_F(GameStoreTest, LocalManifestThatIsNoRegularFile) {
  const fs::path path = store.root() / "integrity.json";
  const fs::path real = dir / "real-integrity.json";
  write_file(real, test_support::signed_json(test_support::manifest_for(kRelease, "bin/game")));
  test_support::write_tree(store.game_dir(), kRelease, "bin/game");
  const struct {
    const char* name;
    std::function<void()> make;
    const char* manifest;  // the error's text, or "none"
    bool damaged;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, "err.disk: not a regular file", true},
      {"link", [&] { fs::create_symlink(real, path); }, "err.disk: is a symbolic link", true},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", path); }, "err.disk: is a symbolic link", true},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", path); }, "none", false},
      {"folder", [&] { fs::create_directories(path / "x"); }, "err.disk: Is a directory (os error 21)", true},
      {"too large", [&] {
         write_file(path, "");
         fs::resize_file(path, game_store::kMaxReadBytes + 1);  // sparse: nothing is written
       }, "err.disk: file too large", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    c.make();
    auto m = store.manifest();
    EXPECT_EQ(c.manifest, !m ? m.error().text() : *m ? "a manifest" : "none") << c.name;
    EXPECT_EQ(c.damaged, store.damaged()) << c.name;
    EXPECT_FALSE(store.installed()) << c.name;
  }
}

// A hash cache that is no regular file is no cache: every file is hashed, and the clean check
// puts a real cache in its place.
TEST_F(GameStoreTest, HashCacheThatIsNoRegularFile) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const fs::path path = store.root() / "verify-cache.json";
  const fs::path copy = dir / "cache-copy.json";
  fs::copy_file(path, copy);
  for (const char* kind : {"fifo", "link"}) {
    fs::remove(path);
    if (std::string(kind) == "fifo") ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    else fs::create_symlink(copy, path);
    auto checked = store.verify(nullptr);
    ASSERT_TRUE(checked) << kind;
    EXPECT_TRUE(checked->report.ok) << kind;
    EXPECT_EQ(3u, checked->report.hashed) << kind;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << kind;
  }
}

TEST_F(GameStoreTest, RefreshManifestOnlyWhenItDiffers) {
  auto m = test_support::manifest_for(kRelease, "bin/game");
  std::string bytes = test_support::signed_json(m);
  EXPECT_TRUE(*store.refresh_manifest(bytes));
  struct stat before;
  ASSERT_EQ(0, ::stat((store.root() / "integrity.json").c_str(), &before));
  ::usleep(20000);
  EXPECT_FALSE(*store.refresh_manifest(bytes));
  struct stat after;
  ASSERT_EQ(0, ::stat((store.root() / "integrity.json").c_str(), &after));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(*store.refresh_manifest(bytes + "\n"));  // same manifest, other bytes
  EXPECT_EQ(bytes + "\n", read_file(store.root() / "integrity.json"));
  write_file(store.root() / "integrity.json", "garbage");
  EXPECT_TRUE(*store.refresh_manifest(bytes));
  auto refused = store.refresh_manifest(json::to_string(m));
  ASSERT_FALSE(refused);
  EXPECT_EQ("err.integrity_manifest", refused.error().key);
  EXPECT_EQ(bytes, read_file(store.root() / "integrity.json"));
}

TEST_F(GameStoreTest, InstallDamageVerifyRepairRoundTrip) {
  Release r = make_release(kRelease);
  auto installed = store.install(r.manifest_bytes, r.package, record);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((Installed{"1.0.0", (store.game_dir() / "bin/game").string()}), *installed);
  EXPECT_EQ(r.manifest_bytes, read_file(store.root() / "integrity.json"));
  EXPECT_TRUE(fs::exists(store.root() / "verify-cache.json"));
  EXPECT_TRUE(fs::exists(store.root() / "packages/pkg.tar.gz"));
  EXPECT_FALSE(fs::exists(r.package));  // moved, not copied
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ("verify", std::get<0>(calls.front()));
  EXPECT_EQ((std::tuple<std::string, uint64_t, uint64_t>{"integrity", 3, 3}), calls.back());
  struct stat st;
  ASSERT_EQ(0, ::stat((store.game_dir() / "bin/game").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);

  // The first check after an install reads only the main executable.
  auto clean = store.verify(nullptr);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->report.ok);
  EXPECT_EQ(1u, clean->report.hashed);

  write_file(store.game_dir() / "data/a.pak", "AAAA!");
  fs::remove(store.game_dir() / "data/deep/b.pak");
  write_file(store.game_dir() / "extra/run.sh", "#!/bin/sh");
  fs::permissions(store.game_dir() / "extra/run.sh", fs::perms(0755));
  fs::create_directories(dir / "outside/keep");
  fs::create_symlink(dir / "outside", store.game_dir() / "link");
  std::string cache_before = read_file(store.root() / "verify-cache.json");
  auto damaged = store.verify(nullptr);
  ASSERT_TRUE(damaged);
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/a.pak"},
                                  {ProblemKind::Missing, "data/deep/b.pak"},
                                  {ProblemKind::Extra, "extra/run.sh"},
                                  {ProblemKind::Extra, "link"}}),
            damaged->report.problems);
  EXPECT_EQ(cache_before, read_file(store.root() / "verify-cache.json"));

  auto kept = store.cached_package(damaged->manifest);
  ASSERT_TRUE(kept);
  auto repaired = store.repair(*kept, damaged->report.problems, nullptr);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(repaired->ok);
  EXPECT_EQ(3u, repaired->hashed);
  EXPECT_EQ("aaaa", read_file(store.game_dir() / "data/a.pak"));
  EXPECT_FALSE(fs::exists(store.game_dir() / "link"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));  // the link went, not what it pointed to
  EXPECT_TRUE(fs::exists(store.root() / "verify-cache.json"));
}

TEST_F(GameStoreTest, UpdateReplacesTheTreeAndClearsLeftovers) {
  Release v1 = make_release(kRelease, "1.0.0", "v1.tar.gz");
  ASSERT_TRUE(store.install(v1.manifest_bytes, v1.package, nullptr));
  fs::create_directories(store.root() / "game.old-0123abcd/x");
  write_file(store.root() / "game.new-z", "x");
  fs::create_directories(store.root() / "game.newer");
  test_support::TreeFiles v2_files = {{"bin/game", "#!/bin/sh\necho v2\n"}, {"data/c.pak", "c"}};
  Release v2 = make_release(v2_files, "2.0.0", "v2.tar.gz");
  auto installed = store.install(v2.manifest_bytes, v2.package, nullptr);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ("2.0.0", installed->version);
  EXPECT_FALSE(fs::exists(store.game_dir() / "data/a.pak"));
  EXPECT_EQ(std::vector<std::string>{"game.newer"}, leftovers());
  std::vector<std::string> packages;
  for (const auto& e : fs::directory_iterator(store.root() / "packages")) packages.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"v2.tar.gz"}, packages);
}

TEST_F(GameStoreTest, RefusalsLeaveTheInstalledGameAlone) {
  Release good = make_release(kRelease, "1.0.0", "good.tar.gz");
  ASSERT_TRUE(store.install(good.manifest_bytes, good.package, nullptr));
  const std::string installed_manifest = read_file(store.root() / "integrity.json");

  // A package holding one more executable than its manifest lists.
  Release extra = make_release(kRelease, "1.1.0", "extra.tar.gz", {{"tools/helper.sh", "#!/bin/sh"}});
  auto e = store.install(extra.manifest_bytes, extra.package, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ("err.integrity: extra: tools/helper.sh", e.error().text());

  // A package one byte shorter than its manifest says.
  Release shorter = make_release(kRelease, "1.2.0", "short.tar.gz");
  std::string bytes = read_file(shorter.package);
  write_file(shorter.package, bytes.substr(0, bytes.size() - 1));
  auto s = store.install(shorter.manifest_bytes, shorter.package, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ("err.size_mismatch: archive " + std::to_string(bytes.size() - 1) + " bytes, manifest " +
                std::to_string(bytes.size()),
            s.error().text());

  // Another platform, and a manifest signed by another key.
  auto linux_m = test_support::manifest_for(kRelease, "bin/game", "1.0.0", "linux");
  auto p = store.install(test_support::signed_json(linux_m), good.package, nullptr);
  EXPECT_EQ("err.integrity_manifest: invalid integrity manifest: platform \"linux\"", p.error().text());
  auto other = test_support::signed_json(test_support::manifest_for(kRelease, "bin/game"), test_support::other_seed());
  EXPECT_EQ("err.integrity_manifest: integrity manifest signed by an unknown key",
            store.install(other, good.package, nullptr).error().text());

  EXPECT_EQ(installed_manifest, read_file(store.root() / "integrity.json"));
  EXPECT_TRUE(store.verify(nullptr)->report.ok);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(GameStoreTest, PackageDigestKnownFromTheDownload) {
  Release good = make_release(kRelease, "1.0.0", "good.tar.gz");
  ASSERT_TRUE(store.install(good.manifest_bytes, good.package, nullptr));
  const std::string installed_manifest = read_file(store.root() / "integrity.json");
  const std::string good_sha = integrity::sha256_hex(read_file(store.root() / "packages/good.tar.gz"));

  // The package changed on disk after its download was checked: the store is not asked to read
  // it, so it goes on to extraction, and the staged tree's check still refuses what came out.
  test_support::SignedRelease v2r =
      test_support::signed_release("2.0.0", {{"bin/game", "#!/bin/sh\necho v2\n"}}, "bin/game");
  const Release v2{dir / "downloads/v2.tar.gz", v2r.integrity};
  const std::string v2_sha = integrity::sha256_hex(v2r.package);
  const std::string other = test_support::package_of({{"bin/game", "#!/bin/sh\necho v3\n"}}, "bin/game");
  ASSERT_EQ(v2r.package.size(), other.size());
  write_file(v2.package, other);
  auto swapped = store.install(v2.manifest_bytes, v2.package, nullptr, v2_sha);
  ASSERT_FALSE(swapped);
  EXPECT_EQ("err.integrity: modified: bin/game", swapped.error().text());
  // Without the known digest the same package is refused before anything is extracted.
  const std::string actual = integrity::sha256_hex(read_file(v2.package));
  auto read = store.install(v2.manifest_bytes, v2.package, nullptr);
  ASSERT_FALSE(read);
  EXPECT_EQ("err.checksum: expected " + v2_sha + ", got " + actual, read.error().text());
  // A known digest other than the manifest's is no shortcut: the file is read, same outcome.
  auto differing = store.install(v2.manifest_bytes, v2.package, nullptr, good_sha);
  ASSERT_FALSE(differing);
  EXPECT_EQ(read.error().text(), differing.error().text());

  EXPECT_EQ(installed_manifest, read_file(store.root() / "integrity.json"));
  EXPECT_EQ("#!/bin/sh\necho v1\n", read_file(store.game_dir() / "bin/game"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(GameStoreTest, ManifestWriteFailurePutsTheOldTreeBack) {
  Release v1 = make_release(kRelease, "1.0.0", "v1.tar.gz");
  ASSERT_TRUE(store.install(v1.manifest_bytes, v1.package, nullptr));
  const std::string old_manifest = read_file(store.root() / "integrity.json");
  // Once the staged tree is checked, a folder takes the place of the temporary sibling of
  // "integrity.json": the new manifest cannot be written. (A folder there before the install is
  // a leftover that the install settles away first.)
  StoreProgress block = [&](std::string_view phase, uint64_t done, uint64_t total) {
    if (phase == "integrity" && done == total) fs::create_directories(store.root() / "integrity.tmp/blocker");
  };
  Release v2 = make_release({{"bin/game", "#!/bin/sh\necho v2\n"}}, "2.0.0", "v2.tar.gz");
  auto r = store.install(v2.manifest_bytes, v2.package, block);
  ASSERT_FALSE(r);
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ(old_manifest, read_file(store.root() / "integrity.json"));
  EXPECT_EQ("#!/bin/sh\necho v1\n", read_file(store.game_dir() / "bin/game"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(store.verify(nullptr)->report.ok);
}

// The new manifest is written, the new tree is in, but the manifest cannot take its place (a
// folder stands there): the old tree comes back and nothing of the install is left.
TEST_F(GameStoreTest, ManifestThatCannotTakeItsPlacePutsTheOldTreeBack) {
  Release v1 = make_release(kRelease, "1.0.0", "v1.tar.gz");
  ASSERT_TRUE(store.install(v1.manifest_bytes, v1.package, nullptr));
  fs::remove(store.root() / "integrity.json");
  write_file(store.root() / "integrity.json/blocker", "x");
  Release v2 = make_release({{"bin/game", "#!/bin/sh\necho v2\n"}}, "2.0.0", "v2.tar.gz");
  auto r = store.install(v2.manifest_bytes, v2.package, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ("err.disk: Is a directory (os error 21)", r.error().text());
  EXPECT_EQ("x", read_file(store.root() / "integrity.json/blocker"));
  EXPECT_EQ(kRelease, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
  EXPECT_FALSE(fs::exists(store.root() / "integrity.tmp"));
  EXPECT_TRUE(leftovers().empty());
}

// Every state an interrupted swap can leave, and a few that no kill of this install leaves but a
// damaged disk or an older install might: the tree and the manifest afterwards name one release,
// and no backup, staging folder or temporary manifest is left. A tree is only ever replaced by a
// whole one, and a manifest only put in place beside the tree it describes.
TEST_F(GameStoreTest, RecoveryOfEveryInterruptedSwap) {
  const test_support::TreeFiles old_files = kRelease;
  const test_support::TreeFiles new_files = {{"bin/game", "#!/bin/sh\necho v2\n"}, {"data/c.pak", "c"}};
  const std::string old_manifest =
      test_support::signed_json(test_support::manifest_for(old_files, "bin/game", "1.0.0"));
  const std::string new_manifest =
      test_support::signed_json(test_support::manifest_for(new_files, "bin/game", "2.0.0"));
  const fs::path root = store.root();
  auto tree = [&](const std::string& name, const test_support::TreeFiles& files) {
    test_support::write_tree(root / name, files, "bin/game");
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> version;  // what is installed afterwards, its tree and manifest
  };
  const Case cases[] = {
      {"new manifest written, nothing moved", [&] {
         tree("game", old_files);
         write_file(root / "integrity.json", old_manifest);
         tree("game.new-0000aaaa", new_files);
         write_file(root / "integrity.tmp", new_manifest);
       }, "1.0.0"},
      {"old tree moved aside", [&] {
         tree("game.old-0000bbbb", old_files);
         write_file(root / "integrity.json", old_manifest);
         tree("game.new-0000aaaa", new_files);
         write_file(root / "integrity.tmp", new_manifest);
       }, "1.0.0"},
      {"new tree in", [&] {
         tree("game", new_files);
         tree("game.old-0000bbbb", old_files);
         write_file(root / "integrity.json", old_manifest);
         write_file(root / "integrity.tmp", new_manifest);
       }, "2.0.0"},
      {"new manifest in", [&] {
         tree("game", new_files);
         tree("game.old-0000bbbb", old_files);
         write_file(root / "integrity.json", new_manifest);
       }, "2.0.0"},
      {"backup being removed", [&] {
         tree("game", new_files);
         write_file(root / "game.new-0000cccc/data/a.pak", "aaaa");
         write_file(root / "integrity.json", new_manifest);
       }, "2.0.0"},
      {"first install: new manifest written, nothing moved", [&] {
         tree("game.new-0000aaaa", new_files);
         write_file(root / "integrity.tmp", new_manifest);
       }, std::nullopt},
      {"first install: new tree in", [&] {
         tree("game", new_files);
         write_file(root / "integrity.tmp", new_manifest);
       }, "2.0.0"},
      {"a temporary manifest that does not verify beside both trees", [&] {
         tree("game", new_files);
         tree("game.old-0000bbbb", old_files);
         write_file(root / "integrity.json", old_manifest);
         write_file(root / "integrity.tmp", new_manifest.substr(0, new_manifest.size() / 2));
       }, "1.0.0"},
      {"a partial temporary manifest beside the tree", [&] {
         tree("game", old_files);
         write_file(root / "integrity.json", old_manifest);
         write_file(root / "integrity.tmp", new_manifest.substr(0, new_manifest.size() / 2));
       }, "1.0.0"},
      {"two backups and no tree: the newest returns", [&] {
         tree("game.old-0000dddd", new_files);
         fs::last_write_time(root / "game.old-0000dddd", fs::file_time_type::clock::now() - std::chrono::hours(1));
         tree("game.old-0000bbbb", old_files);
         write_file(root / "integrity.json", old_manifest);
       }, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    c.make();
    store.recover_interrupted_install();
    if (c.version) {
      const bool old = *c.version == "1.0.0";
      EXPECT_EQ(old ? old_files : new_files,
                test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
      EXPECT_EQ(old ? old_manifest : new_manifest, read_file(root / "integrity.json"));
      EXPECT_EQ(*c.version, store.installed().value_or(Installed{"none", ""}).version);
    } else {
      EXPECT_FALSE(fs::exists(store.game_dir()));
      EXPECT_FALSE(fs::exists(root / "integrity.json"));
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(root / "integrity.tmp"));
  }
}

TEST_F(GameStoreTest, InterruptedSwapIsRecoveredFromTheBackup) {
  Release v1 = make_release(kRelease, "1.0.0", "v1.tar.gz");
  ASSERT_TRUE(store.install(v1.manifest_bytes, v1.package, nullptr));
  // A crash after the old tree was moved aside and before the new one came in.
  fs::rename(store.game_dir(), store.root() / "game.old-00ff00ff");
  fs::create_directories(store.root() / "game.new-11223344/bin");
  EXPECT_TRUE(store.damaged());
  // The next install of a release that fails its checks still brings the old game back.
  Release bad = make_release(kRelease, "1.1.0", "bad.tar.gz", {{"x.exe", "MZ"}});
  ASSERT_FALSE(store.install(bad.manifest_bytes, bad.package, nullptr));
  EXPECT_FALSE(store.damaged());
  EXPECT_TRUE(store.verify(nullptr)->report.ok);
  EXPECT_TRUE(leftovers().empty());
}

// A whole backup beside a link that leads nowhere at "game": the link steps aside (it is removed,
// never followed) and the backup returns, so the next install updates a working game.
TEST_F(GameStoreTest, ABackupReturnsPastALinkAtTheTreesPlace) {
  Release v1 = make_release(kRelease, "1.0.0", "v1.tar.gz");
  ASSERT_TRUE(store.install(v1.manifest_bytes, v1.package, nullptr));
  const fs::path backup = store.root() / "game.old-00ff00ff";
  fs::rename(store.game_dir(), backup);
  fs::create_symlink("nowhere", store.game_dir());
  write_file(store.root() / "game.new-z", "x");
  store.recover_interrupted_install();
  EXPECT_EQ(kRelease, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
  EXPECT_TRUE(leftovers().empty());
  test_support::TreeFiles v2_files = {{"bin/game", "#!/bin/sh\necho v2\n"}};
  Release v2 = make_release(v2_files, "2.0.0", "v2.tar.gz");
  auto installed = store.install(v2.manifest_bytes, v2.package, nullptr);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(v2_files, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
}

// Planted folder states, none of them what a kill of this launcher leaves: settling keeps every
// whole tree unless another whole one stands in "game" and is the one the committed manifest
// describes, never commits a temporary manifest that does not describe "game", removes the
// leftovers at the folder's own names without following them, and touches nothing else.
TEST_F(GameStoreTest, SettlingProvesWhatItFinds) {
  const test_support::TreeFiles v1 = kRelease;
  const test_support::TreeFiles v2 = {{"bin/game", "#!/bin/sh\necho version two\n"}, {"data/c.pak", "cc"}};
  const test_support::TreeFiles v3 = {{"bin/game", "#!/bin/sh\necho 3\n"}, {"data/z.pak", "zzzzzzzzzzzzz"}};
  auto signed_for = [](const test_support::TreeFiles& files, const std::string& version) {
    return test_support::signed_json(test_support::manifest_for(files, "bin/game", version));
  };
  const std::string m1 = signed_for(v1, "1.0.0"), m2 = signed_for(v2, "2.0.0"), m3 = signed_for(v3, "3.0.0");
  test_support::TreeFiles v4 = v1;  // a file whose name an extraction could leave, listed
  v4["data/.kept.norva-tmp"] = "listed";
  const std::string m4 = signed_for(v4, "4.0.0");
  const fs::path root = store.root();
  const fs::path theirs = dir / "someone else's";
  const test_support::TreeFiles their_files = {{"photo.jpg", "pixels"}, {"notes/todo.txt", "call home"}};
  auto tree = [&](const std::string& name, const test_support::TreeFiles& files) {
    test_support::write_tree(root / name, files, "bin/game");
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<test_support::TreeFiles> game;  // the tree in "game" afterwards
    std::string manifest;                          // "integrity.json" afterwards ("" absent)
    std::vector<test_support::TreeFiles> backups;  // what stays under backup names
  };
  const Case cases[] = {
      {"a signed temporary manifest of an older release beside the newer tree", [&] {
         tree("game", v2);
         write_file(root / "integrity.json", m2);
         write_file(root / "integrity.tmp", m1);
       }, v2, m2, {}},
      {"the same with a backup of the older tree", [&] {
         tree("game", v2);
         write_file(root / "integrity.json", m2);
         tree("game.old-0000bbbb", v1);
         write_file(root / "integrity.tmp", m1);
       }, v2, m2, {}},
      {"a temporary manifest of another release beside the tree and a whole backup", [&] {
         tree("game", v2);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
         write_file(root / "integrity.tmp", m3);
       }, v1, m1, {}},
      {"an empty game folder beside a whole backup", [&] {
         fs::create_directories(root / "game");
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
       }, v1, m1, {}},
      {"a damaged tree beside a whole backup", [&] {
         tree("game", v1);
         write_file(root / "game/data/a.pak", "short");
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
       }, v1, m1, {}},
      {"no tree holds the manifest: everything stays", [&] {
         tree("game", v2);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v3);
       }, v2, m1, {v3}},
      {"a whole tree beside a backup of another release", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v2);
       }, v1, m1, {}},
      {"a link to someone else's folder at the tree's place, a whole backup", [&] {
         fs::create_symlink(theirs, root / "game");
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
       }, v1, m1, {}},
      {"links to someone else's folder at a staging name, a backup's name and a stray's", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         fs::create_symlink(theirs, root / "game.new-0000aaaa");
         fs::create_symlink(theirs, root / "game.old-0000cccc");
         fs::create_symlink(theirs, root / "game.old-x");
       }, v1, m1, {}},
      {"leftovers at the folder's own names", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         fs::create_directories(root / "integrity.tmp/inner");
         fs::create_symlink(theirs, root / "verify-cache.tmp");
         write_file(root / "game/.a.pak.norva-tmp", "half");
         write_file(root / "game/data/deep/.b.pak.norva-tmp", "half");
         fs::create_symlink(theirs, root / "game/data/.x.norva-tmp");
       }, v1, m1, {}},
      {"a listed file at an extraction's temporary name, after a repair cut short", [&] {
         tree("game", v4);
         write_file(root / "integrity.json", m4);
         write_file(root / "game/data/.a.pak.norva-tmp", "half");
       }, v4, m4, {}},
      {"a lone real folder under an odd backup name", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         tree("game.old-x", v1);
       }, v1, m1, {}},
      {"a pipe at the temporary manifest and a link at the temporary cache", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         ASSERT_EQ(0, ::mkfifo((root / "integrity.tmp").c_str(), 0600));
         fs::create_symlink(theirs / "photo.jpg", root / "verify-cache.tmp");
       }, v1, m1, {}},
      {"a regular temporary hash cache that a killed write left", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         write_file(root / "verify-cache.json", "{}");
         write_file(root / "verify-cache.tmp", "{\"manifest_sha256\":");
       }, v1, m1, {}},
      {"a link at the temporary manifest beside a backup", [&] {
         tree("game", v2);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
         fs::create_symlink(theirs, root / "integrity.tmp");
       }, v1, m1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(theirs);
    test_support::write_tree(theirs, their_files);
    fs::create_directories(root);
    c.make();
    if (::testing::Test::HasFatalFailure()) return;
    store.recover_interrupted_install();
    expect_settled(c.game, c.manifest, c.backups);
    EXPECT_FALSE(fs::symlink_status(root / "integrity.tmp").type() != fs::file_type::not_found);
    EXPECT_FALSE(fs::symlink_status(root / "verify-cache.tmp").type() != fs::file_type::not_found);
    EXPECT_EQ(their_files, test_support::read_tree(theirs).value_or(test_support::TreeFiles{}));
    // The game state names the tree on disk: a check passes exactly when the manifest is that tree's.
    const bool matching =
        (c.game == v1 && c.manifest == m1) || (c.game == v2 && c.manifest == m2) || (c.game == v4 && c.manifest == m4);
    auto checked = store.verify(nullptr);
    EXPECT_EQ(matching, checked && checked->report.ok);
  }
}

// Releases that sizes cannot tell apart: an update that only adds files, one that changes a file
// in place without changing its length, and one that does both. Where the committed and the
// temporary manifest, or the game and a backup, hold by sizes, the content decides; where it
// cannot, the committed manifest and every whole tree stay.
TEST_F(GameStoreTest, SettlingDecidesByContentWhereSizesCannotTell) {
  const test_support::TreeFiles v1 = kRelease;
  test_support::TreeFiles added = v1;  // 3.0.0: every file of 1.0.0, and one more
  added["data/c.pak"] = "cccc";
  test_support::TreeFiles same = v1;  // 2.0.0: the main executable changed, its length kept
  same["bin/game"] = "#!/bin/sh\necho v2\n";
  test_support::TreeFiles both = same;  // 2.5.0: the same change, and one more file
  both["data/c.pak"] = "cc";
  test_support::TreeFiles both_short = both;  // 2.5.0's tree without its added file
  both_short.erase("data/c.pak");
  const test_support::TreeFiles other = {{"bin/game", "#!/bin/sh\necho other\n"}, {"data/z.pak", "z"}};
  test_support::TreeFiles added_damaged = added;  // 3.0.0's tree without a file that 1.0.0 has too
  added_damaged.erase("data/a.pak");
  test_support::TreeFiles same_lost = same;  // 2.0.0's tree without a file that 1.0.0 has too
  same_lost.erase("data/deep/b.pak");
  test_support::TreeFiles same_truncated = same;  // 2.0.0's tree with a file cut short
  same_truncated["data/a.pak"] = "aa";
  ASSERT_EQ(v1.at("bin/game").size(), same.at("bin/game").size());
  auto signed_for = [](const test_support::TreeFiles& files, const std::string& version) {
    return test_support::signed_json(test_support::manifest_for(files, "bin/game", version));
  };
  const std::string m1 = signed_for(v1, "1.0.0"), m_added = signed_for(added, "3.0.0"),
                    m_same = signed_for(same, "2.0.0"), m_both = signed_for(both, "2.5.0");
  const std::string m1_again = signed_for(v1, "1.0.1");
  const std::string broken = m1.substr(0, m1.size() / 2);
  const std::vector<std::pair<test_support::TreeFiles, std::string>> releases = {
      {v1, m1}, {added, m_added}, {same, m_same}, {both, m_both}};
  const fs::path root = store.root();
  auto tree = [&](const std::string& name, const test_support::TreeFiles& files) {
    test_support::write_tree(root / name, files, "bin/game");
  };
  auto older = [&](const std::string& name) {
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    test_support::TreeFiles game;                  // the tree in "game" afterwards
    std::string manifest;                          // "integrity.json" afterwards
    std::vector<test_support::TreeFiles> backups;  // what stays under backup names
  };
  const Case cases[] = {
      {"an update that only adds files, its game deleted before, killed before its manifest's commit", [&] {
         tree("game", added);
         write_file(root / "integrity.json", m1);
         write_file(root / "integrity.tmp", m_added);
       }, added, m_added, {}},
      {"an update of the same sizes past a link at the game, killed before its manifest's commit", [&] {
         tree("game", same);
         fs::create_symlink("nowhere", root / "game.old-0000bbbb");
         write_file(root / "integrity.json", m1);
         write_file(root / "integrity.tmp", m_same);
       }, same, m_same, {}},
      {"a stale older temporary manifest beside the newer tree and a backup", [&] {
         tree("game", same);
         write_file(root / "integrity.json", m_same);
         tree("game.old-0000bbbb", v1);
         write_file(root / "integrity.tmp", m1);
       }, same, m_same, {}},
      {"a stale older temporary manifest beside the newer tree", [&] {
         tree("game", same);
         write_file(root / "integrity.json", m_same);
         write_file(root / "integrity.tmp", m1);
       }, same, m_same, {}},
      {"a stale older temporary manifest beside the newer tree that misses its added file", [&] {
         tree("game", both_short);
         write_file(root / "integrity.json", m_both);
         write_file(root / "integrity.tmp", m1);
       }, both_short, m_both, {}},
      {"a newer temporary manifest beside the older tree and a backup", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", same);
         write_file(root / "integrity.tmp", m_same);
       }, v1, m1, {}},
      {"two backups of same-size releases, the committed one's the older", [&] {
         tree("game.old-0000bbbb", v1);
         older("game.old-0000bbbb");
         tree("game.old-0000dddd", same);
         write_file(root / "integrity.json", m1);
       }, v1, m1, {}},
      {"a same-size tree of another release in the game beside the committed one's backup", [&] {
         tree("game", same);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
       }, v1, m1, {}},
      {"an update of the same sizes committed, its backup not yet removed", [&] {
         tree("game", same);
         write_file(root / "integrity.json", m_same);
         tree("game.old-0000bbbb", v1);
       }, same, m_same, {}},
      {"two backups that hold the manifest by sizes and neither by content, no game", [&] {
         tree("game.old-0000bbbb", both);
         older("game.old-0000bbbb");
         tree("game.old-0000dddd", same);
         write_file(root / "integrity.json", m1);
       }, same, m1, {both}},
      {"two backups that do not hold the manifest, no game", [&] {
         tree("game.old-0000bbbb", other);
         older("game.old-0000bbbb");
         tree("game.old-0000dddd", same);
         write_file(root / "integrity.json", m_added);
       }, same, m_added, {other}},
      {"an update killed before its manifest's commit, and a file both releases share lost since", [&] {
         tree("game", added_damaged);
         write_file(root / "integrity.json", m1);
         write_file(root / "integrity.tmp", m_added);
       }, added_damaged, m_added, {}},
      {"the same with the older tree's backup", [&] {
         tree("game", added_damaged);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
         write_file(root / "integrity.tmp", m_added);
       }, added_damaged, m_added, {v1}},
      {"a temporary manifest beside a tree that misses one of its files, and no committed manifest", [&] {
         tree("game", added_damaged);
         write_file(root / "integrity.tmp", m_added);
       }, added_damaged, "", {}},
      {"a temporary manifest of another version with the very same files", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", m1);
         write_file(root / "integrity.tmp", m1_again);
       }, v1, m1, {}},
      {"a temporary manifest that the tree agrees with no more than with the committed one, and a backup", [&] {
         test_support::TreeFiles changed = same;
         changed["data/c.pak"] = "dddd";
         tree("game", changed);
         write_file(root / "integrity.json", m1);
         tree("game.old-0000bbbb", v1);
         write_file(root / "integrity.tmp", m_added);
       }, v1, m1, {}},
      {"an update of the same sizes committed, its backup not yet removed, a file of the game lost since", [&] {
         tree("game", same_lost);
         write_file(root / "integrity.json", m_same);
         tree("game.old-0000bbbb", v1);
       }, same_lost, m_same, {v1}},
      {"an update of the same sizes committed, its backup not yet removed, a file of the game cut short since", [&] {
         tree("game", same_truncated);
         write_file(root / "integrity.json", m_same);
         tree("game.old-0000bbbb", v1);
       }, same_truncated, m_same, {v1}},
      {"the backup of an older release of the same sizes, no game, and a stray folder", [&] {
         tree("game.old-0000bbbb", v1);
         tree("game.old-stray", same);
         write_file(root / "integrity.json", m_same);
       }, v1, m_same, {same}},
      {"a stale older temporary manifest of the same sizes beside the newer tree, and no committed one", [&] {
         tree("game", same);
         write_file(root / "integrity.tmp", m1);
       }, same, "", {}},
      {"a temporary manifest beside its staging folder, a game that holds it by sizes and a broken manifest", [&] {
         tree("game", v1);
         write_file(root / "integrity.json", broken);
         tree("game.new-0000aaaa", same);
         write_file(root / "integrity.tmp", m_same);
       }, v1, broken, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    c.make();
    store.recover_interrupted_install();
    expect_settled(c.game, c.manifest, c.backups);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "integrity.tmp")));
    // The state names the tree on disk: a check passes exactly when the manifest is that tree's.
    const bool matching = std::find(releases.begin(), releases.end(), std::pair{c.game, c.manifest}) != releases.end();
    auto checked = store.verify(nullptr);
    EXPECT_EQ(matching, checked && checked->report.ok);
  }
}

// A tree that sizes already rule out is never read: not "game" beside the committed manifest,
// not a backup.
TEST_F(GameStoreTest, ASettlingHashesNoTreeThatSizesRuleOut) {
  test_support::TreeFiles same = kRelease;  // 2.0.0: the main executable changed, its length kept
  same["bin/game"] = "#!/bin/sh\necho v2\n";
  test_support::TreeFiles cut = same;
  cut["data/a.pak"] = "aa";
  test_support::TreeFiles longer = kRelease;
  longer["data/a.pak"] = "aaaaaa";
  const std::string m_same = test_support::signed_json(test_support::manifest_for(same, "bin/game", "2.0.0"));
  const fs::path root = store.root();
  test_support::write_tree(root / "game", cut, "bin/game");
  test_support::write_tree(root / "game.old-0000bbbb", longer, "bin/game");
  write_file(root / "integrity.json", m_same);
  const std::string trees = fs::canonical(root).string() + "/game";
  std::mutex m;
  std::vector<std::string> read;  // files opened in the trees
  std::function<void(const std::string&)> count = [&](const std::string& path) {
    std::lock_guard lock(m);
    if (path.starts_with(trees)) read.push_back(path);
  };
  g_opening = &count;
  store.recover_interrupted_install();
  g_opening = nullptr;
  EXPECT_EQ(std::vector<std::string>{}, read);
  expect_settled(cut, m_same, {longer});
}

// A proof that hashed the whole tree leaves its hash cache: the check that follows reads only
// the main executable again. The state query takes the manifest that the settling committed
// rather than reading it again.
TEST_F(GameStoreTest, AProofOfTheWholeTreeLeavesItsHashCache) {
  const fs::path root = store.root();
  test_support::write_tree(root / "game", kRelease, "bin/game");
  const std::string m1 = test_support::signed_json(test_support::manifest_for(kRelease, "bin/game", "1.0.0"));
  write_file(root / "integrity.tmp", m1);
  int reads = 0;  // opens of "integrity.json"
  std::function<void(const std::string&)> count = [&](const std::string& path) {
    if (path.ends_with("/integrity.json")) ++reads;
  };
  g_opening = &count;
  const GameState state = game_state(store, {});
  g_opening = nullptr;
  EXPECT_EQ("1.0.0", state.installed.value_or(Installed{"none", ""}).version);
  EXPECT_EQ(1, reads);  // the settling's look for a committed manifest, before there is one
  EXPECT_EQ(m1, read_file(root / "integrity.json"));
  EXPECT_TRUE(fs::exists(root / "verify-cache.json"));
  auto checked = store.verify(nullptr);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->report.ok);
  EXPECT_EQ(1u, checked->report.hashed);
}

// A state query with nothing to settle lists nothing below "game": not after an install, not
// after a check. Only once a repair was cut short (it
// removes the hash cache before it touches the tree) is the tree listed, and what the killed
// extraction left under its temporary names, files and folders alike, goes.
TEST_F(GameStoreTest, AStateQueryListsTheTreeOnlyAfterARepairCutShort) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const std::string game = fs::canonical(store.game_dir()).string();
  std::vector<std::string> below;  // the folders listed below "game"
  std::function<void(const std::string&)> count = [&](const std::string& folder) {
    if (folder == game || folder.starts_with(game + "/")) below.push_back(folder);
  };
  auto query = [&] {
    below.clear();
    g_listing = &count;
    GameState s = game_state(store, {});
    g_listing = nullptr;
    return s.installed.value_or(Installed{"none", ""}).version;
  };
  EXPECT_EQ("1.0.0", query());
  EXPECT_EQ(std::vector<std::string>{}, below);
  ASSERT_TRUE(store.verify(nullptr)->report.ok);
  EXPECT_EQ("1.0.0", query());
  EXPECT_EQ(std::vector<std::string>{}, below);

  // A repair killed in its extraction: the cache gone, a file and a folder at temporary names.
  fs::remove(store.root() / "verify-cache.json");
  write_file(store.game_dir() / "data/.a.pak.norva-tmp", "half");
  write_file(store.game_dir() / "data/deep/.c.pak.norva-tmp/inner", "planted");
  EXPECT_EQ("1.0.0", query());
  EXPECT_FALSE(below.empty());
  EXPECT_EQ(kRelease, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
  EXPECT_TRUE(store.verify(nullptr)->report.ok);
  EXPECT_EQ("1.0.0", query());
  EXPECT_EQ(std::vector<std::string>{}, below);
}

// A repair removes the hash cache before it changes anything in the tree: a repair whose
// extraction fails leaves no cache behind, so the next settling looks for its leftovers.
// After a repair cut short, only what an extraction names a file while it writes it ("." + name
// + ".norva-tmp") goes: a file of the player's that merely ends like it stays.
TEST_F(GameStoreTest, ASettlingKeepsAPlayersFileNamedLikeALeftover) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const fs::path game = store.game_dir();
  fs::remove(store.root() / "verify-cache.json");
  write_file(game / "data/slot.norva-tmp", "saved");
  write_file(game / "data/.a.pak.norva-tmp", "half");
  store.recover_interrupted_install();
  EXPECT_FALSE(fs::exists(game / "data/.a.pak.norva-tmp"));
  EXPECT_EQ("saved", read_file(game / "data/slot.norva-tmp"));
}

TEST_F(GameStoreTest, ARepairDropsTheHashCacheBeforeItTouchesTheTree) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  ASSERT_TRUE(fs::exists(store.root() / "verify-cache.json"));
  write_file(store.game_dir() / "data/a.pak", "tampered");
  auto checked = store.verify(nullptr);
  ASSERT_TRUE(checked);
  // A folder with contents at the name under which the restored file is written makes the
  // extraction fail.
  write_file(store.game_dir() / "data/.a.pak.norva-tmp/inner", "in the way");
  auto kept = store.cached_package(checked->manifest);
  ASSERT_TRUE(kept);
  auto repaired = store.repair(*kept, checked->report.problems, nullptr);
  ASSERT_FALSE(repaired);
  EXPECT_FALSE(fs::exists(store.root() / "verify-cache.json"));
}

// What stands where the manifest lists a file is mended by a repair: a folder (whatever it holds)
// is removed first, without following a link inside it; a link, even to a folder, or a special
// file is replaced by the restored file; nothing outside the game folder is touched.
TEST_F(GameStoreTest, RepairMendsWhatStandsInAFilesPlace) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const fs::path outside = dir / "outside";
  write_file(outside / "keep/file.txt", "theirs");
  const fs::path game = store.game_dir();
  std::unique_ptr<test_support::FifoPeer> fifo;
  struct Case {
    const char* name;
    std::string path;  // the listed file that something else stands in place of
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a folder holding files, a folder and a link", "data/a.pak",
       [&](const fs::path& at) {
         write_file(at / "inner.txt", "x");
         write_file(at / "sub/run.sh", "#!/bin/sh\n");
         fs::permissions(at / "sub/run.sh", fs::perms(0755));
         fs::create_directory_symlink(outside, at / "sub/out");
       }},
      {"an empty folder at the main executable", "bin/game", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link to a folder", "data/a.pak", [&](const fs::path& at) { fs::create_directory_symlink(outside / "keep", at); }},
      {"a named pipe", "data/deep/b.pak", [&](const fs::path& at) { fifo = test_support::FifoPeer::feeding(at, "pipe"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(game / c.path);
    c.put(game / c.path);
    auto checked = store.verify(nullptr);
    ASSERT_TRUE(checked);
    ASSERT_FALSE(checked->report.problems.empty());
    EXPECT_EQ((Problem{ProblemKind::Modified, c.path}), checked->report.problems.front());
    auto kept = store.cached_package(checked->manifest);
    ASSERT_TRUE(kept);
    auto repaired = store.repair(*kept, checked->report.problems, nullptr);
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_TRUE(repaired->ok);
    EXPECT_EQ(kRelease, test_support::read_tree(game).value_or(test_support::TreeFiles{{"not plain files", ""}}));
    EXPECT_EQ("1.0.0", store.installed().value_or(Installed{"none", ""}).version);
    EXPECT_EQ((test_support::TreeFiles{{"keep/file.txt", "theirs"}}),
              test_support::read_tree(outside).value_or(test_support::TreeFiles{}));
    fifo.reset();
  }
}

// Something other than a real folder where a folder of the tree belongs: the check finds every
// file below it missing, and repair removes what stands there (a link itself, never what it leads
// to) before it restores them, also where the folder holds only folders.
TEST_F(GameStoreTest, RepairMendsWhatStandsInAFoldersPlace) {
  test_support::TreeFiles release = kRelease;
  release["assets/tex/x.png"] = "texture";
  release["assets/snd/y.ogg"] = "sound";
  Release r = make_release(release);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const fs::path outside = dir / "outside";
  const test_support::TreeFiles theirs = {{"a.pak", "theirs"}, {"deep/b.pak", "theirs too"}};
  const fs::path game = store.game_dir();
  struct Case {
    const char* name;
    std::string folder;  // the folder of the tree that something else stands in place of
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a plain file", "data", [](const fs::path& at) { write_file(at, "not a folder"); }},
      {"a plain file at a folder that holds only folders", "assets",
       [](const fs::path& at) { write_file(at, "not a folder"); }},
      {"an empty file at the main executable's folder", "bin", [](const fs::path& at) { write_file(at, ""); }},
      {"a named pipe", "data/deep", [](const fs::path& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }},
      {"a link to someone else's folder", "data", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
      {"a link to someone else's file", "data/deep",
       [&](const fs::path& at) { fs::create_symlink(outside / "a.pak", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    test_support::write_tree(outside, theirs);
    fs::remove_all(game);
    test_support::write_tree(game, release, "bin/game");
    fs::remove_all(game / c.folder);
    c.put(game / c.folder);
    if (::testing::Test::HasFatalFailure()) return;
    auto checked = store.verify(nullptr);
    ASSERT_TRUE(checked);
    ASSERT_FALSE(checked->report.ok);
    auto kept = store.cached_package(checked->manifest);
    ASSERT_TRUE(kept);
    auto repaired = store.repair(*kept, checked->report.problems, nullptr);
    if (!repaired) {
      ADD_FAILURE() << repaired.error().text();
      continue;
    }
    EXPECT_TRUE(repaired->ok);
    EXPECT_EQ(release, test_support::read_tree(game).value_or(test_support::TreeFiles{{"not plain files", ""}}));
    EXPECT_EQ(theirs, test_support::read_tree(outside).value_or(test_support::TreeFiles{}));
  }
}

// What stands in the way of a restored file and may not be removed, in a folder made read-only
// (the rest of the game folder the repairing user's own): the repair fails with the permission's
// key, the place and the system's text, not as a fault of the package. Nothing else changed: the
// check finds what it found before, and once the folder may be written again a repair mends it.
TEST_F(GameStoreTest, WhatMayNotBeRemovedFromTheWayIsNamedWithItsPlace) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  const fs::path game = store.game_dir();
  struct Case {
    const char* name;
    std::string place;   // what stands in the way
    std::string locked;  // the folder made read-only
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a file where a folder goes", "data/deep", "data", [](const fs::path& at) { write_file(at, "not a folder"); }},
      {"a folder where a file goes", "data/a.pak", "data/a.pak",
       [](const fs::path& at) { write_file(at / "inner.txt", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game / c.place);
    c.put(game / c.place);
    const test_support::TreeFiles damaged = test_support::read_tree(game).value_or(test_support::TreeFiles{});
    auto checked = store.verify(nullptr);
    ASSERT_TRUE(checked);
    ASSERT_TRUE(test_support::hand_to_unprivileged(store.root()));
    test_support::open_to_everyone(store.root());
    fs::permissions(game / c.locked, fs::perms(0555));
    const std::string outcome = test_support::run_unprivileged([&] {
      auto kept = store.cached_package(checked->manifest);
      if (!kept) return std::string("no kept package");
      auto repaired = store.repair(*kept, checked->report.problems, nullptr);
      return repaired ? std::string("repaired") : repaired.error().text();
    });
    fs::permissions(game / c.locked, fs::perms(0755));
    EXPECT_EQ("err.permission: " + (game / c.place).string() + ": Permission denied (os error 13)", outcome);
    EXPECT_EQ(damaged, test_support::read_tree(game).value_or(test_support::TreeFiles{}));
    EXPECT_EQ(r.manifest_bytes, read_file(store.root() / "integrity.json"));
    auto again = store.verify(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(checked->report.problems, again->report.problems);
    auto repaired = store.repair(store.root() / "packages/pkg.tar.gz", again->report.problems, nullptr);
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_TRUE(repaired->ok);
    EXPECT_EQ(kRelease, test_support::read_tree(game).value_or(test_support::TreeFiles{}));
  }
}

// A fresh install keeps the extraction's refusal of a folder where a file goes: a package whose
// folder entry stands at a file's name fails, leaves no staging folder, and the tree in place
// stays.
TEST_F(GameStoreTest, AnInstallRefusesAPackageWhoseFolderStandsInAFilesPlace) {
  Release good = make_release(kRelease, "1.0.0", "good.tar.gz");
  ASSERT_TRUE(store.install(good.manifest_bytes, good.package, nullptr));
  test_support::TarBuilder tar;
  tar.dir("bin/").file("bin/game", kRelease.at("bin/game"), 0755).dir("data/").dir("data/a.pak/");
  for (const auto& [path, data] : kRelease)
    if (path != "bin/game") tar.file(path, data);
  const fs::path package = dir / "downloads/folder.tar.gz";
  write_file(package, test_support::gzip(tar.finish()));
  auto m = test_support::manifest_for(kRelease, "bin/game", "1.1.0");
  const std::string bytes = read_file(package);
  m.archive = {integrity::sha256_hex(bytes), bytes.size()};
  auto installed = store.install(test_support::signed_json(m), package, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ("err.archive: data/a.pak: a folder is in the way", installed.error().text());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(good.manifest_bytes, read_file(store.root() / "integrity.json"));
  EXPECT_EQ(kRelease, test_support::read_tree(store.game_dir()).value_or(test_support::TreeFiles{}));
}

TEST_F(GameStoreTest, RepairWithOnlyTheUnlistableTreeProblem) {
  Release r = make_release(kRelease);
  ASSERT_TRUE(store.install(r.manifest_bytes, r.package, nullptr));
  auto m = *store.manifest();
  auto kept = store.cached_package(m->manifest);
  ASSERT_TRUE(kept);
  auto report = store.repair(*kept, {{ProblemKind::Missing, ""}}, record);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
}

// A package on another file system (the shared-memory one) cannot be moved: it is copied, the
// downloaded file stays, and a link standing at the kept package's name is replaced, not written
// through.
TEST_F(GameStoreTest, APackageOnAnotherVolumeIsCopied) {
  struct stat shm {}, here {};
  ASSERT_EQ(0, ::stat("/dev/shm", &shm));
  ASSERT_EQ(0, ::stat(dir.path().c_str(), &here));
  ASSERT_NE(shm.st_dev, here.st_dev) << "the test needs /dev/shm on a file system of its own";
  Release r = make_release(kRelease);
  const fs::path elsewhere = fs::path("/dev/shm") / ("norva-" + dir.path().filename().string() + ".tar.gz");
  fs::copy_file(r.package, elsewhere, fs::copy_options::overwrite_existing);
  write_file(dir / "theirs.txt", "theirs");
  fs::create_directories(store.root() / "packages");
  fs::create_symlink(dir / "theirs.txt", store.root() / "packages" / elsewhere.filename());
  write_file(store.root() / "packages/older.tar.gz", "older");
  store.keep_package(*Package::open(elsewhere));
  const std::string bytes = read_file(r.package);
  EXPECT_EQ(bytes, read_file(elsewhere));
  EXPECT_EQ(fs::file_type::regular, fs::symlink_status(store.root() / "packages" / elsewhere.filename()).type());
  EXPECT_EQ(bytes, read_file(store.root() / "packages" / elsewhere.filename()));
  EXPECT_EQ("theirs", read_file(dir / "theirs.txt"));
  EXPECT_FALSE(fs::exists(store.root() / "packages/older.tar.gz"));
  fs::remove(elsewhere);
}

TEST_F(GameStoreTest, KeptPackages) {
  Release r = make_release(kRelease);
  auto m = json::parse<integrity::IntegrityManifest>(r.manifest_bytes);
  EXPECT_FALSE(store.cached_package(*m));
  fs::create_directories(store.root() / "packages/sub");
  write_file(store.root() / "packages/wrong.tar.gz", "short");
  fs::copy_file(r.package, store.root() / "packages/right.tar.gz");
  auto kept = store.cached_package(*m);
  ASSERT_TRUE(kept);
  EXPECT_EQ(store.root() / "packages/right.tar.gz", kept->path);
  store.keep_package(*Package::open(store.root() / "packages//right.tar.gz"));
  EXPECT_TRUE(fs::exists(store.root() / "packages/right.tar.gz"));
  EXPECT_FALSE(fs::exists(store.root() / "packages/wrong.tar.gz"));
  EXPECT_TRUE(fs::exists(store.root() / "packages/sub"));
}

}  // namespace
