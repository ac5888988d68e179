// Measures a start that must prove the game by content: the game state query (the folder's lock,
// the settling under it, the installed game) just after a kill left the new tree in "game" with its
// manifest still at its temporary name, beside a full check of the same tree without the hash
// cache, the goal's yardstick. Two kills: in a first install's window (no committed manifest: the
// whole tree decides), and in an update's window where every file changed without changing its
// size (the committed manifest differs from the temporary one in every file). Each round runs the
// three as processes in rotating order; each process sets its state up, then times only its own
// query or check and prints the seconds. The lines give the median times and the median of the
// per-round ratios; the floor beside them is SHA-256 of every byte at openssl's rate.
//
//   settle_bench [folder] [files] [MiB] [rounds]  (defaults: a temporary folder, 20000, 1024, 5)
//   settle_bench --first <store> | --update <store> | --check <store>  (one timed run)
//
// The store is made by verify_tree_bench --make and removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "guard/digest.h"
#include "launcher/store/game_store.h"
#include "launcher/store/installed.h"
#include "tests/support/keys.h"
#include "tests/support/manifests.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

namespace {

std::string read_all(const fs::path& p) {
  auto bytes = game_store::read_file(p);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  return *bytes;
}

void write_all(const fs::path& p, const std::string& bytes) {
  if (!game_store::write_file_atomic(p, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

// One timed run in a process of its own. The store's own manifest is kept aside as
// "release.json" the first time, so that every run starts from the same release.
int timed(const std::string& mode, const fs::path& root) {
  const fs::path release = root / "release.json";
  if (!fs::exists(release)) fs::copy_file(root / "integrity.json", release);
  const std::string bytes = read_all(release);
  fs::remove(root / "verify-cache.json");
  fs::remove(root / "integrity.tmp");
  GameStore store(root, test_support::public_key_of(test_support::test_seed()));
  double seconds = 0;
  if (mode == "--check") {
    write_all(root / "integrity.json", bytes);
    bool ok = false;
    seconds = bench::seconds_of([&] {
      auto r = store.verify(nullptr);
      ok = r && r->report.ok;
    });
    if (!ok) {
      std::fprintf(stderr, "the check failed in %s\n", root.c_str());
      return 1;
    }
  } else {
    if (mode == "--first") {
      fs::remove(root / "integrity.json");
    } else {
      // An older release of the same sizes: every digest another.
      auto older = integrity::IntegrityManifest::parse_verified(bytes, store.verifying_key());
      if (!older) return 1;
      older->version = "0.9.0";
      older->signature.reset();
      for (integrity::FileEntry& f : older->files) f.sha256 = integrity::sha256_hex(f.sha256);
      write_all(root / "integrity.json", test_support::signed_json(*older));
    }
    write_all(root / "integrity.tmp", bytes);
    std::optional<Installed> installed;
    seconds = bench::seconds_of([&] { installed = game_state(store).installed; });
    if (!installed || read_all(root / "integrity.json") != bytes) {
      std::fprintf(stderr, "the settling did not commit the release in %s\n", root.c_str());
      return 1;
    }
  }
  std::printf("%.9f\n", seconds);
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).starts_with("--")) return timed(argv[1], argv[2]);
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norva-settle-bench";
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const int round_count = argc > 4 ? std::atoi(argv[4]) : 5;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string self = "'" + fs::read_symlink("/proc/self/exe").string() + "'";
  const fs::path store = folder / "NORVA 7316";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string quoted = "'" + store.string() + "'";
  std::printf("generating %d files, %llu MiB in %s; %u cores, %d rounds\n", files,
              static_cast<unsigned long long>(mib), folder.c_str(), cores, round_count);
  bench::run_shell(std::string("'") + VERIFY_TREE_BENCH + "' --make " + quoted + " " + std::to_string(files) + " " +
                   std::to_string(mib) + " >/dev/null");
  (void)bench::seconds_of_process(self + " --check " + quoted);  // the page cache warmed, the tree checked

  const std::vector<std::string> commands = {self + " --first " + quoted, self + " --update " + quoted,
                                             self + " --check " + quoted};
  std::vector<std::vector<double>> times(commands.size());
  for (int r = 0; r < round_count; ++r) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const size_t i = (static_cast<size_t>(r) + k) % commands.size();
      times[i].push_back(bench::seconds_of_process(commands[i]));
    }
  }
  bench::report("start after a first install's kill", "state query", times[0], "full check, no cache", times[2],
                "(goal: at most 1.20)");
  bench::report("start after an update's kill", "state query", times[1], "full check, no cache", times[2],
                "(goal: at most 1.20)");
  const double bytes = static_cast<double>(mib << 20);
  const double all = bench::openssl_sha256_rate(static_cast<int>(cores));
  if (all > 0)
    std::printf("floor: openssl speed -evp sha256 on %u cores: %.0f MB/s, %.3f s for every byte\n", cores, all,
                bytes / all / 1e6);
  else
    std::printf("floor: openssl is not installed\n");
  fs::remove_all(folder);
  return 0;
}
