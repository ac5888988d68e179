// Measures archive::extract of a game-sized tar.gz beside the system's `tar -xzf` of the same
// file, and the gzip decoder alone (zlib and igzip engines) beside `gzip -dc`.
//
//   extract_bench [folder] [files] [MiB]     (defaults: /tmp/norva-extract-bench, 3000, 1024)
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

namespace fs = std::filesystem;

#include "bench/bench_util.h"

using bench::run_shell;
using bench::seconds_of;

namespace {

// Best of `runs`, each after `prepare` (untimed) and a sync so that writeback of the previous
// run does not land in the next one.
double best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    prepare();
    ::sync();
    best = std::min(best, seconds_of(f));
  }
  return best;
}

uint64_t decode_with(const fs::path& package, archive_io::InflateEngine engine) {
  auto file = archive_io::File::open_read(package.c_str());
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
  const fs::path package = folder / "package.tar.gz";
  const fs::path out_tar = folder / "out-tar";
  const fs::path out_ours = folder / "out-ours";
  const std::string q = "'";

  if (!fs::exists(package)) {
    std::printf("making %d files, %llu MiB, and packing them with tar -czf (once)...\n", files,
                static_cast<unsigned long long>(mib));
    fs::remove_all(folder / "src");
    // Noise in 45% of the stretches: about as compressible as a game; one file in 50 executable.
    bench::make_tree(folder / "src" / "game", files, mib << 20, 45, 50);
    run_shell("tar -C " + q + (folder / "src").string() + q + " -czf " + q + package.string() + q + " game");
    fs::remove_all(folder / "src");
  }
  run_shell("cat " + q + package.string() + q + " > /dev/null");
  const double packed = static_cast<double>(fs::file_size(package)) / (1 << 20);

  const int runs = 3;
  auto clear = [&] {
    fs::remove_all(out_tar);
    fs::remove_all(out_ours);
  };
  const double gzip_dc = best_of(runs, [] {}, [&] { run_shell("gzip -dc " + q + package.string() + q + " > /dev/null"); });
  uint64_t unpacked = 0;
  const double zlib = best_of(runs, [] {}, [&] { unpacked = decode_with(package, archive_io::InflateEngine::zlib); });
  const double isal = best_of(runs, [] {}, [&] { decode_with(package, archive_io::InflateEngine::isal); });
  const double tar = best_of(runs, clear, [&] {
    fs::create_directories(out_tar);
    run_shell("tar -xzf " + q + package.string() + q + " -C " + q + out_tar.string() + q);
  });
  size_t count = 0;
  const double ours = best_of(runs, clear, [&] {
    auto r = archive::extract(package, false, out_ours, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "extract failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    count = r->size();
  });
  clear();

  const double mb = static_cast<double>(unpacked) / (1 << 20);
  std::printf("package: %.0f MiB gzip, %.0f MiB in %zu files\n", packed, mb, count);
  std::printf("decode only   gzip -dc        %6.3f s  %6.0f MiB/s\n", gzip_dc, mb / gzip_dc);
  std::printf("              ours, zlib      %6.3f s  %6.0f MiB/s\n", zlib, mb / zlib);
  std::printf("              ours, igzip     %6.3f s  %6.0f MiB/s\n", isal, mb / isal);
  std::printf("extract       tar -xzf        %6.3f s  %6.0f MiB/s\n", tar, mb / tar);
  std::printf("              archive::extract %5.3f s  %6.0f MiB/s\n", ours, mb / ours);
  std::printf("ratio tar -xzf / archive::extract: %.2fx\n", tar / ours);
  return 0;
}
