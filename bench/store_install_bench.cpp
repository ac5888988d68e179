// Measures GameStore::install (package check, extraction into a staging folder, verification of
// the staged tree, swap) of a generated release beside the plain tools doing the same work:
// `sha256sum pkg && tar -xzf pkg && sha256sum` over the extracted tree.
//
//   store_install_bench [folder] [files] [MiB]     (defaults: a temporary folder, 3000, 1024)
//
// Page cache warm for both; each run starts from an empty game folder (removed untimed).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "guard/digest.h"
#include "launcher/store/game_store.h"
#include "tests/support/manifests.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;
using bench::seconds_of;

namespace {

// Many small files and some large ones, half of the bytes compressible.
test_support::TreeFiles make_files(int files, uint64_t total) {
  std::mt19937_64 rng(7316);
  test_support::TreeFiles out;
  uint64_t per_large = total / static_cast<uint64_t>(std::max(1, files / 50));
  for (int i = 0; i < files; ++i) {
    size_t size = i % 50 == 0 ? per_large : 512 + rng() % 8192;
    std::string bytes(size, '\0');
    for (size_t k = 0; k + 8 <= size; k += 8) {
      uint64_t r = (k / 4096) % 2 ? rng() : 0x2020202020202020ull + (k % 7);
      std::memcpy(&bytes[k], &r, 8);
    }
    out["data/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".bin"] = std::move(bytes);
  }
  out["bin/game"] = "#!/bin/sh\necho game\n";
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 && argv[1][0] ? fs::path(argv[1]) : fs::temp_directory_path() / "norva-store-bench";
  int files = argc > 2 ? std::atoi(argv[2]) : 3000;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("generating %d files, %llu MiB in %s\n", files, static_cast<unsigned long long>(mib), dir.c_str());
  test_support::TreeFiles tree = make_files(files, mib << 20);
  test_support::write_tree(dir / "src", tree, "bin/game");
  const fs::path package = dir / "pkg.tar.gz";
  run_shell("tar -czf '" + package.string() + "' -C '" + (dir / "src").string() + "' bin data");
  fs::remove_all(dir / "src");
  auto m = test_support::manifest_for(tree, "bin/game");
  tree.clear();
  std::string pkg = read_all(package);
  m.archive = {norva_guard::sha256_hex(pkg), pkg.size()};
  pkg.clear();
  pkg.shrink_to_fit();
  const std::string manifest_bytes = test_support::signed_json(m);
  GameStore store(dir / "store", test_support::public_key_of(test_support::test_seed()));

  // The store keeps the package by moving it; give it a copy each run.
  const fs::path copy = dir / "copy.tar.gz";
  double ours = 1e300, tools = 1e300;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(dir / "store");
    fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
    ::sync();
    ours = std::min(ours, seconds_of([&] {
      auto r = store.install(manifest_bytes, copy, nullptr);
      if (!r) {
        std::fprintf(stderr, "install failed: %s\n", r.error().text().c_str());
        std::exit(1);
      }
    }));
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    ::sync();
    tools = std::min(tools, seconds_of([&] {
      run_shell("sha256sum '" + package.string() + "' > /dev/null && tar -xzf '" + package.string() + "' -C '" +
                (dir / "out").string() + "' && cd '" + (dir / "out").string() +
                "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    }));
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("GameStore::install %8.3f s   plain tools %8.3f s   ours/tools = %.2f (goal <= 1)\n", ours, tools,
              ours / tools);
  std::printf("peak memory of this process: %ld MiB (the benchmark's own generation included)\n", ru.ru_maxrss / 1024);
  fs::remove_all(dir);
  return 0;
}
