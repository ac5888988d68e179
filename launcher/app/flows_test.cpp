// The install, launch and repair flows end to end, through the command handler, against the
// loopback update server with real signed releases: a gzip tar package whose main file is a
// shell script, and a signed integrity manifest whose digest the release manifest names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "guard/digest.h"
#include "launcher/app/shell_commands.h"
#include "launcher/store/game_lock.h"
#include "tests/support/app/harness.h"
#include "tests/support/archive_builder.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/manifests.h"
#include "tests/support/release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CommandHarness;
using test_support::eventually;
using test_support::FakePage;
using test_support::Gate;
using test_support::read_file;
using test_support::TreeFiles;
using test_support::write_file;

constexpr std::string_view kMain = "bin/game.sh";

std::string text_of(const json::Value& v) { return json::to_string(v); }

// The game's main file: records what the game sees of its start into `out` (written whole, then
// renamed into place), including the file descriptors that an `ls` it starts inherits.
std::string game_script(const fs::path& out, const std::string& version) {
  return "#!/bin/sh\n"
         "out='" + out.string() + "'\n"
         "in0=$(readlink /proc/$$/fd/0)\n"
         "out1=$(readlink /proc/$$/fd/1)\n"
         "err2=$(readlink /proc/$$/fd/2)\n"
         "{\n"
         "  echo \"version=" + version + "\"\n"
         "  echo \"cwd=$(pwd -P)\"\n"
         "  echo \"pid=$$\"\n"
         "  echo \"ppid=$PPID\"\n"
         "  echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat)\"\n"
         "  echo \"stdin=$in0\"\n"
         "  echo \"stdout=$out1\"\n"
         "  echo \"stderr=$err2\"\n"
         "} > \"$out.tmp\"\n"
         "ls -l /proc/self/fd/ >> \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
}

// One release as the publisher makes it.
using Release = test_support::SignedRelease;

// A package of `files` (plus `unlisted` files the manifest does not know) and its signed
// manifest, whose archive entry describes the package.
Release make_release(const std::string& version, TreeFiles files, const TreeFiles& unlisted = {},
                     const test_support::Seed& seed = test_support::test_seed(),
                     const std::string& platform = "macos") {
  return test_support::signed_release(version, std::move(files), std::string(kMain), seed, platform, unlisted);
}

// The tree of a release whose game records its start into `out`.
TreeFiles game_tree(const fs::path& out, const std::string& version) {
  return {{std::string(kMain), game_script(out, version)},
          {"data/a.pak", "alpha " + version},
          {"data/b.pak", "bravo"},
          {"readme.txt", "read me"}};
}

// A release manifest entry, as the server writes it.
json::Value entry(const std::string& url, const std::string& bytes) {
  return json::Object{{"url", url}, {"sha256", integrity::sha256_hex(bytes)}, {"size", bytes.size()}};
}

struct ManifestParts {
  std::optional<json::Value> package;    // the macos package entry
  std::optional<json::Value> integrity;  // the macos integrity entry
  int schema = 2;
};

std::string release_manifest(const std::string& version, const ManifestParts& parts) {
  auto macos = [](const std::optional<json::Value>& e) {
    return json::Object{{"macos", e ? *e : json::Value(nullptr)}, {"windows", nullptr}};
  };
  json::Object latest{{"version", version},
                      {"date", "2026-01-02"},
                      {"notes", json::Object{{"fr", "Notes"}, {"en", "Notes"}}},
                      {"downloads", macos(parts.package)},
                      {"integrity", macos(parts.integrity)}};
  return text_of(json::Object{{"schema", parts.schema}, {"game", "NORVA 7316"}, {"channel", "alpha"},
                              {"latest", std::move(latest)}});
}

std::string package_url(const CommandHarness& h, const std::string& version) {
  return h.server.url("launch/api/download.php?platform=macos&version=" + version);
}
std::string integrity_url(const CommandHarness& h, const std::string& version) {
  return package_url(h, version) + "&file=integrity";
}

// Serves the release from the download endpoint and names it in the release manifest.
void publish(CommandHarness& h, const Release& r) {
  h.server.set_download("macos", r.version, "integrity", r.integrity);
  h.server.set_download("macos", r.version, "archive", r.package);
  h.server.set_manifest(release_manifest(
      r.version, {entry(package_url(h, r.version), r.package), entry(integrity_url(h, r.version), r.integrity)}));
}

// One call of a flow command with a fresh progress channel: its answer and the records sent.
struct FlowCall {
  FakePage::Answer answer;
  std::vector<json::Value> records;
};

FlowCall call_flow(CommandHarness& h, const std::string& command) {
  uint64_t channel = h.page.new_channel();
  auto a = h.call(command, R"({"onProgress":)" + FakePage::channel_arg(channel) + "}");
  EXPECT_TRUE(a.has_value()) << command;
  if (!a) return {};
  return {std::move(*a), h.page.messages(channel)};
}

std::string phase(const json::Value& record) { return *record.find("phase")->as_string(); }
uint64_t received(const json::Value& record) { return *record.find("received")->as_u64(); }
uint64_t total(const json::Value& record) { return *record.find("total")->as_u64(); }

// What the game wrote about its start: "key=value" lines, and its listing of /proc/self/fd
// (descriptor → target).
struct GameRecord {
  std::map<std::string, std::string> facts;
  std::map<int, std::string> fds;
};

