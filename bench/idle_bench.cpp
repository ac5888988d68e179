// What the launcher costs while it sits idle on its main screen: the launcher runs under Xvfb
// (software drawing, as on many players' machines) against a loopback update server, and once its
// page shows the ready screen (or, with the server gone, the offline screen) the CPU time and the
// proportional set size (smaps_rollup) of each of its processes are sampled for a while. Beside
// them, the same figures for the webview layer's small automation test application, a one-line
// page that never animates: the floor of any page on this webview on this machine. Also the time
// from the start of the launcher's process to the page's first paint.
//
//   idle_bench [rounds] [seconds] [launcher executable]
//   (defaults: 3 rounds, 10 s, the launcher built beside this benchmark)
//
// Each round runs the three screens (ready, offline, small page) in a rotating order, each in a
// fresh process under a fresh home folder, driven by WebKit's WebDriver ("--automation"): the
// driver only starts the process and reads the page, and is idle while the samples are taken.
// Each screen is left to settle for 6 s after it shows (start-up work, the offline dot's few
// beats), then sampled for the given time. Without
// a display, the benchmark runs itself again under xvfb-run.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window/webdriver.h"

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr const char* kManifest =
    R"({"schema":2,"game":"NORVA 7316","channel":"alpha","latest":{"version":"4.5.6","date":"2026-02-03",)"
    R"("notes":{"fr":"**Les docks rouvrent** : trois modules de coque.\n\nSauts plus rapides.",)"
    R"("en":"**The docks reopen**: three new hull modules.\n\nFaster jumps."},)"
    R"("downloads":{"macos":{"url":"http://127.0.0.1/launch/files/g.tar.gz","sha256":")"
    "0000000000000000000000000000000000000000000000000000000000000000"
    R"(","size":1000}}}})";
constexpr const char* kNews =
    R"({"schema":1,"items":[)"
    R"({"id":"n1","date":"2026-02-01","tag":"update","title":{"fr":"Les chantiers rouvrent","en":"The shipyards reopen"},)"
    R"("body":{"fr":"Trois modules.","en":"Three hull modules."}},)"
    R"({"id":"n2","date":"2026-01-20","tag":"devlog","title":{"fr":"Journal de bord","en":"Devlog"},)"
    R"("body":{"fr":"La lumière des astéroïdes.","en":"The light of the asteroids."}},)"
    R"({"id":"n3","date":"2026-01-02","tag":"event","title":{"fr":"Week-end double","en":"Double weekend"},)"
    R"("body":{"fr":"Récoltes doublées.","en":"Double harvests."}}]})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "idle_bench: %s\n", what.c_str());
  std::exit(1);
}

const long kTicks = sysconf(_SC_CLK_TCK);

// One process as /proc shows it.
struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string comm;
  double cpu_secs = 0;       // user + system time so far
  double start_secs = 0;     // since boot
};

std::optional<Proc> read_proc(int pid) {
  std::string stat = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields from the third on: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19).
  if (f.size() < 20) return std::nullopt;
  p.ppid = std::stoi(f[1]);
  p.cpu_secs = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(kTicks);
  p.start_secs = static_cast<double>(std::stoull(f[19])) / static_cast<double>(kTicks);
  return p;
}

std::vector<Proc> all_procs() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto p = read_proc(std::stoi(name))) out.push_back(*p);
  }
  return out;
}

// The process started with HOME=`home` and running `exe`, with every process below it.
std::vector<Proc> tree_of(const fs::path& exe, const fs::path& home) {
  std::vector<Proc> procs = all_procs();
  int root = 0;
  const std::string want = "HOME=" + home.string();
  for (const auto& p : procs) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fs::path("/proc") / std::to_string(p.pid) / "exe", ec);
    if (ec || target != exe) continue;
    std::string env = test_support::read_file(fs::path("/proc") / std::to_string(p.pid) / "environ");
    std::istringstream entries(env);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      if (entry == want) root = p.pid;
    }
  }
  std::vector<Proc> tree;
  if (root == 0) return tree;
  std::vector<int> wanted{root};
  for (size_t i = 0; i < wanted.size(); ++i) {
    for (const auto& p : procs) {
      if (p.pid == wanted[i]) tree.push_back(p);
      if (p.ppid == wanted[i]) wanted.push_back(p.pid);
    }
  }
  return tree;
}

