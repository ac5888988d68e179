// Measures GameStore::install (package check, extraction into a staging folder, verification of
// the staged tree, swap, everything flushed to the disk before the old tree goes) of a generated
// release beside the best plain tools doing the same work:
// `openssl dgst -sha256 pkg && igzip -dc pkg | tar -x && xargs -P<cores> openssl dgst -sha256`
// over the extracted tree; beside the plain tools doing less work but made as durable,
// `igzip -dc pkg | tar -x -C dir && sync -f dir` (the goal: at most 1.0); and beside the floor
// `igzip -dc pkg > /dev/null`. The commands alternate in rotating order; each line gives the median
// times and the median of the per-round ratios.
//
//   store_install_bench [folder] [files] [MiB] [rounds]  (defaults: a temporary folder, 3000, 1024, 3)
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
#include <thread>
#include <vector>

#include "guard/digest.h"
#include "launcher/store/game_store.h"
#include "tests/support/manifests.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;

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

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 && argv[1][0] ? fs::path(argv[1]) : fs::temp_directory_path() / "norva-store-bench";
  int files = argc > 2 ? std::atoi(argv[2]) : 3000;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("generating %d files, %llu MiB in %s\n", files, static_cast<unsigned long long>(mib), dir.c_str());
  test_support::TreeFiles tree = make_files(files, mib << 20);
  test_support::write_tree(dir / "src", tree, "bin/game");
  const fs::path package = dir / "pkg.tar.gz";
  run_shell("tar -czf '" + package.string() + "' -C '" + (dir / "src").string() + "' bin data");
  fs::remove_all(dir / "src");
  std::printf("package %.0f MiB\n", static_cast<double>(fs::file_size(package)) / (1 << 20));
  auto m = test_support::manifest_for(tree, "bin/game");
  tree.clear();
  {
    const std::string bytes = test_support::read_file(package);
    m.archive = {integrity::sha256_hex(bytes), bytes.size()};
  }
  const std::string manifest_bytes = test_support::signed_json(m);
  GameStore store(dir / "store", test_support::public_key_of(test_support::test_seed()));

  // The store keeps the package by moving it; give it a copy each run.
  const fs::path copy = dir / "copy.tar.gz";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const bool have_igzip = bench::have_command("igzip");
  const bool have_openssl = bench::have_command("openssl");
  const std::string pkg = "'" + package.string() + "'";
  const std::string out = "'" + (dir / "out").string() + "'";
  const std::string unpack = have_igzip ? "igzip -dc " + pkg + " | tar -x -C " + out : "tar -xzf " + pkg + " -C " + out;
  const std::string peer = have_openssl ? "openssl dgst -sha256 " + pkg + " > /dev/null && " + unpack + " && cd " + out +
                                              " && " + bench::parallel_dgst(cores, static_cast<uint64_t>(files) + 1)
                                        : "sha256sum " + pkg + " > /dev/null && " + unpack + " && cd " + out +
                                              " && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  std::vector<bench::Contender> cs = {
      {"GameStore::install",
       [&] {
         auto r = store.install(manifest_bytes, copy, nullptr);
         if (!r) {
           std::fprintf(stderr, "install failed: %s\n", r.error().text().c_str());
           std::exit(1);
         }
       },
       [&] {
         fs::remove_all(dir / "store");
         fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
         ::sync();
       }},
      {"peer", [&] { run_shell(peer); },
       [&] {
         fs::remove_all(dir / "out");
         fs::create_directories(dir / "out");
         ::sync();
       }},
  };
  // Unpacked and flushed: sync -f flushes the file system that holds the folder (syncfs).
  const std::string durable = unpack + " && sync -f " + out;
  cs.push_back({"durable", [&] { run_shell(durable); },
                [&] {
                  fs::remove_all(dir / "out");
                  fs::create_directories(dir / "out");
                  ::sync();
                }});
  if (have_igzip) cs.push_back({"igzip -dc", [&] { run_shell("igzip -dc " + pkg + " > /dev/null"); }});
  const auto t = bench::rounds(rounds, cs);
  std::printf("peer: %s\n", peer.c_str());
  if (!have_igzip) std::printf("igzip is not installed (Debian package isal): the peer unpacks with tar -xzf, no floor\n");
  if (!have_openssl) std::printf("openssl is not installed: the peer hashes with sha256sum on one core\n");
  std::printf("durable: %s\n", durable.c_str());
  bench::report("store install", "GameStore::install", t[0], "peer", t[1], "(goal <= 1)");
  bench::report("store install", "GameStore::install", t[0], "durable: unpack && sync -f", t[2], "(goal <= 1)");
  if (have_igzip) bench::report("store install", "GameStore::install", t[0], "floor: igzip -dc", t[3]);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory of this process: %ld MiB (the benchmark's own generation included)\n", ru.ru_maxrss / 1024);
  fs::remove_all(dir);
  return 0;
}