// Waits for the record of a started game, takes it and removes it.
std::optional<GameRecord> take_game_record(const fs::path& out) {
  if (!eventually([&] { return fs::exists(out); })) return std::nullopt;
  std::istringstream in(read_file(out));
  fs::remove(out);
  GameRecord r;
  for (std::string line; std::getline(in, line);) {
    if (size_t arrow = line.find(" -> "); arrow != std::string::npos) {
      size_t start = line.rfind(' ', arrow - 1) + 1;
      r.fds[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
      r.facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return r;
}

// The state of process `pid` ('Z' for a zombie), or none when it no longer exists.
std::optional<char> process_state(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The download endpoint's requests, split by what they asked for.
std::vector<test_support::RecordedRequest> package_requests(const CommandHarness& h) {
  std::vector<test_support::RecordedRequest> out;
  for (auto& r : h.server.requests_to("/launch/api/download.php"))
    if (r.query.find("file=") == std::string::npos) out.push_back(std::move(r));
  return out;
}
std::vector<test_support::RecordedRequest> integrity_requests(const CommandHarness& h) {
  std::vector<test_support::RecordedRequest> out;
  for (auto& r : h.server.requests_to("/launch/api/download.php"))
    if (r.query.find("file=integrity") != std::string::npos) out.push_back(std::move(r));
  return out;
}

class Flows : public ::testing::Test {
 protected:
  fs::path root() const { return h.dir / "NORVA 7316"; }
  fs::path game() const { return root() / "game"; }
  fs::path ran() const { return h.dir / "game-ran.txt"; }
  std::string main_path() const { return (game() / kMain).string(); }
  Release release(const std::string& version) { return make_release(version, game_tree(ran(), version)); }

  // Installs `r` through the handler and expects success.
  void install(const Release& r) {
    publish(h, r);
    FlowCall c = call_flow(h, "install_game");
    ASSERT_TRUE(c.answer.ok) << text_of(c.answer.value);
    ASSERT_EQ(text_of(json::Object{{"version", r.version}, {"path", main_path()}}), text_of(c.answer.value));
  }

  void expect_tree(const Release& r) {
    for (const auto& [path, content] : r.files) EXPECT_EQ(content, read_file(game() / path)) << path;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(game())) files += e.is_regular_file();
    EXPECT_EQ(r.files.size(), files);
  }

  CommandHarness h;
};

// The whole road: install, launch, damage, refused launch, repair from the kept package, launch.
TEST_F(Flows, InstallLaunchDamageRepairLaunch) {
  const Release v1 = release("1.0.0");
  publish(h, v1);

  // Install: the reply, the records in their order, the requests and the log.
  FlowCall installed = call_flow(h, "install_game");
  ASSERT_TRUE(installed.answer.ok) << text_of(installed.answer.value);
  EXPECT_EQ(text_of(json::Object{{"version", "1.0.0"}, {"path", main_path()}}), text_of(installed.answer.value));
  const auto& rec = installed.records;
  std::vector<std::string> phases;
  for (const auto& r : rec)
    if (phases.empty() || phases.back() != phase(r) || phase(r) == "verify" || phase(r) == "install")
      phases.push_back(phase(r));
  EXPECT_EQ((std::vector<std::string>{"verify", "download", "verify", "verify", "install", "integrity"}), phases);
  ASSERT_GE(rec.size(), 9u);
  EXPECT_EQ(R"({"phase":"verify","received":0,"total":0,"bytesPerSec":0.0,"etaSecs":null})", text_of(rec[0]));
  size_t after_download = 1;
  while (after_download < rec.size() && phase(rec[after_download]) == "download") ++after_download;
  const json::Value& last_download = rec[after_download - 1];
  EXPECT_EQ(v1.package.size(), received(last_download));
  EXPECT_EQ(v1.package.size(), total(last_download));
  EXPECT_EQ(0.0, *last_download.find("etaSecs")->as_f64());
  EXPECT_EQ(R"({"phase":"verify","received":0,"total":0,"bytesPerSec":0.0,"etaSecs":null})",
            text_of(rec[after_download]));
  EXPECT_EQ(R"({"phase":"verify","received":0,"total":1,"bytesPerSec":0.0,"etaSecs":null})",
            text_of(rec[after_download + 1]));
  EXPECT_EQ(R"({"phase":"install","received":0,"total":1,"bytesPerSec":0.0,"etaSecs":null})",
            text_of(rec[after_download + 2]));
  const size_t files = v1.files.size();
  ASSERT_EQ(after_download + 3 + files + 1, rec.size());
  for (size_t i = 0; i <= files; ++i) {
    EXPECT_EQ(i, received(rec[after_download + 3 + i]));
    EXPECT_EQ(files, total(rec[after_download + 3 + i]));
  }
  EXPECT_EQ(1u, h.server.requests_to("/launch/api/manifest.php").size());
  ASSERT_EQ(1u, integrity_requests(h).size());
  EXPECT_TRUE(integrity_requests(h)[0].header("X-Norva-Sig"));
  ASSERT_EQ(1u, package_requests(h).size());
  EXPECT_FALSE(package_requests(h)[0].header("Range"));
  expect_tree(v1);
  EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
  EXPECT_EQ(v1.package, read_file(root() / "packages/NORVA_7316_1.0.0_macos-universal.tar.gz"));
  std::string log = h.log_text();
  EXPECT_NE(std::string::npos, log.find("[INFO] downloading " + package_url(h, "1.0.0") + " (" +
                                        std::to_string(v1.package.size()) + " bytes) for version 1.0.0\n"));
  EXPECT_NE(std::string::npos, log.find("[INFO] verified " + (h.dir / "caches/downloads").string() +
                                        "/NORVA_7316_1.0.0_macos-universal.tar.gz (sha256 " +
                                        integrity::sha256_hex(v1.package) + ")\n"));
  EXPECT_NE(std::string::npos, log.find("[INFO] installed 1.0.0 at " + main_path() + "\n"));

  // Launch: the game starts detached, in its folder, without the launcher's files.
  int secret = ::open((h.dir / "secret").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
  ASSERT_GE(secret, 0);
  h.server.clear_requests();
  FlowCall launched = call_flow(h, "launch_game");
  ::close(secret);
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(launched.answer.value));
  ASSERT_EQ(files + 1, launched.records.size());
  for (size_t i = 0; i <= files; ++i) EXPECT_EQ("integrity", phase(launched.records[i]));
  EXPECT_EQ(1u, integrity_requests(h).size());  // the refresh
  EXPECT_EQ((std::vector<std::string>{"main"}), h.app->minimized());  // the default setting
  auto started = take_game_record(ran());
  ASSERT_TRUE(started) << "the game did not run";
  EXPECT_EQ("1.0.0", started->facts["version"]);
  EXPECT_EQ(fs::canonical(game() / "bin").string(), started->facts["cwd"]);
  EXPECT_EQ(started->facts["pid"], started->facts["pgid"]);  // a group of its own
  EXPECT_EQ(std::to_string(::getpid()), started->facts["ppid"]);
  EXPECT_EQ("/dev/null", started->facts["stdin"]);
  EXPECT_EQ("/dev/null", started->facts["stdout"]);
  EXPECT_EQ("/dev/null", started->facts["stderr"]);
  // What the game's `ls` holds: its three standard streams (the output redirected to the record)
  // and the folder it lists; nothing of the launcher's.
  std::set<int> inherited;
  for (const auto& [fd, target] : started->fds)
    if (!(target.starts_with("/proc/") && target.ends_with("/fd"))) inherited.insert(fd);
  EXPECT_EQ((std::set<int>{0, 1, 2}), inherited);
  EXPECT_EQ("/dev/null", started->fds[0]);
  EXPECT_EQ(ran().string() + ".tmp", started->fds[1]);
  EXPECT_EQ("/dev/null", started->fds[2]);
  // The launcher reaps it: gone, not a zombie.
  EXPECT_TRUE(eventually([&] { return !process_state(started->facts["pid"]); }))
      << "state " << process_state(started->facts["pid"]).value_or('?');
  EXPECT_NE(std::string::npos, h.log_text().find("[INFO] launching " + main_path() + "\n"));
  EXPECT_NE(std::string::npos, h.log_text().find("[INFO] integrity check ok: 4 files, 1 hashed\n"));

  // Damage: one file modified, one deleted, an executable added.
  write_file(game() / "data/a.pak", "tampered");
  fs::remove(game() / "readme.txt");
  write_file(game() / "bin/extra.sh", "#!/bin/sh\n");
  fs::permissions(game() / "bin/extra.sh", fs::perms(0755));
  FlowCall refused = call_flow(h, "launch_game");
  EXPECT_EQ(R"({"launched":false,"problems":[{"kind":"modified","path":"data/a.pak"},)"
            R"({"kind":"missing","path":"readme.txt"},{"kind":"extra","path":"bin/extra.sh"}]})",
            text_of(refused.answer.value));
  EXPECT_EQ((std::vector<std::string>{"main"}), h.app->minimized());  // nothing started
  EXPECT_NE(std::string::npos,
            h.log_text().find("[INFO] launch refused: modified: data/a.pak; missing: readme.txt; extra: bin/extra.sh\n"));
  EXPECT_EQ(std::string::npos, h.log_text().find("[ERROR]"));
  EXPECT_FALSE(h.state->busy.load());

  // Repair from the kept package: the server is asked for the manifest only.
  h.server.clear_requests();
  FlowCall repaired = call_flow(h, "repair_game");
  EXPECT_EQ(text_of(json::Object{{"version", "1.0.0"}, {"path", main_path()}}), text_of(repaired.answer.value));
  EXPECT_EQ(1u, integrity_requests(h).size());
  EXPECT_TRUE(package_requests(h).empty());
  EXPECT_TRUE(h.server.requests_to("/launch/api/manifest.php").empty());
  EXPECT_EQ("verify", phase(repaired.records.at(0)));
  expect_tree(v1);
  EXPECT_FALSE(fs::exists(game() / "bin/extra.sh"));
  log = h.log_text();
  EXPECT_NE(std::string::npos, log.find("[INFO] repair: modified: data/a.pak; missing: readme.txt; extra: bin/extra.sh\n"));
  EXPECT_NE(std::string::npos, log.find("[INFO] repaired 1.0.0 at " + main_path() + "\n"));

  // And the game starts again.
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(call_flow(h, "launch_game").answer.value));
  ASSERT_TRUE(take_game_record(ran()));
  EXPECT_EQ(std::string::npos, h.log_text().find("[ERROR]"));
}

// A repair without a kept package downloads its release's package; an update replaces the tree
// and the kept package.
TEST_F(Flows, RepairDownloadsWhatIsNotKeptAndAnUpdateReplacesTheTree) {
  const Release v1 = release("1.0.0");
  install(v1);
  fs::remove_all(root() / "packages");
  fs::remove_all(h.dir / "caches/downloads");
  fs::remove(game() / "data/b.pak");
  h.server.clear_requests();
  FlowCall repaired = call_flow(h, "repair_game");
  EXPECT_TRUE(repaired.answer.ok) << text_of(repaired.answer.value);
  ASSERT_EQ(1u, package_requests(h).size());
  EXPECT_EQ("platform=macos&version=1.0.0", package_requests(h)[0].query);
  expect_tree(v1);

  TreeFiles next = game_tree(ran(), "1.1.0");
  next.erase("readme.txt");
  next["data/new.pak"] = "new in 1.1";
  const Release v11 = make_release("1.1.0", next);
  install(v11);
  expect_tree(v11);
  EXPECT_EQ(v11.integrity, read_file(root() / "integrity.json"));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root() / "packages")) kept.push_back(e.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"NORVA_7316_1.1.0_macos-universal.tar.gz"}), kept);
  for (const auto& e : fs::directory_iterator(root())) EXPECT_FALSE(e.path().filename().string().starts_with("game."));
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(call_flow(h, "launch_game").answer.value));
  auto started = take_game_record(ran());
  ASSERT_TRUE(started);
  EXPECT_EQ("1.1.0", started->facts["version"]);
}