// Proportional set size in MiB (0 when the process is gone).
double pss_mib(int pid) {
  std::istringstream in(test_support::read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
  }
  return 0;
}

double boot_time_secs() {
  std::istringstream in(test_support::read_file("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  fail("no btime in /proc/stat");
}

double now_epoch_secs() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("no loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

// What was measured for one screen.
struct Figures {
  double cpu_all = 0;      // % of one core, every process of the application together
  double cpu_web = 0;      // % of one core, the web process
  double pss_all = 0;      // MiB
  double pss_web = 0;      // MiB
  double first_paint = -1; // seconds from the process's start; -1 when the page does not say
  std::string each;        // every process: its name, CPU and PSS
};

enum class Screen { Ready, Offline, Small };

const char* name_of(Screen s) {
  return s == Screen::Ready ? "ready" : s == Screen::Offline ? "offline" : "small page";
}

bool is_web_process(const Proc& p) { return p.comm.rfind("WebKitWebProces", 0) == 0; }

Figures measure(Screen screen, const fs::path& launcher, const fs::path& small_app, double seconds,
                test_support::LoopbackServer& server) {
  test_support::TempDir home;
  const fs::path exe = screen == Screen::Small ? small_app : launcher;
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path().string()}};
  if (screen == Screen::Ready) env.emplace_back("NORVA_LAUNCH_BASE", server.origin());
  if (screen == Screen::Offline)
    env.emplace_back("NORVA_LAUNCH_BASE", "http://127.0.0.1:" + std::to_string(closed_port()));

  auto opened = test_support::WebDriverSession::open(exe.string(), {"--automation"}, env);
  if (!opened) fail(opened.error());
  auto& wd = **opened;

  const std::string shown = screen == Screen::Ready
                                ? "return !!document.querySelector('.chip.status') && !!document.querySelector('.card')"
                            : screen == Screen::Offline
                                ? "return !!document.querySelector('.banner') && !!document.querySelector('.chip.status')"
                                : "return !!document.getElementById('greeting')";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto v = wd.execute(shown);
    if (v && *v == Value(true)) break;
    if (std::chrono::steady_clock::now() > deadline)
      fail(std::string("the ") + name_of(screen) + " screen did not show: " +
           (v ? json::to_string(*v) : v.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Figures f;
  std::vector<Proc> tree = tree_of(fs::canonical(exe), home.path());
  if (tree.empty()) fail(std::string("no process found for ") + exe.string());
  auto paint = wd.execute(
      "const p = performance.getEntriesByType('paint');"
      "const e = p.find((x) => x.name === 'first-paint') || p.find((x) => x.name === 'first-contentful-paint');"
      "return e ? (performance.timeOrigin + e.startTime) / 1000 : null;");
  if (paint) {
    if (auto at = paint->as_f64()) f.first_paint = *at - (boot_time_secs() + tree.front().start_secs);
  }

  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::map<int, double> cpu0;
  for (const auto& p : tree_of(fs::canonical(exe), home.path())) cpu0[p.pid] = p.cpu_secs;
  const double t0 = now_epoch_secs();
  std::map<int, std::vector<double>> pss;
  for (int i = 0; i < static_cast<int>(seconds); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& p : tree_of(fs::canonical(exe), home.path())) pss[p.pid].push_back(pss_mib(p.pid));
  }
  const double elapsed = now_epoch_secs() - t0;
  for (const auto& p : tree_of(fs::canonical(exe), home.path())) {
    const double used = p.cpu_secs - (cpu0.contains(p.pid) ? cpu0[p.pid] : 0.0);
    const double pct = 100.0 * used / elapsed;
    auto& samples = pss[p.pid];
    const double mib = samples.empty() ? 0 : samples.back();
    char line[96];
    std::snprintf(line, sizeof line, "    %-16s cpu %6.2f %%  pss %6.1f MiB\n", p.comm.c_str(), pct, mib);
    f.each += line;
    f.cpu_all += pct;
    f.pss_all += mib;
    if (is_web_process(p)) {
      f.cpu_web += pct;
      f.pss_web += mib;
    }
  }
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ratio_text(double a, double b) {
  if (b <= 0.05) return a <= 0.05 ? "1.0x" : "n/a (floor 0)";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  bench::run_on_a_display(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const fs::path launcher = fs::canonical(argc > 3 ? fs::path(argv[3]) : fs::path(NORVA_LAUNCHER_EXE));
  const fs::path small_app = fs::canonical(WEBVIEW_AUTOMATION_APP);
  if (rounds < 1 || seconds < 1) fail("usage: idle_bench [rounds] [seconds] [launcher executable]");

  test_support::LoopbackServer server;
  server.set_manifest(kManifest);
  server.set_news(kNews);

  std::printf("idle cost under Xvfb, %d rounds of %.0f s per screen; launcher %s\n", rounds, seconds,
              launcher.c_str());
  std::printf("CPU in %% of one core (all processes / web process), PSS in MiB (all / web process)\n\n");
  const Screen order[] = {Screen::Ready, Screen::Offline, Screen::Small};
  std::map<Screen, std::vector<Figures>> seen;
  std::vector<double> pss_ratio_ready, pss_ratio_offline;
  for (int r = 0; r < rounds; ++r) {
    std::map<Screen, Figures> round;
    for (int k = 0; k < 3; ++k) {
      const Screen s = order[(r + k) % 3];
      round[s] = measure(s, launcher, small_app, seconds, server);
      const Figures& f = round[s];
      std::printf("round %d %-10s  cpu %6.2f %% / %6.2f %%   pss %6.1f / %6.1f MiB   first paint %s\n", r + 1,
                  name_of(s), f.cpu_all, f.cpu_web, f.pss_all, f.pss_web,
                  f.first_paint < 0 ? "n/a" : (std::to_string(static_cast<int>(f.first_paint * 1000)) + " ms").c_str());
      std::fputs(f.each.c_str(), stdout);
      std::fflush(stdout);
      seen[s].push_back(f);
    }
    const Figures& small = round[Screen::Small];
    pss_ratio_ready.push_back(round[Screen::Ready].pss_web / small.pss_web);
    pss_ratio_offline.push_back(round[Screen::Offline].pss_web / small.pss_web);
  }

  auto med = [&](Screen s, double Figures::*m) {
    std::vector<double> v;
    for (const auto& f : seen[s]) v.push_back(f.*m);
    return median(v);
  };
  std::printf("\nmedians          cpu all   cpu web   pss all   pss web   first paint\n");
  for (Screen s : order) {
    std::printf("%-14s %7.2f %% %7.2f %% %7.1f   %7.1f   %8.0f ms\n", name_of(s), med(s, &Figures::cpu_all),
                med(s, &Figures::cpu_web), med(s, &Figures::pss_all), med(s, &Figures::pss_web),
                1000 * med(s, &Figures::first_paint));
  }
  std::printf("\nagainst the small page (median of per-round ratios; the small page is the floor):\n");
  std::printf("  ready:   web process PSS %.2fx, CPU of all processes %s (%.2f %% against %.2f %%)\n",
              median(pss_ratio_ready), ratio_text(med(Screen::Ready, &Figures::cpu_all), med(Screen::Small, &Figures::cpu_all)).c_str(),
              med(Screen::Ready, &Figures::cpu_all), med(Screen::Small, &Figures::cpu_all));
  std::printf("  offline: web process PSS %.2fx, CPU of all processes %s (%.2f %% against %.2f %%)\n",
              median(pss_ratio_offline), ratio_text(med(Screen::Offline, &Figures::cpu_all), med(Screen::Small, &Figures::cpu_all)).c_str(),
              med(Screen::Offline, &Figures::cpu_all), med(Screen::Small, &Figures::cpu_all));
  return 0;
}
