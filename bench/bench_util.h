// Small helpers shared by the benchmarks.
#pragma once

#include <algorithm>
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

// A game's shape under `root`: `files` files, most small (256 B to 64 KiB) and one in a hundred
// large, about `total_bytes` in all; their content stretches of noise (textures, audio: hardly
// compressible; `noise_percent` of the stretches) and of text (tables, scripts). With
// `executable_every` n > 0, every n-th file is made executable. The same arguments give the same
// tree on every run.
inline void make_tree(const std::filesystem::path& root, int files, uint64_t total_bytes, int noise_percent,
                      int executable_every = 0) {
  std::mt19937_64 rng(7316);
  std::vector<uint64_t> sizes(static_cast<size_t>(files));
  uint64_t small_total = 0;
  for (auto& s : sizes) small_total += s = 256 + rng() % 65536;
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