// A folder standing where the release has a file, the main executable included, is found by the
// check and mended by the repair command, which removes it with what it holds and restores the
// file from the kept package.
TEST_F(Flows, RepairMendsAFolderInAFilesPlace) {
  const Release v1 = release("1.0.0");
  install(v1);
  for (const std::string& path : {std::string("data/b.pak"), std::string(kMain)}) {
    SCOPED_TRACE(path);
    fs::remove(game() / path);
    write_file(game() / path / "inside/note.txt", "in the way");
    FlowCall repaired = call_flow(h, "repair_game");
    ASSERT_TRUE(repaired.answer.ok) << text_of(repaired.answer.value);
    EXPECT_EQ(text_of(json::Object{{"version", "1.0.0"}, {"path", main_path()}}), text_of(repaired.answer.value));
    expect_tree(v1);
  }
}

// A cancel during the download ends the install and keeps the partial file; the next install
// resumes it with a range request.
TEST_F(Flows, CancelDuringTheDownloadThenResume) {
  const Release v1 = release("1.0.0");
  install(v1);

  TreeFiles next = game_tree(ran(), "2.0.0");
  std::string noise(512 * 1024, '\0');  // incompressible, so that the body takes many reads
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  next["data/big.bin"] = noise;
  const Release v2 = make_release("2.0.0", next);
  publish(h, v2);
  h.server.clear_requests();

  // The cancel command arrives while the first chunk's record is on its way to the page.
  std::vector<Progress> seen;
  flow::ProgressFn progress = [&](const Progress& p) {
    seen.push_back(p);
    if (p.phase == Progress::kDownload && !h.state->ctx.cancel->load()) (void)shell::cancel_install(*h.state);
  };
  auto cancelled = flow::run_exclusive<Installed>(*h.state, "install", [&] { return flow::install_game(*h.state, progress); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(LError::make("err.cancelled", "cancelled by the user"), cancelled.error());
  const fs::path part = h.dir / "caches/downloads/NORVA_7316_2.0.0_macos-universal.tar.gz.part";
  ASSERT_TRUE(fs::exists(part));
  const uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, v2.package.size());
  EXPECT_EQ(v2.package.substr(0, kept), read_file(part));
  EXPECT_FALSE(h.state->busy.load());
  expect_tree(v1);  // untouched
  EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
  EXPECT_NE(std::string::npos, h.log_text().find("[INFO] cancel requested\n"));
  EXPECT_NE(std::string::npos, h.log_text().find("[ERROR] install failed: err.cancelled: cancelled by the user\n"));

  // The cancel flag is cleared by the next install, which asks only for the rest.
  FlowCall resumed = call_flow(h, "install_game");
  ASSERT_TRUE(resumed.answer.ok) << text_of(resumed.answer.value);
  auto packages = package_requests(h);
  ASSERT_EQ(2u, packages.size());
  EXPECT_FALSE(packages[0].header("Range"));
  EXPECT_EQ("bytes=" + std::to_string(kept) + "-", packages[1].header("Range").value_or("none"));
  for (const auto& r : resumed.records) {
    if (phase(r) == "download") {
      EXPECT_GT(received(r), kept);
    }
  }
  expect_tree(v2);
  EXPECT_FALSE(fs::exists(part));
}

// Only one of install, launch and repair runs at a time; the others are refused at once.
TEST_F(Flows, ASecondOperationIsRefusedWhileOneRuns) {
  const Release v1 = release("1.0.0");
  publish(h, v1);
  // The integrity manifest comes from a route that holds the install until the gate opens.
  Gate gate;
  h.server.route("/hold/integrity.json", [wait = gate.waiter(), bytes = v1.integrity](const test_support::RecordedRequest&) {
    wait();
    return test_support::Reply{.status = 200, .headers = {}, .body = bytes, .content_type = "application/json"};
  });
  h.server.set_manifest(release_manifest(
      "1.0.0", {entry(package_url(h, "1.0.0"), v1.package), entry(h.server.url("hold/integrity.json"), v1.integrity)}));

  uint64_t channel = h.page.new_channel();
  const std::string args = R"({"onProgress":)" + FakePage::channel_arg(channel) + "}";
  webview::Invocation first = h.page.invoke("install_game", args);
  uint64_t first_id = h.page.last_call();
  ASSERT_TRUE(commands::invoke_handler(first, h.state, h.app));
  ASSERT_TRUE(eventually([&] { return !h.server.requests_to("/hold/integrity.json").empty(); }));

  const std::string before = h.log_text();
  for (std::string command : {"launch_game", "repair_game", "install_game"}) {
    FlowCall refused = call_flow(h, command);
    EXPECT_EQ(R"({"key":"err.busy","detail":"an operation is already running"})", text_of(refused.answer.value))
        << command;
    EXPECT_TRUE(refused.records.empty());
  }
  EXPECT_EQ(before, h.log_text());
  EXPECT_TRUE(h.state->busy.load());
  EXPECT_FALSE(h.state->ctx.cancel->load());

  gate.open();
  auto done = h.page.answer(first_id);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << text_of(done->value);
  EXPECT_FALSE(h.state->busy.load());
  expect_tree(v1);
}

// Another process that holds the game folder's lock, as a second launcher with the same home
// does while it installs, repairs or checks the game: an exclusive flock on "folder.lock".
// Released when this goes away.
class LockInAnotherProcess {
 public:
  explicit LockInAnotherProcess(const fs::path& root) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open((root / game_lock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      char ignored;
      if (::write(ready[1], &held, 1) == 1) (void)::read(release_[0], &ignored, 1);  // until released
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char held = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockInAnotherProcess() { release(); }
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// What an operation refused at its start must leave as it was: every entry of the game folder
// and of the downloads folder, files by the digest of their contents, anything else by name.
std::map<std::string, std::string> folder_snapshot(const fs::path& root, const fs::path& downloads) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const fs::path& top : {root, downloads}) {
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().lexically_relative(top.parent_path()).string();
      const bool file = it->is_regular_file() && !it->is_symlink();
      out[name] = file ? integrity::sha256_hex(read_file(it->path())) : "(not a file)";
    }
  }
  return out;
}

// Two launchers, one game: while another process holds the game folder, every operation that
// would touch it is refused as busy before its first write (no partial download, no refreshed
// manifest), and a staging folder there is not taken for a leftover.
TEST_F(Flows, AnotherLauncherWorkingOnTheGameMakesEveryOperationBusy) {
  const Release v1 = release("1.0.0");
  install(v1);
  const fs::path staging = root() / "game.new-0badf00d";
  write_file(staging / "bin/partial", "x");
  write_file(root() / "game.newer/keep", "x");
  // What the operations would write if they went ahead: the server has a newer release to
  // download, and a re-signed manifest of 1.0.0 that a launch or a repair would put in place.
  const Release v2 = release("2.0.0");
  publish(h, v2);
  auto resigned = test_support::manifest_for(v1.files, std::string(kMain), "1.0.0");
  resigned.archive = {integrity::sha256_hex(v1.package), v1.package.size()};
  resigned.files.push_back({"data/optional.pak", integrity::sha256_hex("opt"), 3});
  h.server.set_download("macos", "1.0.0", "integrity", test_support::signed_json(resigned));
  fs::create_directories(h.dir / "caches/downloads");
  h.server.clear_requests();
  const auto before = folder_snapshot(root(), h.dir / "caches/downloads");
  {
    LockInAnotherProcess other(root());
    ASSERT_TRUE(other.held());
    for (std::string command : {"launch_game", "repair_game", "install_game"}) {
      FlowCall refused = call_flow(h, command);
      EXPECT_EQ(R"({"key":"err.busy","detail":"an operation is already running"})", text_of(refused.answer.value))
          << command;
      EXPECT_EQ(before, folder_snapshot(root(), h.dir / "caches/downloads")) << command;
    }
    EXPECT_TRUE(package_requests(h).empty());
    EXPECT_FALSE(h.state->busy.load());
    EXPECT_EQ(R"({"installed":{"version":"1.0.0","path":")" + main_path() + R"("},"damaged":false,"legacy":null})",
              text_of(h.call("detect_installed")->value));
    EXPECT_TRUE(fs::exists(staging / "bin/partial"));  // it may be the other launcher's
  }
  h.server.set_download("macos", "1.0.0", "integrity", v1.integrity);
  // Once no one holds the folder, the next look at the game state clears what a killed install
  // left, and the game starts.
  EXPECT_TRUE(h.call("detect_installed")->ok);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(root() / "game.newer/keep"));
  FlowCall launched = call_flow(h, "launch_game");
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(launched.answer.value));
  expect_tree(v1);
}

