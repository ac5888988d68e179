// Measures the whole install of a release from an update server on 127.0.0.1, as the install
// command runs it (release manifest, signed integrity manifest, download with its digest check,
// package check, extraction into a staging folder, verification of the staged tree, swap), beside
// the best plain tools doing the same work on every core:
//   curl -o pkg URL && openssl dgst -sha256 pkg && igzip -dc pkg | tar -x
//     && xargs -P<cores> openssl dgst -sha256 <every extracted file>
// beside the floor `curl -o pkg URL && igzip -dc pkg > /dev/null`, and beside the durable floor,
// which also unpacks the tree and flushes it as the launcher does before it swaps the tree in:
// `curl -o pkg URL && igzip -dc pkg | tar -x -C tree && sync -f tree`. The four alternate in
// rotating order; the figures are the medians and the median of the per-round ratios. Wall time
// and peak memory are shown for each run: getrusage's ru_maxrss of this process for
// the launcher (the server runs in a separate process), and for the plain tools the largest
// process's peak as /usr/bin/time reports it (wait4's figure when it is missing, which cannot be
// below this process's own peak).
//
//   install_bench [folder] [sizes in MiB, comma-separated] [rounds]
//   (defaults: /tmp/norva-install-bench, 1024, 3)
//
// Each size's package is made once with the system's tar and gzip (default level) from a
// generated tree and kept in the folder for later runs. Page cache warm for both; every run
// starts from empty folders (removed untimed, then sync). The sizes run in the order given, so
// that "256,1024" shows whether the launcher's peak grows with the package.
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/digest.h"
#include "launcher/flows/app_state.h"
#include "launcher/flows/flow.h"
#include "launcher/server/download.h"
#include "launcher/server/security.h"
#include "tests/support/app/harness.h"
#include "tests/support/manifests.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

extern char** environ;

using bench::run_shell;

namespace {

const std::string q = "'";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "install_bench: %s\n", what.c_str());
  std::exit(1);
}

// A game's tree of 3000 files, about half of its bytes noise and half text, plus the main
// executable.
void make_tree(const fs::path& root, uint64_t total_bytes) {
  bench::make_tree(root, 3000, total_bytes, 50);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/game.sh") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin/game.sh", fs::perms(0755));
}

// The package and its signed integrity manifest, made once per size.
struct Release {
  fs::path package;
  fs::path integrity;
  uint64_t files = 0;
  uint64_t tree_bytes = 0;
};

Release make_release(const fs::path& folder, uint64_t mib) {
  const fs::path dir = folder / ("release-" + std::to_string(mib));
  Release r{dir / "package.tar.gz", dir / "integrity.json"};
  if (!fs::exists(r.integrity)) {
    std::printf("making a %llu MiB tree and packing it with tar -czf (once)...\n", static_cast<unsigned long long>(mib));
    std::fflush(stdout);
    // In a child process, so that its buffers do not count in this process's peak.
    pid_t maker = ::fork();
    if (maker < 0) fail("fork");
    if (maker > 0) {
      int status = 0;
      ::waitpid(maker, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
      return make_release(folder, mib);
    }
    const fs::path src = dir / "src";
    fs::remove_all(dir);
    make_tree(src, mib << 20);
    run_shell("cd " + q + src.string() + q + " && tar -czf " + q + r.package.string() + q + " *");
    test_support::TreeFiles none;
    auto m = test_support::manifest_for(none, "bin/game.sh", "1.0.0");
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      auto digest = download::sha256_file(e.path());
      if (!digest) fail("cannot hash " + e.path().string());
      m.files.push_back({fs::relative(e.path(), src).string(), *digest, e.file_size()});
    }
    std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    auto digest = download::sha256_file(r.package);
    if (!digest) fail("cannot hash the package");
    m.archive = {*digest, fs::file_size(r.package)};
    std::ofstream(r.integrity, std::ios::binary) << test_support::signed_json(m);
    fs::remove_all(src);
    std::fflush(stdout);
    ::_exit(0);
  }
  auto m = json::parse<integrity::IntegrityManifest>(test_support::read_file(r.integrity));
  if (!m) fail("unreadable integrity manifest");
  r.files = m->files.size();
  for (const auto& f : m->files) r.tree_bytes += f.size;
  return r;
}

