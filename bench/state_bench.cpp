// Measures the game state query at rest (game_state: the folder's lock tried and the settling
// under it, the installed game, whether it is damaged, the legacy bundles) on a game of many
// files after a clean check, beside the same query of another build of this benchmark (an
// earlier release of the launcher's libraries, the peer). Each round runs both as processes, in
// alternating order; each process times its own queries (loading the program is left out) and
// prints the seconds. The line gives the median times and the median of the per-round ratios.
// The floor beside them is what every state query must do: the manifest read and its signature
// checked, the main executable looked at (GameStore::installed), timed the same way.
//
//   state_bench <peer> [folder] [files] [rounds] [queries]  (defaults: a temporary folder, 20000, 9, 200)
//   state_bench --query <store> <queries>                    (prints the seconds of that many queries)
//   state_bench --floor <store> <queries>                    (the same for GameStore::installed)
//
// The store is made by verify_tree_bench --make (about 1 KiB a file on average) and checked once
// by verify_tree_bench --check, so that its hash cache is in place as after any clean check. It is
// removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/store/game_store.h"
#include "launcher/store/installed.h"
#include "tests/support/keys.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

namespace {

int timed(const fs::path& store_root, int queries, bool floor) {
  GameStore store(store_root, test_support::public_key_of(test_support::test_seed()));
  bool installed = true;
  const double seconds = bench::seconds_of([&] {
    for (int i = 0; i < queries; ++i) {
      if (floor) {
        installed = store.installed().has_value() && installed;
      } else {
        installed = game_state(store).installed.has_value() && installed;
      }
    }
  });
  if (!installed) {
    std::fprintf(stderr, "no game installed in %s\n", store_root.c_str());
    return 1;
  }
  std::printf("%.9f\n", seconds);
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--query" || std::string(argv[1]) == "--floor"))
    return timed(argv[2], std::atoi(argv[3]), std::string(argv[1]) == "--floor");
  if (argc < 2) {
    std::fprintf(stderr, "usage: state_bench <peer> [folder] [files] [rounds] [queries]\n");
    return 2;
  }
  const std::string peer = argv[1];
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "norva-state-bench";
  const int files = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int round_count = argc > 4 ? std::atoi(argv[4]) : 9;
  const int queries = argc > 5 ? std::atoi(argv[5]) : 200;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path store = folder / "NORVA 7316";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string quoted = "'" + store.string() + "'";
  bench::run_shell(std::string("'") + VERIFY_TREE_BENCH + "' --make " + quoted + " " + std::to_string(files) + " " +
                   std::to_string(std::max(1, files / 1024)) + " >/dev/null");
  bench::run_shell(std::string("'") + VERIFY_TREE_BENCH + "' --check " + quoted + " >/dev/null");

  const std::string n = " " + std::to_string(queries);
  const std::vector<std::string> commands = {"'" + self + "' --query " + quoted + n,
                                             "'" + peer + "' --query " + quoted + n,
                                             "'" + self + "' --floor " + quoted + n};
  std::vector<std::vector<double>> times(commands.size());
  for (int r = 0; r < round_count; ++r) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const size_t i = (static_cast<size_t>(r) + k) % commands.size();
      times[i].push_back(bench::seconds_of_process(commands[i]));
    }
  }
  std::printf("%d files, %d state queries per process, %d rounds\n", files, queries, round_count);
  bench::report("state query", "ours", times[0], "peer", times[1], "(goal: at most 1.10)");
  bench::report("state query beside the floor", "ours", times[0], "floor", times[2]);
  fs::remove_all(folder);
  return 0;
}
