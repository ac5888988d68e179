// Small helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command; a failure ends the benchmark.
inline void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// For a benchmark of a window: without a display, runs this program again under xvfb-run with
// the same arguments (and never returns); with one, returns at once.
inline void run_on_a_display(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') return;
  std::vector<std::string> args{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  ::execvp("xvfb-run", c.data());
  std::fprintf(stderr, "no display and no xvfb-run (package xvfb)\n");
  std::exit(1);
}

// Whether a command can be found on PATH.
inline bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a shell command ("" when it cannot run).
inline std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The seconds that one process of `command` prints; a process that prints nothing ends the
// benchmark.
inline double seconds_of_process(const std::string& command) {
  const std::string out = output_of(command);
  if (out.empty()) {
    std::fprintf(stderr, "no answer from: %s\n", command.c_str());
    std::exit(1);
  }
  return std::strtod(out.c_str(), nullptr);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One command of a comparison: `prepare` runs untimed before each timed `run`.
struct Contender {
  std::string name;
  std::function<void()> run;
  std::function<void()> prepare = [] {};
};

// Runs every contender once per round, starting with a different one in each round (rotating
// order), and gives each contender's time per round.
inline std::vector<std::vector<double>> rounds(int count, const std::vector<Contender>& cs) {
  std::vector<std::vector<double>> times(cs.size());
  for (int r = 0; r < count; ++r) {
    for (size_t k = 0; k < cs.size(); ++k) {
      const size_t i = (static_cast<size_t>(r) + k) % cs.size();
      cs[i].prepare();
      times[i].push_back(seconds_of(cs[i].run));
    }
  }
  return times;
}

// Prints "ours" beside "peer": the median time of each and the median of the per-round ratios
// ours/peer.
inline double report(const std::string& what, const std::string& ours_name, const std::vector<double>& ours,
                     const std::string& peer_name, const std::vector<double>& peer, const std::string& goal = "") {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  const double ratio = median(ratios);
  std::printf("%-34s %-16s %8.3f s   %-34s %8.3f s   ratio %5.2f %s\n", what.c_str(), ours_name.c_str(),
              median(ours), peer_name.c_str(), median(peer), ratio, goal.c_str());
  std::fflush(stdout);
  return ratio;
}

// SHA-256 rate of `openssl speed -evp sha256` on 64 KiB blocks in MB/s (1e6 bytes), on one
// core or with -multi on `cores` cores; 0 when it cannot run.
inline double openssl_sha256_rate(int cores) {
  if (!have_command("openssl")) return 0;
  const std::string multi = cores > 1 ? " -multi " + std::to_string(cores) : "";
  const std::string out =
      output_of("openssl speed -evp sha256 -bytes 65536 -seconds 2" + multi + " 2>/dev/null | tail -n 1");
  // The last line ends with the rate in thousands of bytes per second, e.g. "... 2012345.67k".
  const size_t end = out.find_last_of("0123456789.");
  if (end == std::string::npos) return 0;
  size_t start = end;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(out[start - 1])) || out[start - 1] == '.')) --start;
  return std::strtod(out.substr(start, end - start + 1).c_str(), nullptr) / 1000.0;
}

// Drops the files under `root` from the page cache, so the next read comes from the disk.
inline void evict(const std::filesystem::path& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A game's shape under `root`: `files` files, most small (256 B to `small_top` bytes more, 64 KiB
// by default) and one in a hundred
// large, about `total_bytes` in all; their content stretches of noise (textures, audio: hardly
// compressible; `noise_percent` of the stretches) and of text (tables, scripts). With
// `executable_every` n > 0, every n-th file is made executable. The same arguments give the same
// tree on every run.
inline void make_tree(const std::filesystem::path& root, int files, uint64_t total_bytes, int noise_percent,
                      int executable_every = 0, uint64_t small_top = 65536) {
  std::mt19937_64 rng(7316);
  std::vector<uint64_t> sizes(static_cast<size_t>(files));
  uint64_t small_total = 0;
  for (auto& s : sizes) small_total += s = 256 + rng() % small_top;
  const uint64_t rest = total_bytes > small_total ? total_bytes - small_total : 0;
  const int large = std::max(1, files / 100);
  for (int i = 0; i < large; ++i) sizes[static_cast<size_t>(i * 100 % files)] += rest / static_cast<uint64_t>(large);

  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    for (uint64_t n = 2 + rng() % 9; n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  std::string buf;
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path p = root / ("pack" + std::to_string(i % 30)) / ("dir" + std::to_string(i % 11)) /
                                    ("asset" + std::to_string(i) + (i % 3 ? ".dat" : ".txt"));
    std::filesystem::create_directories(p.parent_path());
    buf.clear();
    const uint64_t size = sizes[static_cast<size_t>(i)];
    while (buf.size() < size) {
      if (rng() % 100 < static_cast<uint64_t>(noise_percent)) {  // a stretch of noise
        for (int k = 0; k < 512; ++k) {
          uint64_t r = rng();
          buf.append(reinterpret_cast<const char*>(&r), 8);
        }
      } else {  // a stretch of text
        for (int k = 0; k < 600; ++k) {
          buf += words[rng() % words.size()];
          buf.push_back(rng() % 12 ? ' ' : '\n');
        }
      }
    }
    buf.resize(size);
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (executable_every > 0 && i % executable_every == 0)
      std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
}

}  // namespace bench

namespace bench {

// "xargs -P<cores> openssl dgst -sha256" over every file under the current folder, one batch per
// core (each openssl process costs tens of milliseconds to start, so fewer is faster).
inline std::string parallel_dgst(unsigned cores, uint64_t files) {
  const uint64_t batch = std::max<uint64_t>(1, (files + cores - 1) / cores);
  return "find . -type f -print0 | xargs -0 -P" + std::to_string(cores) + " -n " + std::to_string(batch) +
         " openssl dgst -sha256 > /dev/null";
}

}  // namespace bench