// The update server in a process of its own: its endpoints on 127.0.0.1, the package streamed
// from its file in 1 MiB reads (the test suite's loopback server holds and copies whole bodies
// in memory, which at this size would measure the copies rather than the install). It serves
// the release manifest, the integrity manifest and the package at the download endpoint, and
// the same package at "plain/package.tar.gz" for curl. Ends when `stop` is closed.
struct ServerProcess {
  pid_t pid = -1;
  int stop = -1;
  std::string base;
};

void stream_file(const fs::path& path, httplib::Response& res) {
  const uint64_t size = fs::file_size(path);
  auto fd = std::make_shared<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (*fd < 0) fail("cannot open " + path.string());
  res.set_content_provider(
      size, "application/octet-stream",
      [fd, buf = std::make_shared<std::vector<char>>(1 << 20)](size_t offset, size_t length, httplib::DataSink& sink) {
        ssize_t n = ::pread(*fd, buf->data(), std::min(length, buf->size()), static_cast<off_t>(offset));
        return n > 0 && sink.write(buf->data(), static_cast<size_t>(n));
      },
      [fd](bool) { ::close(*fd); });
}

ServerProcess start_server(const Release& r) {
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    const std::string integrity = test_support::read_file(r.integrity);
    httplib::Server server;
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) ::_exit(1);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string endpoint = base + "launch/api/download.php?platform=macos&version=1.0.0";
    auto entry = [](const std::string& url, const std::string& sha, uint64_t size) {
      return json::Object{{"url", url}, {"sha256", sha}, {"size", size}};
    };
    const std::string manifest = json::to_string(json::Value(json::Object{
        {"schema", 2},
        {"latest",
         json::Object{{"version", "1.0.0"},
                      {"downloads", json::Object{{"macos", entry(endpoint, *download::sha256_file(r.package),
                                                                 fs::file_size(r.package))}}},
                      {"integrity", json::Object{{"macos", entry(endpoint + "&file=integrity",
                                                                  integrity::sha256_hex(integrity),
                                                                  integrity.size())}}}}}}));
    server.Get("/launch/api/manifest.php", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    server.Get("/launch/api/download.php", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("file")) {
        res.set_content(integrity, "application/json");
      } else {
        stream_file(r.package, res);
      }
    });
    server.Get("/plain/package.tar.gz",
               [&](const httplib::Request&, httplib::Response& res) { stream_file(r.package, res); });
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string line = base + "\n";
    if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    char c;
    while (::read(stop[0], &c, 1) > 0) {
    }
    server.stop();
    serving.join();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ServerProcess s{pid, stop[1], ""};
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') s.base.push_back(c);
  ::close(ready[0]);
  if (s.base.empty()) fail("the server did not start");
  return s;
}

void stop_server(ServerProcess& s) {
  ::close(s.stop);
  int status;
  ::waitpid(s.pid, &status, 0);
}

// This process's peak resident size so far (VmHWM), in MiB.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One install through the flow, into fresh folders under `work`. Returns the wall time and
// prints when each phase began.
double launcher_install(const std::string& base_text, const fs::path& work) {
  fs::remove_all(work);
  ::sync();
  auto runtime = std::make_shared<tasks::Runtime>();
  auto built = test_support::launcher_state(work, security::parse_base(base_text), runtime);
  if (!built) fail("client: " + built.error().text());
  AppState& state = **built;

  // When each step began: the download, the digest check after it, the store's package check,
  // the extraction and the verification of the staged tree.
  std::vector<std::pair<std::string, double>> steps;
  std::vector<double> peaks;  // the peak so far when each step began
  std::string last;
  const double start = now_s();
  flow::ProgressFn progress = [&](const Progress& p) {
    std::string phase(p.phase);
    if (phase == "verify" && p.total == 1) phase = "package check";
    if (phase == "verify" && last == "download") phase = "download check";
    if (phase != last && phase != "verify") {
      steps.emplace_back(phase, now_s() - start);
      peaks.push_back(peak_mib());
    }
    if (phase != "verify") last = phase;
  };
  auto installed = flow::run_exclusive<Installed>(state, "install", [&] { return flow::install_game(state, progress); });
  const double wall = now_s() - start;
  if (!installed) fail("install failed: " + installed.error().text());
  std::printf("    launcher %.3f s: manifests %.2f s,", wall, steps.empty() ? wall : steps[0].second);
  for (size_t i = 0; i < steps.size(); ++i) {
    const double end = i + 1 < steps.size() ? steps[i + 1].second : wall;
    std::printf(" %s %.2f s%s", steps[i].first.c_str(), end - steps[i].second, i + 1 < steps.size() ? "," : "\n");
  }
  std::printf("             peak when each began:");
  for (size_t i = 0; i < steps.size(); ++i) std::printf(" %s %.1f MiB,", steps[i].first.c_str(), peaks[i]);
  std::printf(" at the end %.1f MiB\n", peak_mib());
  return wall;
}