// A "folder.lock" that cannot be opened as a regular file fails every operation with the disk
// error, which names the file and says to remove it, also in the log, before it writes anything: the lock is never taken through a link, and no operation goes
// ahead unguarded. The game state is still read.
TEST_F(Flows, ALockFileThatCannotBeOpenedFailsEveryOperation) {
  const Release v1 = release("1.0.0");
  install(v1);
  publish(h, release("2.0.0"));
  write_file(game() / "data/a.pak", "tampered");  // a repair would have work to do
  fs::create_directories(h.dir / "caches/downloads");
  h.server.clear_requests();
  const fs::path lock = root() / game_lock::kFileName;
  const fs::path elsewhere = h.dir / "elsewhere.lock";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string detail;
  } cases[] = {
      {"folder", [&] { fs::create_directories(lock / "inside"); }, "Is a directory (os error 21)"},
      {"link to a file", [&] {
         write_file(elsewhere, "");
         fs::create_symlink(elsewhere, lock);
       }, "is a symbolic link"},
      {"link that leads nowhere", [&] { fs::create_symlink(h.dir / "nowhere.lock", lock); }, "is a symbolic link"},
      {"pipe", [&] { ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0600)); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    fs::remove(elsewhere);
    c.make();
    const auto before = folder_snapshot(root(), h.dir / "caches/downloads");
    for (std::string command : {"launch_game", "repair_game", "install_game"}) {
      FlowCall failed = call_flow(h, command);
      const std::string detail = lock.string() + ": " + c.detail + "; remove it";
      EXPECT_EQ(text_of(json::Object{{"key", "err.disk"}, {"detail", detail}}), text_of(failed.answer.value))
          << command;
      EXPECT_NE(std::string::npos, h.log_text().find(" failed: err.disk: " + detail + "\n")) << command;
      EXPECT_EQ(before, folder_snapshot(root(), h.dir / "caches/downloads")) << command;
    }
    EXPECT_FALSE(fs::exists(h.dir / "nowhere.lock"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ("", read_file(elsewhere));
    }
    EXPECT_EQ(R"({"installed":{"version":"1.0.0","path":")" + main_path() + R"("},"damaged":false,"legacy":null})",
              text_of(h.call("detect_installed")->value));
  }
  EXPECT_TRUE(package_requests(h).empty());
  fs::remove_all(lock);
  EXPECT_TRUE(call_flow(h, "repair_game").answer.ok);
  expect_tree(v1);
}

