#include "platform/archive/read_ahead.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/archive/gzip.h"
#include "tests/support/archive_builder.h"
#include "tests/support/unprivileged.h"

namespace archive_io {
namespace {

// What a reader saw: the bytes, then the end ("") or the error text.
struct Seen {
  std::string bytes;
  std::string error;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.bytes.size() << " bytes, then " << (s.error.empty() ? "the end" : s.error);
}

Seen read_all(ByteSource& source, std::span<char> buf) {
  Seen seen;
  for (;;) {
    auto n = source.read(buf);
    if (!n) {
      seen.error = n.error();
      // Errors stay: the next read gives the same text.
      auto again = source.read(buf);
      if (again || again.error() != seen.error) seen.error += " (not repeated)";
      return seen;
    }
    if (*n == 0) return seen;
    seen.bytes.append(buf.data(), *n);
  }
}

std::string noisy_text(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "entry " + std::to_string(rng() % 100000) + (rng() % 4 ? " data\n" : "\x02\xfe\n");
  s.resize(size);
  return s;
}

// A gzip member whose deflate data holds `data` in non-final blocks, then a block of the reserved
// type: a fault after many good bytes.
std::string gzip_with_bad_block(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
  std::string body(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(body.data());
  z.avail_out = static_cast<uInt>(body.size());
  EXPECT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
  body.resize(body.size() - z.avail_out);
  deflateEnd(&z);
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + body + "\x07" + std::string(64, '\x55');
}

constexpr size_t kDataSize = 300'000;
constexpr size_t kAny = SIZE_MAX;

struct Stream {
  std::string name;
  std::string bytes;
  size_t bytes_before = kAny;  // bytes given before the end or error, when known
  std::string error;           // the error text or its start; "" for a clean end, "*" for any error
};

std::vector<Stream> streams() {
  const std::string data = noisy_text(kDataSize, 7);
  const std::string good = test_support::gzip(data);
  const size_t n = good.size();
  auto flipped = [&](size_t at, char bits) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ bits);
    return s;
  };
  const std::string cut = "unexpected end of gzip stream";
  return {
      {"intact", good, kDataSize, ""},
      {"empty member", test_support::gzip(""), 0, ""},
      {"no bytes at all", "", 0, cut},
      {"cut in the header", good.substr(0, 6), 0, cut},
      {"cut at a third", good.substr(0, n / 3), kAny, cut},
      {"cut at two thirds", good.substr(0, 2 * n / 3), kAny, cut},
      {"cut before the trailer", good.substr(0, n - 8), kDataSize, cut},
      {"cut in the trailer", good.substr(0, n - 3), kDataSize, cut},
      {"corrupt block", gzip_with_bad_block(data), kDataSize, "invalid deflate data: "},
      // Flipped bits in the deflate data: mostly a bad code or distance within a block (the exact
      // fault depends on the compressor's output).
      {"flipped bit early on", flipped(3137, '\x80'), kAny, "*"},
      {"flipped bits in the middle", flipped(n / 2, '\x5a'), kAny, "*"},
      {"checksum mismatch", flipped(n - 8, '\x5a'), kDataSize, "gzip checksum mismatch"},
      {"length mismatch", flipped(n - 1, '\x5a'), kDataSize, "gzip length mismatch"},
      {"garbage after the member", good + "garbage that is never read", kDataSize, ""},
  };
}

class ReadAheadTest : public testing::TestWithParam<InflateEngine> {};

// The reference is the plain decoder read in 64 KiB slices; the plain decoder in other read sizes
// and the read-ahead over it with any chunk and read sizes must show the same bytes and error.
TEST_P(ReadAheadTest, ShowsWhatThePlainDecoderShows) {
  const size_t read_sizes[] = {1, 1000, 65537, size_t{3} << 20};
  const size_t chunk_sizes[] = {511, 65536, size_t{1} << 20};
  std::vector<char> buf(read_sizes[3]);
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.name);
    MemorySource ref_input(s.bytes);
    GzipDecoder ref_gzip(ref_input, GetParam());
    const Seen expected = read_all(ref_gzip, std::span<char>(buf).first(65536));
    EXPECT_EQ(s.error.empty(), expected.error.empty()) << expected.error;
    if (s.error != "*") {
      EXPECT_EQ(0u, expected.error.rfind(s.error, 0)) << expected.error;
    }
    if (s.bytes_before != kAny) {
      EXPECT_EQ(s.bytes_before, expected.bytes.size());
    }