// The best plain tools a user could run for the same work, with the names of their steps: the
// download, its digest, the extraction and the digests of the tree, each on every core where it
// can be. Without igzip the extraction is `tar -xzf`; without openssl the digests are sha256sum's.
struct PlainSteps {
  std::vector<std::string> names;
  std::vector<std::string> commands;  // each run in the work folder
};

PlainSteps best_peer(const std::string& base, unsigned cores, uint64_t files) {
  const bool igzip = bench::have_command("igzip");
  const bool openssl = bench::have_command("openssl");
  const std::string dgst = openssl ? "openssl dgst -sha256" : "sha256sum";
  return {{"curl", openssl ? "openssl dgst pkg" : "sha256sum pkg", igzip ? "igzip -dc | tar -x" : "tar -xzf",
           openssl ? "xargs -P openssl dgst tree" : "sha256sum tree"},
          {"curl -sS -w '%{time_starttransfer}' -o pkg " + q + base + "plain/package.tar.gz" + q + " > first-byte",
           dgst + " pkg > /dev/null", igzip ? "igzip -dc pkg | tar -x -C tree" : "tar -xzf pkg -C tree",
           "cd tree && " + (openssl ? bench::parallel_dgst(cores, files)
                                    : std::string("find . -type f -print0 | xargs -0 sha256sum > /dev/null"))}};
}

// The floor: only the download and the decompression, nothing written but the package.
PlainSteps floor_steps(const std::string& base) {
  const bool igzip = bench::have_command("igzip");
  return {{"curl", igzip ? "igzip -dc" : "gzip -dc"},
          {"curl -sS -w '%{time_starttransfer}' -o pkg " + q + base + "plain/package.tar.gz" + q + " > first-byte",
           std::string(igzip ? "igzip" : "gzip") + " -dc pkg > /dev/null"}};
}

// The floor with the tree written and flushed to the disk (sync -f: the file system's flush).
PlainSteps durable_floor_steps(const std::string& base) {
  const bool igzip = bench::have_command("igzip");
  return {{"curl", igzip ? "igzip -dc | tar -x" : "tar -xzf", "sync -f"},
          {"curl -sS -w '%{time_starttransfer}' -o pkg " + q + base + "plain/package.tar.gz" + q + " > first-byte",
           igzip ? "igzip -dc pkg | tar -x -C tree" : "tar -xzf pkg -C tree", "sync -f tree"}};
}