// When the server's release manifest cannot be had, the install goes on from the cached copy.
TEST_F(Flows, InstallFromTheCachedManifest) {
  const Release v1 = release("1.0.0");
  publish(h, v1);
  h.server.set_news(R"({"items":[]})");
  ASSERT_TRUE(h.call("fetch_remote")->ok);  // writes the cache
  const std::string cached = read_file(h.state->manifest_cache);
  h.server.route("/launch/api/manifest.php",
                 test_support::Reply{.status = 503, .headers = {}, .body = "down", .content_type = "text/plain"});

  FlowCall installed = call_flow(h, "install_game");
  ASSERT_TRUE(installed.answer.ok) << text_of(installed.answer.value);
  expect_tree(v1);
  EXPECT_EQ(cached, read_file(h.state->manifest_cache));  // read, never written
  EXPECT_NE(std::string::npos, h.log_text().find("[ERROR] manifest fetch failed: err.http_status: " +
                                                 h.server.url("launch/api/manifest.php") + ": HTTP 503\n"));
  EXPECT_EQ(std::string::npos, h.log_text().find("install failed"));

  // With the server gone altogether, the cached manifest still names the release, and the
  // integrity manifest's fetch fails with the network's error; the game stays as it was.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);  // nothing listens there now
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto base = security::parse_base(dead);
  auto client = net::build_client(base, {});
  ASSERT_TRUE(base && client);
  h.state->ctx.base = base;
  h.state->ctx.client = *client;
  std::string moved = cached;
  for (size_t at = moved.find(h.server.base()); at != std::string::npos; at = moved.find(h.server.base()))
    moved.replace(at, h.server.base().size(), dead);
  write_file(h.state->manifest_cache, moved);

  FlowCall offline = call_flow(h, "install_game");
  ASSERT_FALSE(offline.answer.ok);
  EXPECT_EQ("err.network", *offline.answer.value.find("key")->as_string());
  const std::string log = h.log_text();
  EXPECT_EQ(2u, count(log, "[ERROR] manifest fetch failed: "));
  EXPECT_NE(std::string::npos, log.find("[ERROR] manifest fetch failed: err.network: "));
  EXPECT_NE(std::string::npos, log.find("[ERROR] install failed: err.network: "));
  expect_tree(v1);
}

