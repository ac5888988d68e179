// The launcher killed in the middle of an install or a repair, then started again: whatever
// step the kill hit, the game state at the next start names the release whose files are on disk,
// with no backup left; the next install or repair ends with a working game; and nothing but the
// game folder's own leftovers is cleaned away. Also: the game folder's lock is held at every
// step of every operation.
//
// The launcher that dies is this test program run again as a child (the environment variable
// NORVA_CRASH_CHILD names the operation and the kill point). It runs the real install or repair
// flow against the parent's loopback server and kills itself with SIGKILL at the named point:
// the n-th progress record of a phase, or just before or just after the n-th rename whose source
// and target names match two patterns. The renames are seen by wrapping rename(2) and renameat(2)
// in this program; the wrappers only pass calls through unless the child armed them, or a test
// of this process set a probe.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/store/game_lock.h"
#include "tests/support/app/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/manifests.h"
#include "tests/support/release.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CommandHarness;
using test_support::FakePage;
using test_support::read_file;
using test_support::TreeFiles;
using test_support::write_file;

// ---- the kill point --------------------------------------------------------------------------

// Where the child dies: "progress:<phase>#<n>", "before:<from>><to>#<n>" or "after:<from>><to>#<n>"
// (glob patterns on the last path component of rename's source and target).
struct KillPoint {
  bool on_rename = false;
  bool before = false;        // rename points: before the rename rather than after it
  std::string phase;          // progress points
  std::string from, to;       // rename points
  int nth = 1;
  std::atomic<int> seen{0};
};

// Set once by the child before its flow starts, read by the wrappers on any thread. A process
// wide hook is the only way to see renames made deep inside the store and the downloader.
KillPoint* g_armed = nullptr;

std::optional<std::pair<std::string, int>> split_count(const std::string& text) {
  size_t hash = text.rfind('#');
  if (hash == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(0, hash), std::atoi(text.c_str() + hash + 1));
}

KillPoint* parse_point(const std::string& text) {
  auto counted = split_count(text);
  if (!counted) return nullptr;
  auto* p = new KillPoint;  // lives until the process dies
  p->nth = counted->second;
  const std::string& body = counted->first;
  if (body.starts_with("progress:")) {
    p->phase = body.substr(9);
  } else if ((body.starts_with("after:") || body.starts_with("before:")) && body.find('>') != std::string::npos) {
    const size_t colon = body.find(':');
    p->on_rename = true;
    p->before = body.starts_with("before:");
    p->from = body.substr(colon + 1, body.find('>') - colon - 1);
    p->to = body.substr(body.find('>') + 1);
  } else {
    return nullptr;
  }
  return p;
}

const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Set by a test of this process (never in a child) around one operation: called at every rename,
// from whatever thread makes it, with the rename's source and target.
std::function<void(const char*, const char*)>* g_probe = nullptr;

// Set by a test of this process around one operation: told of every flush (fsync, fdatasync,
// syncfs: "fsync <name>" with the last component of what the descriptor names), every rename
// ("rename <from>><to>") and every unlinkat ("unlink <name>"), in the order they are made.
std::function<void(const std::string&)>* g_events = nullptr;

// Called before a rename (`result` none) and after it (`result` its return value).
void at_rename(const char* from, const char* to, std::optional<int> result) {
  if (g_probe && !result) (*g_probe)(from, to);
  if (g_events && !result) (*g_events)("rename " + std::string(last_component(from)) + ">" + last_component(to));
  KillPoint* p = g_armed;
  if (!p || !p->on_rename || p->before != !result || (result && *result != 0)) return;
  if (::fnmatch(p->from.c_str(), last_component(from), 0) != 0) return;
  if (::fnmatch(p->to.c_str(), last_component(to), 0) != 0) return;
  if (p->seen.fetch_add(1) + 1 == p->nth) ::raise(SIGKILL);
}

void on_progress(const Progress& record) {
  KillPoint* p = g_armed;
  if (!p || p->on_rename || record.phase != p->phase) return;
  if (p->seen.fetch_add(1) + 1 == p->nth) ::raise(SIGKILL);
}

}  // namespace

