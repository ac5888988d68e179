// The demo server streams each package from its file: any part of it asked for with a Range, and
// the whole, while the bytes it holds in memory stay the same small amount whatever the package's
// size. Held bytes are counted by this test program's own operator new, through which every C++
// allocation of the process goes (the server's threads' included).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "demo/publications.h"
#include "demo/served.h"
#include "launcher/server/api.h"
#include "launcher/server/net.h"
#include "platform/fd/file.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void count(int64_t delta) {
  const int64_t now = g_held.fetch_add(delta) + delta;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted_malloc(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) count(static_cast<int64_t>(::malloc_usable_size(p)));
  return p;
}

}  // namespace

// Every form of the plain operators is replaced, so that no block is taken by one allocator and
// given back to another.
void* operator new(std::size_t size) {
  void* p = counted_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  count(-static_cast<int64_t>(::malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
// What serving may hold at once besides the package: buffers of a few answers and the server's
// own bookkeeping. A package held in memory would exceed it many times.
constexpr int64_t kHeldLimit = 4 * kMiB;

// A package of `size` bytes, sparse on disk: zeros, with the text "@<offset>;" written at a few
// offsets, so that a part read from the wrong place shows.
struct Package {
  uint64_t size;
  std::vector<std::pair<uint64_t, std::string>> marks;

  Package(uint64_t size, std::initializer_list<uint64_t> at) : size(size) {
    for (uint64_t m : at) marks.emplace_back(m, fmt::format("@{};", m));
  }

  void write(const fs::path& file) const {
    fd::File out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.is_open());
    ASSERT_EQ(0, ::ftruncate(out.fd(), static_cast<off_t>(size)));
    for (const auto& [at, text] : marks)
      ASSERT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(out.fd(), text.data(), text.size(), static_cast<off_t>(at)));
  }

  // How many bytes of `chunk`, found at `offset`, differ from the package's bytes there: the
  // marks' bytes are compared one by one, and since they hold no zero, every other byte is zero
  // exactly when the chunk holds no more non-zero bytes than the marks put in it.
  uint64_t wrong(uint64_t offset, std::string_view chunk) const {
    uint64_t wrong = 0, marked = 0;
    for (const auto& [at, text] : marks) {
      for (uint64_t i = 0; i < text.size(); ++i) {
        if (at + i < offset || at + i >= offset + chunk.size()) continue;
        ++marked;
        wrong += chunk[at + i - offset] != text[i];
      }
    }
    const auto non_zero = static_cast<uint64_t>(chunk.size() - std::count(chunk.begin(), chunk.end(), '\0'));
    return wrong + (non_zero > marked ? non_zero - marked : 0);
  }
};

// A download as the launcher's client receives it: status, Content-Range, and how many bytes
// arrived, of which how many differ from the package's bytes at their place.
struct Received {
  int status = 0;
  std::string content_range;
  uint64_t bytes = 0;
  uint64_t wrong = 0;
};

Received download(const net::Client& client, const std::string& url, const std::string& range, const Package& package,
                  uint64_t from) {
  net::Request request{.url = url::Url::parse(url).value(), .headers = {}, .range_from = {}, .timeout = {}};
  if (!range.empty()) request.headers.push_back({"Range", range});
  request = api::sign(std::move(request));
  Received r;
  auto got = client.get(request, net::BodySink{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                                                 r.wrong += package.wrong(from + r.bytes, chunk);
                                                 r.bytes += chunk.size();
                                                 return true;
                                               }});
  EXPECT_TRUE(got.has_value()) << url << " " << range << ": " << (got ? "" : got.error());
  if (!got) return r;
  r.status = got->head.status;
  r.content_range = std::string(got->head.header("Content-Range").value_or(""));
  return r;
}

TEST(DemoServer, StreamsPackagesOfAnySizeFromDiskWithRanges) {
  auto client = net::build_client(std::nullopt, net::ClientOptions{.proxies = net::ProxyConfig{}});
  ASSERT_TRUE(client.has_value());
  for (const uint64_t size : {16 * kMiB, 256 * kMiB + 5}) {
    SCOPED_TRACE(size);
    test_support::TempDir dir;
    const fs::path folder = demo::publications_folder(dir.path()) / demo::publication_folder(1, "9.0.0");
    const Package package{size, {0, size / 2 - 3, size - 12}};
    fs::create_directories(folder);
    package.write(folder / "package.tar.gz");
    test_support::write_file(folder / "integrity.json", "{}");
    test_support::write_file(folder / "news.json", R"({"schema":1,"items":[]})");
    test_support::write_file(folder / "manifest.json", R"({"latest":{"version":"9.0.0"}})");

    test_support::LoopbackServer server;
    const int64_t before = g_held.load();
    g_peak.store(before);
    auto current = demo::current_publication(dir.path());
    ASSERT_TRUE(current.has_value());
    auto latest = demo::load_publication(dir.path(), *current, server);
    ASSERT_TRUE(latest.has_value()) << latest.error();
    EXPECT_EQ("9.0.0", latest->version);
    EXPECT_EQ("Signal Lights", latest->name);  // a publication that names no release: the demo's game

    const std::string url = server.url("launch/api/download.php?platform=macos&version=9.0.0");
    struct Case {
      std::string range;
      uint64_t from;
      int status;
      std::string content_range;
      uint64_t bytes;
    };
    const uint64_t mid = size / 2 - 10;
    const std::vector<Case> cases = {
        {"", 0, 200, "", size},
        {fmt::format("bytes={}-{}", mid, mid + 99), mid, 206, fmt::format("bytes {}-{}/{}", mid, mid + 99, size), 100},
        {fmt::format("bytes={}-", size - 20), size - 20, 206, fmt::format("bytes {}-{}/{}", size - 20, size - 1, size), 20},
        {fmt::format("bytes={}-{}", size - 5, size + 100), size - 5, 206,
         fmt::format("bytes {}-{}/{}", size - 5, size - 1, size), 5},
        {fmt::format("bytes={}-", size), 0, 416, fmt::format("bytes */{}", size), 0},
    };
    for (const Case& c : cases) {
      const Received r = download(**client, url, c.range, package, c.from);
      EXPECT_EQ(c.status, r.status) << c.range;
      EXPECT_EQ(c.content_range, r.content_range) << c.range;
      if (c.status == 416) continue;
      EXPECT_EQ(c.bytes, r.bytes) << c.range;
      EXPECT_EQ(0u, r.wrong) << c.range;
    }
    EXPECT_LT(g_peak.load() - before, kHeldLimit) << "bytes held at most while serving";
  }
}

}  // namespace