// The launch's refresh gives up at its limit against a server that does not answer, and the
// launch goes on with the local manifest while the request still hangs.
TEST_F(Flows, TheRefreshTimesOutWithoutHoldingTheLaunch) {
  EXPECT_EQ(6s, flow::kRefreshLimit);
  EXPECT_EQ(std::chrono::milliseconds(6000), flow::Ctx{}.refresh_limit);
  EXPECT_EQ(std::chrono::milliseconds(6000), h.state->ctx.refresh_limit);  // as setup builds it

  const Release v1 = release("1.0.0");
  install(v1);
  h.server.clear_requests();
  // Opened when the test ends, so that the held request ends before the server and the runtime.
  Gate gate;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  h.server.route("/launch/api/download.php", [wait = gate.waiter(), answered, bytes = v1.integrity](
                                                 const test_support::RecordedRequest&) {
    wait();
    *answered = true;
    return test_support::Reply{.status = 200, .headers = {}, .body = bytes, .content_type = "application/json"};
  });
  h.state->ctx.refresh_limit = 200ms;
  FlowCall launched = call_flow(h, "launch_game");
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(launched.answer.value));
  EXPECT_FALSE(answered->load());  // the server was still holding the refresh
  EXPECT_EQ(1u, h.server.requests_to("/launch/api/download.php").size());
  EXPECT_NE(std::string::npos, h.log_text().find("[INFO] integrity refresh skipped: timeout\n"));
  EXPECT_TRUE(take_game_record(ran()));
}