namespace {

std::string named_by(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return "?";
  target[n] = '\0';
  return last_component(target);
}

void at_flush(const char* kind, int fd) {
  if (g_events) (*g_events)(std::string(kind) + " " + named_by(fd));
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  at_flush("fsync", fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
  at_flush("fdatasync", fd);
  return real(fd);
}

extern "C" int syncfs(int fd) __THROW {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "syncfs"));
  at_flush("syncfs", fd);
  return real(fd);
}

extern "C" int unlinkat(int dir, const char* name, int flags) __THROW {
  using Fn = int (*)(int, const char*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlinkat"));
  if (g_events) (*g_events)("unlink " + std::string(last_component(name)));
  return real(dir, name, flags);
}

extern "C" int rename(const char* from, const char* to) __THROW {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  at_rename(from, to, std::nullopt);
  int result = real(from, to);
  at_rename(from, to, result);
  return result;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) __THROW {
  using Fn = int (*)(int, const char*, int, const char*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat"));
  at_rename(from, to, std::nullopt);
  int result = real(from_dir, from, to_dir, to);
  at_rename(from, to, result);
  return result;
}

namespace {

// ---- the child: a launcher on the parent's folders -------------------------------------------

// Exit codes of a child that was not killed.
constexpr int kFlowSucceeded = 10;
constexpr int kFlowFailed = 11;
constexpr int kBadRequest = 12;

[[noreturn]] void run_child(const std::string& request) {
  std::istringstream words(request);
  std::string op, point_text;
  words >> op >> point_text;
  const char* dir_text = std::getenv("NORVA_CRASH_DIR");
  const char* base_text = std::getenv("NORVA_CRASH_BASE");
  KillPoint* point = parse_point(point_text);
  if (!dir_text || !base_text || !point || (op != "install" && op != "repair")) ::_exit(kBadRequest);
  const fs::path dir = dir_text;

  auto runtime = std::make_shared<tasks::Runtime>();
  auto built = test_support::launcher_state(dir, security::parse_base(base_text), runtime);
  if (!built) ::_exit(kBadRequest);
  AppState& state = **built;

  g_armed = point;
  flow::ProgressFn progress = on_progress;
  auto result = flow::run_exclusive<Installed>(state, op, [&] {
    return op == "install" ? flow::install_game(state, progress) : flow::repair_game(state, progress);
  });
  if (!result) std::fprintf(stderr, "crash child: %s\n", result.error().text().c_str());
  ::_exit(result ? kFlowSucceeded : kFlowFailed);
}

// In a child, runs the requested operation before any test and never returns.
class ChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* request = std::getenv("NORVA_CRASH_CHILD")) run_child(request);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

// Runs the child and waits for it (a hang is killed). Its description of how it ended.
std::string run_killed(const CommandHarness& h, const std::string& request) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NORVA_CRASH_CHILD=" + request);
  env.push_back("NORVA_CRASH_DIR=" + h.dir.path().string());
  env.push_back("NORVA_CRASH_BASE=" + h.server.base());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "app_tests", arg1 = "--gtest_filter=CrashHooks.RenamesPassThrough";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return "not started";
  int status = 0;
  if (!test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "hung";
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "killed" : "signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case kFlowSucceeded: return "finished without reaching the kill point";
    case kFlowFailed: return "failed before the kill point";
    default: return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

// ---- releases ---------------------------------------------------------------------------------

constexpr std::string_view kMain = "bin/game.sh";

using Release = test_support::SignedRelease;

// The record a started game leaves, beside the game folder: the main file runs in "game/bin" of
// the game folder, so the releases do not depend on where a test keeps its folders.
constexpr std::string_view kRecord = "game-ran.txt";

// A game whose main file records its version when it runs.
Release make_release(const std::string& version, bool second) {
  const std::string out = "../../../" + std::string(kRecord);
  TreeFiles files{{std::string(kMain), "#!/bin/sh\necho 'version=" + version + "' > '" + out + ".tmp'\nmv '" + out +
                                           ".tmp' '" + out + "'\n"},
                  {"data/a.pak", "alpha " + version},
                  {"data/b.pak", "bravo"},
                  {"data/c.pak", "charlie"}};
  if (second) {
    files.erase("data/c.pak");
    files["data/new.pak"] = "new in " + version;
  } else {
    files["readme.txt"] = "read me";
  }
  return test_support::signed_release(version, std::move(files), std::string(kMain));
}

FakePage::Answer call_flow(CommandHarness& h, const std::string& command) {
  uint64_t channel = h.page.new_channel();
  auto a = h.call(command, R"({"onProgress":)" + FakePage::channel_arg(channel) + "}");
  return a.value_or(FakePage::Answer{false, json::Value("no answer")});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

struct Case {
  std::string op;     // what the child was doing
  std::string point;  // where it died
  // What a launch right after the restart gives: the version started, or none when it refuses.
  // For an install this is also the release that the game state names at once, with its files
  // on disk and its manifest in place; none: nothing is installed.
  std::optional<std::string> launch_after;
  bool first = false;  // an install without a previous one (else 1.0.0 is installed before)
};

// The kill table. An update from 1.0.0 to 2.0.0 and a first install of 2.0.0 write the new
// manifest to "integrity.tmp", then move "game" to the backup "game.old-*", "game.new-*" to
// "game", "integrity.tmp" to "integrity.json", write the hash cache, and give the backup a
// staging name before removing it.
const std::vector<Case> kCases = {
    // An update from 1.0.0 to 2.0.0.
    {"install", "progress:download#1", "1.0.0"},
    {"install", "after:*.part>NORVA_7316_*#1", "1.0.0"},           // package complete
    {"install", "after:.*.norva-tmp>*#2", "1.0.0"},                 // extracting into staging
    {"install", "progress:integrity#2", "1.0.0"},                   // checking the staged tree
    {"install", "before:game>game.old-*#1", "1.0.0"},               // new manifest written, nothing moved
    {"install", "after:game>game.old-*#1", "1.0.0"},                // old tree moved aside: put back
    {"install", "after:game.new-*>game#1", "2.0.0"},                // new tree in: its manifest follows
    {"install", "after:*.tmp>integrity.json#1", "2.0.0"},           // new manifest, backup left
    {"install", "before:*.tmp>verify-cache.json#1", "2.0.0"},       // writing the hash cache
    {"install", "after:*.tmp>verify-cache.json#1", "2.0.0"},        // before the backup goes
    {"install", "after:game.old-*>game.new-*#1", "2.0.0"},          // removing the backup
    {"install", "after:NORVA_7316_*.tar.gz>NORVA_7316_*.tar.gz#1", "2.0.0"},  // keeping the package
    // A first install of 2.0.0.
    {"install", "before:game.new-*>game#1", std::nullopt, true},    // new manifest written, nothing moved
    {"install", "after:game.new-*>game#1", "2.0.0", true},          // new tree in: its manifest follows
    {"install", "after:*.tmp>integrity.json#1", "2.0.0", true},     // new manifest
    // A repair of 1.0.0 (one file modified, one deleted, one added).
    {"repair", "after:.*.norva-tmp>*#1", std::nullopt},  // one of two files restored
    {"repair", "after:.*.norva-tmp>*#2", "1.0.0"},       // both restored, not yet re-checked
    {"repair", "progress:download#1", std::nullopt},     // fetching a package that was not kept
};

// The two releases; the server of every harness offers both, 2.0.0 as the latest.
const Release& v1() {
  static const Release r = make_release("1.0.0", false);
  return r;
}
const Release& v2() {
  static const Release r = make_release("2.0.0", true);
  return r;
}

// A launcher started on the folders that a killed one left: a copy of them in a harness of its
// own, whose server offers the same releases.
struct Restart {
  CommandHarness h;
  fs::path root = h.dir / "NORVA 7316";

  explicit Restart(const CommandHarness& killed) {
    for (const char* folder : {"NORVA 7316", "caches", "data"})
      fs::copy(killed.dir / folder, h.dir / folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    offer(v1());
    h.publish(v2());
  }

  // The server offers the package and the integrity manifest of `r` for download.
  void offer(const Release& r) {
    h.server.set_download("macos", r.version, "integrity", r.integrity);
    h.server.set_download("macos", r.version, "archive", r.package);
  }

  // The version that the state query names as installed, "nothing" when none, and the reply.
  std::pair<std::string, std::string> installed() {
    FakePage::Answer a = *h.call("detect_installed");
    const json::Value* installed = a.value.find("installed");
    if (!installed || installed->is_null()) return {"nothing", json::to_string(a.value)};
    return {*installed->find("version")->as_string(), json::to_string(a.value)};
  }

  // The state query names `version`, "game" holds `game`, and "integrity.json" is `integrity`.
  void expect_found(const std::string& version, const TreeFiles& game, const std::string& integrity) {
    const auto [named, reply] = installed();
    EXPECT_EQ(version, named) << reply;
    EXPECT_EQ(game, test_support::read_tree(root / "game").value_or(TreeFiles{}));
    EXPECT_EQ(integrity, read_file(root / "integrity.json"));
  }

  // Launches the game: the version it reports, or none when the launch refused.
  std::optional<std::string> launch() {
    FakePage::Answer a = call_flow(h, "launch_game");
    if (!a.ok || a.value.find("launched")->as_bool() != true) return std::nullopt;
    const fs::path out = h.dir / kRecord;
    test_support::eventually([&] { return fs::exists(out); });
    std::string text = read_file(out);
    fs::remove(out);
    if (!text.starts_with("version=")) return std::nullopt;
    return text.substr(8, text.find('\n') - 8);
  }

  // What is not the game folder's own outlives every recovery.
  void expect_foreign_files_kept() {
    EXPECT_EQ("the user's", read_file(root / "notes.txt"));
    EXPECT_EQ("not a staging folder", read_file(root / "game.newer/keep"));
    EXPECT_EQ("another download", read_file(h.dir / "caches/downloads/other.bin"));
  }
};

// Installs 1.0.0 (unless the case is a first install), then has a child launcher on the same
// folders start the case's operation and kill itself at the case's point.
void kill_during(CommandHarness& h, const Case& c) {
  const fs::path root = h.dir / "NORVA 7316";
  if (!c.first) {
    h.publish(v1());
    FakePage::Answer installed = call_flow(h, "install_game");
    ASSERT_TRUE(installed.ok) << json::to_string(installed.value);
  }
  write_file(root / "notes.txt", "the user's");
  write_file(root / "game.newer/keep", "not a staging folder");
  write_file(h.dir / "caches/downloads/other.bin", "another download");
  if (c.op == "install") {
    h.publish(v2());
  } else {
    write_file(root / "game/data/a.pak", "tampered");
    fs::remove(root / "game/readme.txt");
    write_file(root / "game/bin/extra.sh", "#!/bin/sh\n");
    if (c.point.starts_with("progress:download")) fs::remove_all(root / "packages");
  }
  ASSERT_EQ("killed", run_killed(h, c.op + " " + c.point));
}

TEST(CrashHooks, RenamesPassThrough) {
  test_support::TempDir dir;
  write_file(dir / "a", "x");
  ASSERT_EQ(0, ::rename((dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_EQ("x", read_file(dir / "b"));
  EXPECT_EQ(-1, ::rename((dir / "a").c_str(), (dir / "c").c_str()));
  EXPECT_EQ(ENOENT, errno);
  fs::rename(dir / "b", dir / "c");  // through the library as well
  EXPECT_EQ("x", read_file(dir / "c"));
}

// For every kill point, four restarts on copies of what the kill left:
//  - the game state names the release whose tree is on disk with its manifest (after a killed
//    install, exactly the files and the manifest of 1.0.0 or 2.0.0, or nothing at all), and no
//    backup, staging folder or temporary manifest is left;
//  - an install puts the latest release in place and clears the install's leftovers;
//  - a repair brings back a working game of the version that "integrity.json" names;
//  - a launch starts that game, or refuses a tree that a killed repair left damaged (or finds
//    nothing installed), and a repair then makes it start.
TEST(Crash, EveryKillPointEndsWithAWorkingGame) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op + " killed at " + c.point + (c.first ? " (first install)" : ""));
    const std::string repaired = c.launch_after.value_or(c.first ? "2.0.0" : "1.0.0");
    CommandHarness killed;
    kill_during(killed, c);
    if (::testing::Test::HasFatalFailure()) return;
    {
      Restart r(killed);
      FakePage::Answer a = *r.h.call("detect_installed");
      const json::Value* installed = a.value.find("installed");
      ASSERT_TRUE(installed);
      const std::string named = installed->is_null() ? "nothing" : *installed->find("version")->as_string();
      EXPECT_EQ("false", json::to_string(*a.value.find("damaged")));
      if (c.op == "repair") {
        EXPECT_EQ("1.0.0", named);
      } else if (c.launch_after) {
        EXPECT_EQ(*c.launch_after, named);
        const Release& on_disk = *c.launch_after == "1.0.0" ? v1() : v2();
        EXPECT_EQ(on_disk.files, test_support::read_tree(r.root / "game").value_or(TreeFiles{}));
        EXPECT_EQ(on_disk.integrity, read_file(r.root / "integrity.json"));
      } else {
        EXPECT_EQ("nothing", named);
        EXPECT_FALSE(fs::exists(r.root / "game"));
        EXPECT_FALSE(fs::exists(r.root / "integrity.json"));
      }
      for (const std::string& name : names_in(r.root))
        EXPECT_TRUE(!name.starts_with("game.new-") && !name.starts_with("game.old-") && name != "integrity.tmp")
            << name;
      r.expect_foreign_files_kept();
    }
    {
      Restart r(killed);
      FakePage::Answer a = call_flow(r.h, "install_game");
      EXPECT_TRUE(a.ok) << json::to_string(a.value);
      EXPECT_EQ("2.0.0", r.launch().value_or("refused")) << "after an install";
      for (const std::string& name : names_in(r.root))
        EXPECT_TRUE(!name.starts_with("game.new-") && !name.starts_with("game.old-")) << name;
      EXPECT_EQ((std::set<std::string>{"NORVA_7316_2.0.0_macos-universal.tar.gz"}), names_in(r.root / "packages"));
      r.expect_foreign_files_kept();
    }
    {
      Restart r(killed);
      FakePage::Answer a = call_flow(r.h, "repair_game");
      ASSERT_TRUE(a.ok) << json::to_string(a.value);
      EXPECT_EQ(repaired, *a.value.find("version")->as_string());
      EXPECT_EQ(repaired, r.launch().value_or("refused")) << "after a repair";
      r.expect_foreign_files_kept();
    }
    {
      Restart r(killed);
      EXPECT_EQ(c.launch_after.value_or("refused"), r.launch().value_or("refused")) << "at once";
      if (!c.launch_after) {
        EXPECT_TRUE(call_flow(r.h, "repair_game").ok);
        EXPECT_EQ(repaired, r.launch().value_or("refused")) << "after a repair";
      }
      r.expect_foreign_files_kept();
    }
  }
}

// An update that keeps every file of 1.0.0 with its size (the version text changes in place) and
// adds one, installed after the player deleted "game" or left a link in its place, and killed
// once its tree is in and before its manifest is: both manifests hold the tree by sizes, and the
// next start names the update, whose files are on disk, rather than 1.0.0.
TEST(Crash, AnUpdateOfTheSameSizesKilledBeforeItsManifestIsNamedAtTheNextStart) {
  Release v3 = make_release("3.0.0", false);
  v3.files["data/more.pak"] = "more";
  v3 = test_support::signed_release("3.0.0", v3.files, std::string(kMain));
  ASSERT_EQ(v1().files.at(std::string(kMain)).size(), v3.files.at(std::string(kMain)).size());
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at the game's place" : "the game deleted");
    CommandHarness killed;
    const fs::path root = killed.dir / "NORVA 7316";
    killed.publish(v1());
    ASSERT_TRUE(call_flow(killed, "install_game").ok);
    fs::remove_all(root / "game");
    if (link) fs::create_symlink("nowhere", root / "game");
    killed.publish(v3);
    ASSERT_EQ("killed", run_killed(killed, "install after:game.new-*>game#1"));
    ASSERT_TRUE(fs::exists(root / "integrity.tmp"));
    Restart r(killed);
    r.expect_found("3.0.0", v3.files, v3.integrity);
    for (const std::string& name : names_in(r.root))
      EXPECT_TRUE(!name.starts_with("game.new-") && !name.starts_with("game.old-") && name != "integrity.tmp") << name;
  }
}

// An update between releases whose files keep their sizes, killed after its manifest's commit and
// before its backup goes; then a file of the new tree lost or cut short. The next start keeps
// the new tree under its own name (the older tree in the backup holds the manifest by sizes, not
// by content), and a repair mends the one file.
TEST(Crash, ASameSizeUpdateKilledBeforeItsBackupGoesKeepsTheNewerTree) {
  const Release same = make_release("1.0.1", false);
  for (const auto& [path, bytes] : v1().files) ASSERT_EQ(bytes.size(), same.files.at(path).size()) << path;
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "a file lost" : "a file cut short");
    CommandHarness killed;
    const fs::path root = killed.dir / "NORVA 7316";
    killed.publish(v1());
    ASSERT_TRUE(call_flow(killed, "install_game").ok);
    killed.publish(same);
    ASSERT_EQ("killed", run_killed(killed, "install after:*.tmp>integrity.json#1"));
    if (lost) {
      fs::remove(root / "game/data/b.pak");
    } else {
      write_file(root / "game/data/b.pak", "br");
    }
    TreeFiles damaged = same.files;
    if (lost) damaged.erase("data/b.pak");
    else damaged["data/b.pak"] = "br";

    Restart r(killed);
    r.offer(same);
    r.expect_found("1.0.1", damaged, same.integrity);
    std::vector<TreeFiles> backups;
    for (const std::string& name : names_in(r.root))
      if (name.starts_with("game.old-")) backups.push_back(test_support::read_tree(r.root / name).value_or(TreeFiles{}));
    EXPECT_EQ(std::vector<TreeFiles>{v1().files}, backups);

    FakePage::Answer repaired = call_flow(r.h, "repair_game");
    ASSERT_TRUE(repaired.ok) << json::to_string(repaired.value);
    EXPECT_EQ(same.files, test_support::read_tree(r.root / "game").value_or(TreeFiles{}));
    EXPECT_EQ(std::optional<std::string>("1.0.1"), r.launch());
  }
}

// An update in which a file becomes a folder ("data/pack" becomes "data/pack/…"), killed after its
// manifest's commit; then "game" is lost. The next start brings the older tree back from its
// backup (the one whole tree left), whose file stands where the new release's folder belongs; a
// repair with the new release's package removes it and mends the tree.
TEST(Crash, AFileThatBecameAFolderIsMendedAfterAKilledUpdate) {
  TreeFiles before = make_release("1.0.0", false).files;
  before["data/pack"] = "one file";
  TreeFiles after = make_release("1.1.0", false).files;
  after["data/pack/first.pak"] = "first";
  after["data/pack/second.pak"] = "second";
  const Release older = test_support::signed_release("1.0.0", before, std::string(kMain));
  const Release newer = test_support::signed_release("1.1.0", after, std::string(kMain));
  CommandHarness killed;
  const fs::path root = killed.dir / "NORVA 7316";
  killed.publish(older);
  ASSERT_TRUE(call_flow(killed, "install_game").ok);
  killed.publish(newer);
  ASSERT_EQ("killed", run_killed(killed, "install after:*.tmp>integrity.json#1"));
  fs::remove_all(root / "game");

  Restart r(killed);
  r.offer(newer);
  r.expect_found("1.1.0", before, newer.integrity);

  FakePage::Answer repaired = call_flow(r.h, "repair_game");
  ASSERT_TRUE(repaired.ok) << json::to_string(repaired.value);
  EXPECT_EQ(after, test_support::read_tree(r.root / "game").value_or(TreeFiles{}));
  EXPECT_EQ(std::optional<std::string>("1.1.0"), r.launch());
}

// `text` with the eight random characters that follow each temporary game folder's prefix shown
// as one "*", so that steps compare across runs.
std::string shape_of(std::string_view text) {
  constexpr std::string_view kNew = "game.new-", kOld = "game.old-";
  std::string out;
  for (;;) {
    const size_t at = std::min(text.find(kNew), text.find(kOld));
    if (at == std::string_view::npos) break;
    const size_t end = at + kNew.size();
    out += text.substr(0, end);
    out += '*';
    text.remove_prefix(std::min(text.size(), end + 8));
  }
  out += text;
  return out;
}

// Whether another open of "folder.lock" can take the lock now: "free", "held", or why not.
std::string lock_state(const fs::path& root) {
  const int fd = ::open((root / game_lock::kFileName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "no lock file";
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const int err = errno;
  ::close(fd);
  return taken ? "free" : err == EWOULDBLOCK ? "held" : std::strerror(err);
}

// An operation holds the game folder's lock from before its first write to its end: another
// open of "folder.lock" finds it held before every rename the operation makes (the partial
// download's, the extracted files', the swap's, the manifest's, the hash cache's, the kept
// package's) and at every progress record (for a first install, from its download on, as
// nothing is written before), and free once the operation has ended.
TEST(Crash, TheGameFolderIsLockedAtEveryStep) {
  CommandHarness h;
  const fs::path root = h.dir / "NORVA 7316";
  std::mutex mu;
  std::vector<std::string> unlocked;  // the steps that found the lock free
  std::set<std::string> renames;      // the renames seen, by their names' shapes
  bool probing = false;
  auto check = [&](const std::string& step) {
    std::lock_guard lock(mu);
    if (!probing) return;
    if (std::string state = lock_state(root); state != "held") unlocked.push_back(step + ": " + state);
  };
  std::function<void(const char*, const char*)> probe = [&](const char* from, const char* to) {
    const std::string shape = shape_of(std::string(last_component(from)) + ">" + last_component(to));
    check("rename " + shape);
    std::lock_guard lock(mu);
    renames.insert(shape);
  };
  flow::ProgressFn progress = [&](const Progress& p) {
    if (p.phase == Progress::kDownload) {
      std::lock_guard lock(mu);
      probing = true;
    }
    check("progress " + std::string(p.phase));
  };
  auto run = [&](const std::string& op, bool from_start) {
    SCOPED_TRACE(op);
    unlocked.clear();
    renames.clear();
    probing = from_start;
    g_probe = &probe;
    bool ok = false;
    if (op == "launch") {
      auto r = flow::run_exclusive<flow::LaunchResult>(
          *h.state, op, [&] { return flow::launch_game(h.app, *h.state, progress); });
      ok = r && r->launched;
    } else {
      auto r = flow::run_exclusive<Installed>(*h.state, op, [&] {
        return op == "install" ? flow::install_game(*h.state, progress) : flow::repair_game(*h.state, progress);
      });
      ok = r.has_value();
    }
    g_probe = nullptr;
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::vector<std::string>{}, unlocked);
    EXPECT_EQ("free", lock_state(root));
  };

  h.publish(v1());
  run("install", false);
  EXPECT_TRUE(renames.contains("game.new-*>game")) << ::testing::PrintToString(renames);
  h.publish(v2());
  run("install", true);
  for (const char* shape : {"NORVA_7316_2.0.0_macos-universal.tar.gz.part>NORVA_7316_2.0.0_macos-universal.tar.gz",
                            "game>game.old-*", "game.new-*>game", "integrity.tmp>integrity.json",
                            "verify-cache.tmp>verify-cache.json", "game.old-*>game.new-*"})
    EXPECT_TRUE(renames.contains(shape)) << shape << " in " << ::testing::PrintToString(renames);
  write_file(root / "game/data/a.pak", "tampered");
  fs::remove_all(root / "packages");
  run("repair", true);
  EXPECT_TRUE(renames.contains(".a.pak.norva-tmp>a.pak")) << ::testing::PrintToString(renames);
  run("launch", true);
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(h.dir / kRecord); })) << "the game did not start";
}

}  // namespace

