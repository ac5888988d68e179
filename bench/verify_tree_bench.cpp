// Measures integrity::verify_tree on a generated tree, cold (no hash cache) and warm (a valid
// cache), beside sha256sum and `find -printf '%s %T@'` over the same files.
//
//   verify_tree_bench [folder] [files] [MiB]     (defaults: a temporary folder, 3000, 400)
//
// The tree is made once and kept in the folder for later runs. Every measurement reads files
// that are already in the page cache (one untimed pass warms it), so the figures compare CPU
// and system-call costs, not the disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "guard/digest.h"
#include "guard/verify.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;
using bench::seconds_of;

namespace {

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
  return best;
}

// Sizes follow a game's shape: many small files and some large ones.
integrity::IntegrityManifest make_tree(const fs::path& root, int files, uint64_t total_bytes) {
  std::mt19937_64 rng(7316);
  std::vector<uint64_t> sizes(static_cast<size_t>(files));
  uint64_t small_total = 0;
  for (int i = 0; i < files; ++i) {
    sizes[static_cast<size_t>(i)] = 512 + rng() % 16384;
    small_total += sizes[static_cast<size_t>(i)];
  }
  // Spread the rest over every 50th file.
  uint64_t rest = total_bytes > small_total ? total_bytes - small_total : 0;
  int large = std::max(1, files / 50);
  for (int i = 0; i < large; ++i) sizes[static_cast<size_t>(i * 50 % files)] += rest / static_cast<uint64_t>(large);

  integrity::IntegrityManifest m;
  m.schema = 1;
  m.version = "1.0.0";
  m.platform = "macos";
  m.archive = {std::string(64, '0'), 0};
  std::string buf;
  for (int i = 0; i < files; ++i) {
    std::string rel = "dir" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/file" +
                      std::to_string(i) + ".dat";
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    buf.resize(sizes[static_cast<size_t>(i)]);
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      uint64_t r = rng();
      std::memcpy(&buf[k], &r, 8);
    }
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    m.files.push_back({rel, norva_guard::sha256_hex(buf), buf.size()});
  }
  m.main = m.files[1].path;  // a small file, as a game's launcher binary is small next to its data
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norva-bench-tree";
  int files = argc > 2 ? std::atoi(argv[2]) : 3000;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 400;

  std::printf("generating %d files, %llu MiB in %s\n", files, static_cast<unsigned long long>(mib),
              root.c_str());
  fs::remove_all(root);
  integrity::IntegrityManifest m = make_tree(root, files, mib << 20);
  const std::string digest(64, 'f');
  std::string quoted = "'" + root.string() + "'";

  // Warm the page cache and check the tree once.
  auto first = integrity::verify_tree(root, m, digest, std::nullopt, nullptr);
  if (!first.problems.empty()) {
    std::fprintf(stderr, "generated tree does not verify\n");
    return 1;
  }

  double cold = best_of(3, [&] { integrity::verify_tree(root, m, digest, std::nullopt, nullptr); });
  double sha = best_of(3, [&] {
    run_shell("cd " + quoted + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
  });
  double warm = best_of(5, [&] { integrity::verify_tree(root, m, digest, first.cache, nullptr); });
  double find = best_of(5, [&] { run_shell("find " + quoted + " -printf '%s %T@\\n' > /dev/null"); });

  std::printf("cold verify_tree   %8.3f s   sha256sum %8.3f s   sha256sum/cold = %.2f (goal >= 2)\n",
              cold, sha, sha / cold);
  std::printf("warm verify_tree   %8.3f s   find      %8.3f s   warm/find      = %.2f (goal <= 2)\n",
              warm, find, warm / find);
  fs::remove_all(root);
  return 0;
}