    for (size_t read_size : read_sizes) {
      MemorySource input(s.bytes);
      GzipDecoder gzip(input, GetParam());
      EXPECT_EQ(expected, read_all(gzip, std::span<char>(buf).first(read_size))) << "plain, reads of " << read_size;
      for (size_t chunk : chunk_sizes) {
        MemorySource ahead_input(s.bytes);
        GzipDecoder ahead_gzip(ahead_input, GetParam());
        ReadAheadSource ahead(ahead_gzip, chunk, 3);
        EXPECT_EQ(expected, read_all(ahead, std::span<char>(buf).first(read_size))) << "chunks of " << chunk << ", reads of " << read_size;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadAheadTest, testing::Values(InflateEngine::zlib, InflateEngine::isal),
                         [](const auto& info) { return info.param == InflateEngine::zlib ? "zlib" : "isal"; });

// A source that never ends and counts what it gave; a waiter can block until it has given at
// least a number of bytes.
class EndlessSource final : public ByteSource {
 public:
  std::expected<size_t, std::string> read(std::span<char> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((given_ + i) % 251);
    std::lock_guard lock(mutex_);
    given_ += out.size();
    cv_.notify_all();
    return out.size();
  }
  void wait_for(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return given_ >= bytes; });
  }
  uint64_t given() {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t given_ = 0;
};

TEST(ReadAheadSource, HoldsAtMostItsRingAndStopsWhenDestroyedWhileTheRingIsFull) {
  constexpr size_t kChunk = 4096, kChunks = 3;
  EndlessSource endless;
  {
    ReadAheadSource ahead(endless, kChunk, kChunks);
    char buf[10];
    ASSERT_EQ(10u, *ahead.read(buf));
    EXPECT_EQ(9, buf[9]);
    // The thread fills every chunk, then waits for one to come back; the destructor must end it.
    endless.wait_for(kChunk * kChunks);
  }
  EXPECT_EQ(kChunk * kChunks, endless.given());
}

TEST(ReadAheadSource, HandsBackChunksAsTheyAreRead) {
  constexpr size_t kChunk = 1000, kChunks = 2;
  EndlessSource endless;
  ReadAheadSource ahead(endless, kChunk, kChunks);
  std::vector<char> buf(kChunk * 5 + 17);
  size_t total = 0;
  while (total < buf.size()) {
    auto n = ahead.read(std::span<char>(buf).subspan(total));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(static_cast<char>(i % 251), buf[i]) << i;
  // Five whole chunks handed back and the sixth held: with a ring of two the thread fills one
  // more, the seventh, and then waits.
  endless.wait_for(kChunk * 7);
  EXPECT_EQ(kChunk * 7, endless.given());
}

// Without a thread, reads go straight to the inner source: a read of 10 bytes takes exactly 10
// (a thread would have filled a whole chunk first). Run in a child process whose user may start
// no more threads.
TEST(ReadAheadSource, ReadsOnTheCallingThreadWhenNoThreadCanStart) {
  const std::string data = noisy_text(100'000, 3);
  const std::string gz = test_support::gzip(data);
  const std::string outcome = test_support::run_in_child([&]() -> std::string {
    if (!test_support::forbid_new_threads()) return "no limit";
    EndlessSource endless;
    ReadAheadSource direct(endless, 4096, 2);
    char buf[10];
    if (direct.read(buf).value_or(0) != 10 || endless.given() != 10) return "the first read took more than it gave";
    MemorySource input(gz);
    GzipDecoder gzip(input);
    ReadAheadSource ahead(gzip, 4096, 2);
    std::vector<char> big(70'000);
    const Seen seen = read_all(ahead, big);
    return seen == Seen{data, ""} ? "read" : "the inflated text differs";
  });
  EXPECT_EQ("read", outcome);
}

}  // namespace
}  // namespace archive_io
