// Measures archive::extract of a game-sized tar.gz beside `tar -xzf` and `igzip -dc | tar -x` of
// the same file, and the gzip decoder alone beside `igzip -dc` (the floor). The commands alternate
// in rotating order over several rounds; each line gives the median times and the median of the
// per-round ratios.
//
//   extract_bench [folder] [files] [MiB] [largest small file, KiB] [rounds]
//   (defaults: /tmp/norva-extract-bench, 3000, 1024, 64, 5)
//
// The package is made once with the system's tar and gzip (default level) from a generated tree
// and kept in the folder for later runs. Every measurement reads a package already in the page
// cache and writes into the page cache (the output folder is removed, untimed, between runs), so
// the figures compare decompression and system-call costs, not the disk.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/store/archive.h"
#include "platform/archive/gzip.h"
#include "platform/fd/regular.h"

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;
using bench::seconds_of;

namespace {

uint64_t decode_with(const fs::path& package, archive_io::InflateEngine engine) {
  auto file = fd::open_regular(package);
  if (!file) std::exit(1);
  archive_io::FileSource source(file->fd());
  archive_io::GzipDecoder gz(source, engine);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = gz.read(buf);
    if (!n) {
      std::fprintf(stderr, "decode failed: %s\n", n.error().c_str());
      std::exit(1);
    }
    if (*n == 0) return total;
    total += *n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/norva-extract-bench");
  const int files = argc > 2 ? std::atoi(argv[2]) : 3000;
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const uint64_t top_kib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  const int round_count = argc > 5 ? std::atoi(argv[5]) : 5;
  const fs::path package = folder / "package.tar.gz";
  const fs::path out = folder / "out";
  const std::string q = "'";
  const std::string pkg = q + package.string() + q;
  const std::string out_q = q + out.string() + q;

  if (!fs::exists(package)) {
    std::printf("making %d files, %llu MiB, and packing them with tar -czf (once)...\n", files,
                static_cast<unsigned long long>(mib));
    fs::remove_all(folder / "src");
    // Noise in 45% of the stretches: about as compressible as a game; one file in 50 executable.
    bench::make_tree(folder / "src" / "game", files, mib << 20, 45, 50, top_kib << 10);
    run_shell("tar -C " + q + (folder / "src").string() + q + " -czf " + pkg + " game");
    fs::remove_all(folder / "src");
  }
  run_shell("cat " + pkg + " > /dev/null");
  const double packed = static_cast<double>(fs::file_size(package)) / (1 << 20);

  // Every extraction starts from an empty folder (made untimed, after the previous output was
  // removed and written back).
  auto clear = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    ::sync();
  };
  uint64_t unpacked = 0;
  size_t count = 0;
  const bool have_igzip = bench::have_command("igzip");
  std::vector<bench::Contender> cs = {
      {"archive::extract",
       [&] {
         auto r = archive::extract(package, false, out / "game-ours", std::nullopt);
         if (!r) {
           std::fprintf(stderr, "extract failed: %s\n", r.error().text().c_str());
           std::exit(1);
         }
         count = r->size();
       },
       clear},
      {"tar -xzf", [&] { run_shell("tar -xzf " + pkg + " -C " + out_q); }, clear},
      {"ours, decode only", [&] { unpacked = decode_with(package, archive_io::InflateEngine::isal); }},
  };
  if (have_igzip) {
    cs.push_back({"igzip -dc | tar -x", [&] { run_shell("igzip -dc " + pkg + " | tar -x -C " + out_q); }, clear});
    cs.push_back({"igzip -dc", [&] { run_shell("igzip -dc " + pkg + " > /dev/null"); }});
  }
  const auto t = bench::rounds(round_count, cs);
  clear();
  fs::remove_all(out);

  const double mb = static_cast<double>(unpacked) / (1 << 20);
  std::printf("package: %.0f MiB gzip, %.0f MiB in %zu files; %d rounds in rotating order\n", packed, mb, count,
              round_count);
  bench::report("extract", "archive::extract", t[0], "tar -xzf", t[1], "(goal <= 1)");
  if (have_igzip) {
    bench::report("extract", "archive::extract", t[0], "igzip -dc | tar -x", t[3]);
    bench::report("decode only", "ours (igzip)", t[2], "igzip -dc", t[4]);
    std::printf("floor: igzip -dc of the package %.3f s (%.0f MiB/s)\n", bench::median(t[4]), mb / bench::median(t[4]));
  } else {
    std::printf("igzip is not installed (Debian package isal): no igzip peer and no floor\n");
  }
  return 0;
}