namespace {

// The events of one operation, with the random parts of staging and backup names as "*".
class EventLog {
 public:
  EventLog() { g_events = &record_; }
  ~EventLog() { g_events = nullptr; }

  std::vector<std::string> take() {
    g_events = nullptr;
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::function<void(const std::string&)> record_ = [this](const std::string& event) {
    std::string shape = shape_of(event);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(shape));
  };
};

// Positions of the events that match the glob `pattern`.
std::vector<size_t> where(const std::vector<std::string>& events, const std::string& pattern) {
  std::vector<size_t> out;
  for (size_t i = 0; i < events.size(); ++i)
    if (::fnmatch(pattern.c_str(), events[i].c_str(), 0) == 0) out.push_back(i);
  return out;
}

// True when an event matching `flush` lies after the last event matching `done` and before the
// first matching `next`, each of which must be there.
testing::AssertionResult flushed_between(const std::vector<std::string>& events, const std::string& done,
                                         const std::string& flush, const std::string& next) {
  const auto d = where(events, done), f = where(events, flush), n = where(events, next);
  if (d.empty() || n.empty())
    return testing::AssertionFailure() << "missing " << (d.empty() ? done : next) << " in "
                                       << ::testing::PrintToString(events);
  for (size_t at : f)
    if (at > d.back() && at < n.front()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no " << flush << " after " << done << " and before " << next << " in "
                                     << ::testing::PrintToString(events);
}

// A power cut at any moment leaves a working game: what a step relies on is on disk before it.
// An update: the staged tree (its files written under temporary names and renamed) and the new
// manifest's temporary file are flushed before the old tree is moved aside; the renames and the
// committed manifest are flushed (the game folder's own flush) before the backup is touched; the
// kept package and its folder are flushed before the older package goes. A repair flushes each
// restored file before its rename.
TEST(Crash, EachStepIsOnDiskBeforeTheStepThatReliesOnIt) {
  CommandHarness h;
  const fs::path root = h.dir / "NORVA 7316";
  h.publish(v1());
  ASSERT_TRUE(call_flow(h, "install_game").ok);
  h.publish(v2());
  std::vector<std::string> update;
  {
    EventLog log;
    ASSERT_TRUE(call_flow(h, "install_game").ok);
    update = log.take();
  }
  EXPECT_TRUE(flushed_between(update, "rename .*.norva-tmp>*", "syncfs NORVA 7316", "rename game>game.old-*"));
  EXPECT_TRUE(flushed_between(update, "fsync integrity.tmp", "syncfs NORVA 7316", "rename game>game.old-*"));
  EXPECT_TRUE(flushed_between(update, "rename integrity.tmp>integrity.json", "fsync NORVA 7316",
                              "rename game.old-*>game.new-*"));
  const std::string pkg = "NORVA_7316_2.0.0_macos-universal.tar.gz";
  EXPECT_TRUE(flushed_between(update, "rename " + pkg + ">" + pkg, "f*sync " + pkg,
                              "unlink NORVA_7316_1.0.0_macos-universal.tar.gz"));
  EXPECT_TRUE(flushed_between(update, "fsync " + pkg, "fsync packages", "unlink NORVA_7316_1.0.0_macos-universal.tar.gz"));

  write_file(root / "game/data/a.pak", "tampered");
  std::vector<std::string> repair;
  {
    EventLog log;
    ASSERT_TRUE(call_flow(h, "repair_game").ok);
    repair = log.take();
  }
  const auto synced = where(repair, "fdatasync .a.pak.norva-tmp"), renamed = where(repair, "rename .a.pak.norva-tmp>a.pak");
  ASSERT_FALSE(renamed.empty()) << ::testing::PrintToString(repair);
  EXPECT_TRUE(!synced.empty() && synced.front() < renamed.front()) << ::testing::PrintToString(repair);
}

}  // namespace