// Plain tools in one shell, waited for with wait4. Wall time and the largest process's peak
// resident size in KiB.
std::pair<double, long> plain_install(const std::string& label, const PlainSteps& steps, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "tree");
  ::sync();
  const std::string w = q + work.string() + q;
  // The steps, each followed by its end time for the breakdown.
  std::string script = "cd " + w + " && date +%s.%N > times";
  for (const std::string& c : steps.commands) script += " && (" + c + ") && date +%s.%N >> " + w + "/times";
  // GNU time reports the peak of the process it forks (a clean copy of itself, not of this
  // process) and of that process's children; wait4's own figure would start from this process's
  // peak, which a child made by posix_spawn inherits at exec.
  const bool gnu_time = fs::exists("/usr/bin/time");
  std::string time_bin = "/usr/bin/time", f = "-f", fmt = "%M", o = "-o", peak_file = (work / "peak").string();
  std::string sh = "/bin/sh", dash_c = "-c", body = script;
  std::vector<char*> argv;
  if (gnu_time) argv = {time_bin.data(), f.data(), fmt.data(), o.data(), peak_file.data()};
  argv.insert(argv.end(), {sh.data(), dash_c.data(), body.data(), nullptr});
  const double start = now_s();
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) fail("cannot start the plain tools");
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  const double wall = now_s() - start;
  long peak = usage.ru_maxrss;
  if (gnu_time) peak = std::atol(test_support::read_file(peak_file).c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the plain tools failed");
  std::vector<double> times;
  {
    std::ifstream in(work / "times");
    for (double t; in >> t;) times.push_back(t);
  }
  std::printf("    %-8s %.3f s (first byte after %.2f s):", label.c_str(), wall,
              std::atof(test_support::read_file(work / "first-byte").c_str()));
  for (size_t i = 1; i < times.size() && i <= steps.names.size(); ++i)
    std::printf(" %s %.2f s%s", steps.names[i - 1].c_str(), times[i] - times[i - 1],
                i < steps.names.size() ? "," : "\n");
  return {wall, peak};
}

long own_peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/norva-install-bench");
  std::vector<uint64_t> sizes;
  {
    std::stringstream list(argc > 2 ? argv[2] : "1024");
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::create_directories(folder);

  for (uint64_t mib : sizes) {
    const Release release = make_release(folder, mib);
    ServerProcess server = start_server(release);
    run_shell("cat " + q + release.package.string() + q + " > /dev/null");
    const double packed = static_cast<double>(fs::file_size(release.package)) / (1 << 20);
    std::printf("release of %llu MiB: package %.0f MiB gzip, tree %.0f MiB in %llu files\n",
                static_cast<unsigned long long>(mib), packed, static_cast<double>(release.tree_bytes) / (1 << 20),
                static_cast<unsigned long long>(release.files));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const PlainSteps peer = best_peer(server.base, cores, release.files);
    const PlainSteps floor = floor_steps(server.base);
    const PlainSteps durable_floor = durable_floor_steps(server.base);
    if (!bench::have_command("igzip"))
      std::printf("  igzip is not installed (Debian package isal): the peer unpacks with tar -xzf, the floor uses gzip -dc\n");
    if (!bench::have_command("openssl")) std::printf("  openssl is not installed: the peer hashes with sha256sum\n");
    long plain_peak = 0;
    std::vector<double> launcher_times, peer_times, floor_times, durable_times;
    // Rotating order, so that no command always meets another's writeback.
    const std::vector<std::function<void()>> contenders = {
        [&] { launcher_times.push_back(launcher_install(server.base, folder / "work-launcher")); },
        [&] {
          auto [wall, peak] = plain_install("peer", peer, folder / "work-plain");
          peer_times.push_back(wall);
          plain_peak = std::max(plain_peak, peak);
        },
        [&] { floor_times.push_back(plain_install("floor", floor, folder / "work-plain").first); },
        [&] { durable_times.push_back(plain_install("durable", durable_floor, folder / "work-plain").first); },
    };
    for (int i = 0; i < runs; ++i) {
      std::printf("  round %d\n", i + 1);
      for (size_t k = 0; k < contenders.size(); ++k) contenders[(static_cast<size_t>(i) + k) % contenders.size()]();
    }
    fs::remove_all(folder / "work-plain");
    fs::remove_all(folder / "work-launcher");
    stop_server(server);
    bench::report("  whole install", "launcher", launcher_times, "peer (curl+openssl+igzip)", peer_times);
    bench::report("  whole install", "launcher", launcher_times, "floor: curl -o + igzip -dc", floor_times,
                  "(goal <= 1.3)");
    bench::report("  whole install", "launcher", launcher_times, "durable floor: curl -o + igzip | tar + sync -f",
                  durable_times);
    std::printf("  peak memory: launcher process %.1f MiB so far, plain tools' largest process %.1f MiB\n",
                static_cast<double>(own_peak_kib()) / 1024, static_cast<double>(plain_peak) / 1024);
    std::fflush(stdout);
  }
  return 0;
}