// The refresh's outcomes: a newer copy replaces the local file; a copy for another version, or
// a refusal, is only logged.
TEST_F(Flows, RefreshOutcomes) {
  const Release v1 = release("1.0.0");
  install(v1);
  // The publisher re-signs 1.0.0 with one more file, which the user's tree already holds.
  auto m = test_support::manifest_for(v1.files, std::string(kMain), "1.0.0");
  m.archive = {integrity::sha256_hex(v1.package), v1.package.size()};
  m.files.push_back({"data/optional.pak", integrity::sha256_hex("opt"), 3});
  write_file(game() / "data/optional.pak", "opt");
  std::string resigned = test_support::signed_json(m);
  h.server.set_download("macos", "1.0.0", "integrity", resigned);
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(call_flow(h, "launch_game").answer.value));
  ASSERT_TRUE(take_game_record(ran()));
  EXPECT_EQ(resigned, read_file(root() / "integrity.json"));
  EXPECT_EQ(1u, count(h.log_text(), "[INFO] integrity manifest refreshed from the server\n"));

  // The same copy again: nothing logged.
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(call_flow(h, "launch_game").answer.value));
  ASSERT_TRUE(take_game_record(ran()));
  EXPECT_EQ(1u, count(h.log_text(), "refreshed from the server"));

  // Another version's copy: skipped, and the local manifest still governs.
  h.server.set_download("macos", "1.0.0", "integrity", release("0.9.0").integrity);
  EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(call_flow(h, "launch_game").answer.value));
  ASSERT_TRUE(take_game_record(ran()));
  EXPECT_EQ(resigned, read_file(root() / "integrity.json"));
  EXPECT_NE(std::string::npos, h.log_text().find("[INFO] integrity refresh skipped: err.integrity_manifest: "
                                                 "manifest is for macos 0.9.0, expected macos 1.0.0\n"));
}

// Each after-launch setting, after a successful start.
TEST(FlowsAfterLaunch, EachSetting) {
  for (std::string setting : {"minimize", "close", "keep"}) {
    SCOPED_TRACE(setting);
    CommandHarness h;
    const fs::path ran = h.dir / "game-ran.txt";
    const Release v1 = make_release("1.0.0", game_tree(ran, "1.0.0"));
    publish(h, v1);
    ASSERT_TRUE(call_flow(h, "install_game").answer.ok);
    ASSERT_TRUE(h.call("save_settings", R"({"settings":{"language":"en","afterLaunch":")" + setting + "\"}}")->ok);

    auto start = std::chrono::steady_clock::now();
    FlowCall launched = call_flow(h, "launch_game");
    const int code_at_reply = h.app->exit_code();
    const auto reply_after = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(R"({"launched":true,"problems":[]})", text_of(launched.answer.value));
    ASSERT_TRUE(take_game_record(ran));
    if (setting == "minimize") {
      EXPECT_EQ((std::vector<std::string>{"main"}), h.app->minimized());
      EXPECT_EQ(-1, h.app->exit_code());
    } else if (setting == "close") {
      EXPECT_TRUE(h.app->minimized().empty());
      // The reply comes first; the exit, with code 0, only once 900 ms have passed.
      if (reply_after < 850ms) {
        EXPECT_EQ(-1, code_at_reply);
      }
      ASSERT_TRUE(eventually([&] { return h.app->exit_code() != -1; }));
      EXPECT_EQ(0, h.app->exit_code());
    } else {
      EXPECT_TRUE(h.app->minimized().empty());
      EXPECT_EQ(-1, h.app->exit_code());
    }
  }
}

// A main file that the system refuses to start.
TEST_F(Flows, AGameThatCannotStart) {
  install(release("1.0.0"));
  fs::permissions(game() / kMain, fs::perms(0644));
  FlowCall launched = call_flow(h, "launch_game");
  EXPECT_EQ(text_of(json::Object{{"key", "err.launch"}, {"detail", main_path() + ": Permission denied (os error 13)"}}),
            text_of(launched.answer.value));
  EXPECT_NE(std::string::npos,
            h.log_text().find("[ERROR] launch failed: err.launch: " + main_path() + ": Permission denied (os error 13)\n"));
  EXPECT_TRUE(h.app->minimized().empty());
  EXPECT_FALSE(h.state->busy.load());
}

