// Measures the tree check beside the best a user can do on the same machine:
//   cold (no hash cache): the whole check as a process, beside `xargs -P<cores> openssl dgst -sha256`
//     over the same files, with the files in the page cache and, separately, evicted from it;
//   warm (a valid cache): the whole check as a process (manifest read and signature check, cache
//     read, the tree check, the cache write), beside `find -printf '%s %T@'` over the same tree.
// The commands alternate in rotating order over several rounds; each line gives the median
// times and the median of the per-round ratios. The floor is `openssl speed -evp sha256` on one
// core and on every core.
//
//   verify_tree_bench [folder] [files] [MiB] [rounds]  (defaults: a temporary folder, 3000, 400, 5)
//   verify_tree_bench --check <store>                 (one check of a store, as the launcher does it)
//   verify_tree_bench --make <store> <files> <MiB> [sorted]  (only generates a store; "sorted":
//                                                     the manifest lists the files in path order)
//   verify_tree_bench --start-only                    (starts and ends: the cost of loading the program)
//
// The tree is generated into the folder and removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "guard/digest.h"
#include "guard/verify.h"
#include "launcher/store/game_store.h"
#include "tests/support/keys.h"
#include "tests/support/manifests.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;

namespace {

// A store (integrity.json signed with the test key, the tree in "game") of `files` files: most
// small, every 50th large, about `total_bytes` in all.
void make_store(const fs::path& store, int files, uint64_t total_bytes, bool sorted = false) {
  std::mt19937_64 rng(7316);
  const uint64_t average = std::max<uint64_t>(total_bytes / static_cast<uint64_t>(files), 1024);
  const uint64_t small_top = std::min<uint64_t>(average, 16384);
  std::vector<uint64_t> sizes(static_cast<size_t>(files));
  uint64_t small_total = 0;
  for (auto& s : sizes) small_total += s = small_top / 4 + rng() % small_top;
  const uint64_t rest = total_bytes > small_total ? total_bytes - small_total : 0;
  const int large = std::max(1, files / 50);
  for (int i = 0; i < large; ++i) sizes[static_cast<size_t>(i * 50 % files)] += rest / static_cast<uint64_t>(large);

  integrity::IntegrityManifest m;
  m.schema = 1;
  m.version = "1.0.0";
  m.platform = "macos";
  m.archive = {std::string(64, '0'), 1};
  std::string buf;
  const fs::path root = store / "game";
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
    m.files.push_back({rel, integrity::sha256_hex(buf), buf.size()});
  }
  m.main = m.files[1].path;  // a small file, as a game's launcher binary is small next to its data
  if (sorted)
    std::sort(m.files.begin(), m.files.end(),
              [](const integrity::FileEntry& a, const integrity::FileEntry& b) { return a.path < b.path; });
  const std::string bytes = test_support::signed_json(m);
  std::ofstream(store / "integrity.json", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int check(const fs::path& store) {
  GameStore gs(store, test_support::public_key_of(test_support::test_seed()));
  auto r = gs.verify(nullptr);
  if (!r || !r->report.ok) {
    std::fprintf(stderr, "check failed: %s\n", r ? game_store::describe(r->report.problems).c_str() : r.error().detail.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--check") return check(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--make") {
    make_store(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10) << 20,
               argc == 6 && std::string(argv[5]) == "sorted");
    return 0;
  }
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norva-bench-tree";
  const int files = argc > 2 ? std::atoi(argv[2]) : 3000;
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 400;
  const int round_count = argc > 4 ? std::atoi(argv[4]) : 5;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf("generating %d files, %llu MiB in %s; %u cores, %d rounds\n", files,
              static_cast<unsigned long long>(mib), folder.c_str(), cores, round_count);
  fs::remove_all(folder);
  make_store(folder, files, mib << 20);
  const std::string self = "'" + fs::canonical("/proc/self/exe").string() + "'";
  const std::string store = "'" + folder.string() + "'";
  const std::string game = "'" + (folder / "game").string() + "'";
  const fs::path cache_file = folder / "verify-cache.json";
  const std::string ours = self + " --check " + store;
  run_shell(ours);  // warms the page cache and checks that the tree verifies

  const bool have_openssl = bench::have_command("openssl");
  const std::string dgst = "cd " + game + " && " + bench::parallel_dgst(cores, static_cast<uint64_t>(files));
  auto drop_cache = [&] { fs::remove(cache_file); };

  // Cold, files in the page cache.
  std::vector<bench::Contender> cold = {{"check", [&] { run_shell(ours); }, drop_cache}};
  if (have_openssl) cold.push_back({"openssl", [&] { run_shell(dgst); }});
  auto t = bench::rounds(round_count, cold);
  if (have_openssl)
    bench::report("cold, page cache warm", "check", t[0], "xargs -P openssl dgst", t[1]);
  else
    std::printf("cold: check %.3f s; openssl is not installed, no peer\n", bench::median(t[0]));

  // Cold, files read from the disk.
  auto evict_all = [&] { bench::evict(folder / "game"); };
  std::vector<bench::Contender> disk = {{"check", [&] { run_shell(ours); }, [&] { drop_cache(); evict_all(); }}};
  if (have_openssl) disk.push_back({"openssl", [&] { run_shell(dgst); }, evict_all});
  t = bench::rounds(round_count, disk);
  if (have_openssl)
    bench::report("cold, files evicted", "check", t[0], "xargs -P openssl dgst", t[1]);
  else
    std::printf("cold from disk: check %.3f s; no peer\n", bench::median(t[0]));

  // Warm: a valid cache; the files are not read, except the main executable.
  run_shell(ours);
  const std::string find = "find " + game + " -printf '%s %T@\\n' > /dev/null";
  t = bench::rounds(round_count * 2, {{"check", [&] { run_shell(ours); }}, {"find", [&] { run_shell(find); }}});
  bench::report("warm (valid cache), whole process", "check", t[0], "find -printf", t[1], "(goal <= 2)");
  // How much of that is only starting this program (loading its libraries), no check at all.
  t = bench::rounds(round_count * 2, {{"start", [&] { run_shell(self + " --start-only"); }}, {"find", [&] { run_shell(find); }}});
  bench::report("  of which starting the program", "start only", t[0], "find -printf", t[1]);

  // The floor: SHA-256 of every byte at openssl's rate.
  const double bytes = static_cast<double>(mib << 20);
  const double one = bench::openssl_sha256_rate(1);
  const double all = bench::openssl_sha256_rate(static_cast<int>(cores));
  if (one > 0)
    std::printf("floor: openssl speed -evp sha256: %.0f MB/s one core (%.3f s), %.0f MB/s %u cores (%.3f s)\n", one,
                bytes / one / 1e6, all, cores, all > 0 ? bytes / all / 1e6 : 0.0);
  else
    std::printf("floor: openssl is not installed\n");
  fs::remove_all(folder);
  return 0;
}
