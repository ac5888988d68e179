#include "platform/archive/inflate.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/archive_builder.h"

namespace archive_io {
namespace {

class InflateTest : public testing::TestWithParam<InflateEngine> {};

std::string sample_text(size_t size) {
  std::mt19937 rng(5);
  static const char* words[] = {"launcher ", "norva ", "7316 ", "asset ", "texture\n", "{\"k\":1} "};
  std::string s;
  while (s.size() < size) s += words[rng() % 6];
  s.resize(size);
  return s;
}

// Inflates `stream` feeding `in_step` bytes and offering `out_step` bytes of room at a time.
std::expected<std::string, std::string> inflate_all(InflateEngine engine, std::string_view stream,
                                                    size_t in_step, size_t out_step, size_t* consumed_total = nullptr,
                                                    std::string* after_end = nullptr) {
  auto inf = Inflater::create(engine);
  std::string out;
  std::vector<char> room(out_step);
  size_t pos = 0;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    size_t avail = std::min(in_step, stream.size() - pos);
    auto step = inf->run(stream.substr(pos, avail), room);
    if (!step) return std::unexpected(step.error());
    pos += step->consumed;
    out.append(room.data(), step->produced);
    if (step->finished) {
      if (consumed_total) *consumed_total = pos - inf->bytes_after_end().size();
      if (after_end) *after_end = inf->bytes_after_end();
      return out;
    }
    if (step->consumed == 0 && step->produced == 0 && pos == stream.size()) return std::unexpected("ran out");
  }
  return std::unexpected("no progress");
}

TEST_P(InflateTest, RoundTripsWhateverTheSliceSizes) {
  const std::string data = sample_text(300'000) + std::string(100'000, '\0') + sample_text(1234);
  const std::string stream = test_support::deflate_raw(data);
  for (auto [in_step, out_step] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {8192, 100'000}, {1, 7}, {3, 65536}}) {
    auto out = inflate_all(GetParam(), stream, in_step, out_step);
    ASSERT_TRUE(out) << out.error() << " in " << in_step << " out " << out_step;
    EXPECT_EQ(data, *out);
  }
}

TEST_P(InflateTest, GivesBackWhatItReadPastTheEnd) {
  const std::string data = sample_text(50'000);
  const std::string stream = test_support::deflate_raw(data);
  for (size_t in_step : {size_t{1} << 20, size_t{8192}, size_t{5}}) {
    size_t consumed = 0;
    std::string after_end;
    auto out = inflate_all(GetParam(), stream + "TRAILER!", in_step, 1 << 16, &consumed, &after_end);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(data, *out);
    EXPECT_EQ(stream.size(), consumed) << "in " << in_step;
    EXPECT_EQ(std::string("TRAILER!").substr(0, after_end.size()), after_end);
  }
}

TEST_P(InflateTest, ZerosMadeByTheTestBuilderInflate) {
  const uint64_t count = 5 * (1 << 20) + 17;
  auto out = inflate_all(GetParam(), test_support::deflate_zeros(count), 8192, 1 << 20);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::string(count, '\0'), *out);
}

TEST_P(InflateTest, CorruptStreamIsAnErrorAndResetStartsAfresh) {
  std::string stream = test_support::deflate_raw(sample_text(10'000));
  std::string bad = stream;
  bad[0] = static_cast<char>(0x07);  // final block of the reserved type 3
  auto out = inflate_all(GetParam(), bad, 8192, 4096);
  ASSERT_FALSE(out);
  EXPECT_EQ(0u, out.error().rfind("invalid deflate data: ", 0)) << out.error();

  auto inf = Inflater::create(GetParam());
  std::vector<char> room(1 << 16);
  ASSERT_FALSE(inf->run(bad, room));
  inf->reset();
  auto step = inf->run(stream, room);
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->finished);
  EXPECT_EQ(10'000u, step->produced);
}

TEST(Crc32, MatchesTheKnownCheckValue) {
  EXPECT_EQ(0xcbf43926u, crc32(0, std::string_view("123456789")));
  EXPECT_EQ(crc32(0, std::string_view("123456789")), crc32(crc32(0, std::string_view("1234")), std::string_view("56789")));
  EXPECT_EQ(test_support::crc32_zeros(1000), crc32(0, std::string(1000, '\0')));
}

INSTANTIATE_TEST_SUITE_P(Engines, InflateTest, testing::Values(InflateEngine::zlib, InflateEngine::isal),
                         [](const auto& info) { return info.param == InflateEngine::zlib ? "zlib" : "isal"; });

}  // namespace
}  // namespace archive_io