// A server that lies: each lie fails the install with its key and detail, and the installed game,
// its manifest and its kept package stay as they were.
TEST_F(Flows, AServerThatLiesChangesNothing) {
  const Release v1 = release("1.0.0");
  install(v1);
  const std::string v = "2.0.0";
  const Release good = release(v);
  const std::string pkg = package_url(h, v);
  const std::string integ = integrity_url(h, v);

  // A package with the signed size of the good one but other bytes.
  std::string same_size_other = good.package;
  same_size_other[same_size_other.size() / 2] ^= 0x5a;
  // A signed manifest whose archive entry matches its package while the package's files do not
  // match the manifest's list.
  TreeFiles tampered = good.files;
  tampered["data/a.pak"] = "alpha 2.0.X";  // same size, other digest
  Release lying = make_release(v, tampered);
  {
    auto m = test_support::manifest_for(good.files, std::string(kMain), v);
    m.archive = {integrity::sha256_hex(lying.package), lying.package.size()};
    lying.integrity = test_support::signed_json(m);
  }
  const Release with_extra = make_release(v, good.files, {{"bin/evil.sh", "#!/bin/sh\n"}});
  const Release other_key = make_release(v, good.files, {}, test_support::other_seed());
  const Release windows = make_release(v, good.files, {}, test_support::test_seed(), "windows");
  std::string bad_signature;
  {
    auto signed_m = json::parse<integrity::IntegrityManifest>(good.integrity);
    ASSERT_TRUE(signed_m);
    signed_m->files[1].size += 1;  // a listed size changed after signing
    bad_signature = json::to_string(*signed_m);
  }
  const std::string nowhere = package_url(h, "9.9.9");  // the endpoint knows no such package

  struct Case {
    std::string name;
    std::string manifest;            // the release manifest served
    std::string integrity;           // served at the download endpoint for "integrity"
    std::string package;             // served for the package
    std::string key, detail;
  };
  const std::string good_entries = release_manifest(v, {entry(pkg, good.package), entry(integ, good.integrity)});
  auto listing = [&](const std::string& integrity_bytes) {
    return release_manifest(v, {entry(pkg, good.package), entry(integ, integrity_bytes)});
  };
  const std::vector<Case> cases = {
      {"integrity digest differs from the release manifest",
       release_manifest(v, {entry(pkg, good.package), entry(integ, "something else")}), good.integrity, good.package,
       "err.checksum", "integrity manifest differs from the release manifest"},
      {"another version's integrity manifest", listing(v1.integrity), v1.integrity, good.package,
       "err.integrity_manifest", "manifest is for macos 1.0.0, expected macos 2.0.0"},
      {"another platform's integrity manifest", listing(windows.integrity), windows.integrity, good.package,
       "err.integrity_manifest", "manifest is for windows 2.0.0, expected macos 2.0.0"},
      {"signed by another key", listing(other_key.integrity), other_key.integrity, good.package,
       "err.integrity_manifest", "integrity manifest signed by an unknown key"},
      {"changed after signing", listing(bad_signature), bad_signature, good.package, "err.integrity_manifest",
       "integrity manifest signature is invalid"},
      {"package bytes differ from the signed digest", good_entries, good.integrity, same_size_other, "err.checksum",
       "expected " + integrity::sha256_hex(good.package) + ", got " + integrity::sha256_hex(same_size_other)},
      {"package of another size", good_entries, good.integrity, good.package + "x", "err.size_mismatch",
       "server announces " + std::to_string(good.package.size() + 1) + " bytes, manifest " +
           std::to_string(good.package.size())},
      {"package content differs from the file list", listing(lying.integrity), lying.integrity, lying.package,
       "err.integrity", "modified: data/a.pak"},
      {"package with an unlisted executable", listing(with_extra.integrity), with_extra.integrity, with_extra.package,
       "err.integrity", "extra: bin/evil.sh"},
      {"package missing on the server", release_manifest(v, {entry(nowhere, good.package), entry(integ, good.integrity)}),
       good.integrity, good.package, "err.no_download", nowhere + ": HTTP 404"},
      {"release manifest of an unknown format",
       release_manifest(v, {entry(pkg, good.package), entry(integ, good.integrity), 3}), good.integrity, good.package,
       "err.manifest_schema", "schema 3"},
      {"no package for the platform", release_manifest(v, {std::nullopt, entry(integ, good.integrity)}),
       good.integrity, good.package, "err.no_download", "macos not in manifest 2.0.0"},
      {"no integrity manifest for the platform", release_manifest(v, {entry(pkg, good.package), std::nullopt}),
       good.integrity, good.package, "err.no_integrity", "no integrity manifest for macos 2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(h.dir / "caches/downloads");
    h.server.set_manifest(c.manifest);
    h.server.set_download("macos", v, "integrity", c.integrity);
    h.server.set_download("macos", v, "archive", c.package);
    FakePage::Answer a = call_flow(h, "install_game").answer;
    EXPECT_EQ(text_of(json::Object{{"key", c.key}, {"detail", c.detail}}), text_of(a.value));
    EXPECT_NE(std::string::npos, h.log_text().find("[ERROR] install failed: " + c.key + ": " + c.detail + "\n"));
    expect_tree(v1);
    EXPECT_EQ(v1.integrity, read_file(root() / "integrity.json"));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(root() / "packages")) kept.push_back(e.path().filename().string());
    EXPECT_EQ((std::vector<std::string>{"NORVA_7316_1.0.0_macos-universal.tar.gz"}), kept);
    for (const auto& e : fs::directory_iterator(root()))
      EXPECT_FALSE(e.path().filename().string().starts_with("game.")) << e.path();
  }
  EXPECT_EQ(R"({"installed":{"version":"1.0.0","path":")" + main_path() + R"("},"damaged":false,"legacy":null})",
            text_of(h.call("detect_installed")->value));
}

}  // namespace
