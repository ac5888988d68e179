#include "platform/archive/gzip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/fd/regular.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace archive_io {
namespace {

class GzipTest : public testing::TestWithParam<InflateEngine> {
 protected:
  // Decodes `stream` read in `chunk`-byte slices.
  std::expected<std::string, std::string> decode(std::string_view stream, size_t chunk = 1 << 16) {
    MemorySource source(stream);
    GzipDecoder gz(source, GetParam());
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = gz.read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }
};

std::string random_text(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "line " + std::to_string(rng() % 1000) + (rng() % 3 ? " of text\n" : " \x01\xff ");
  s.resize(size);
  return s;
}

TEST_P(GzipTest, DecodesInAnyReadSize) {
  const std::string data = random_text(200'000, 1);
  const std::string gz = test_support::gzip(data);
  for (size_t chunk : {size_t{1} << 20, size_t{8192}, size_t{1}, size_t{1000}}) {
    auto out = decode(gz, chunk);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(data, *out) << chunk;
  }
}

TEST_P(GzipTest, EmptyMemberGivesNoBytes) {
  auto out = decode(test_support::gzip(""));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ("", *out);
}

TEST_P(GzipTest, ReadsOnlyTheFirstMember) {
  const std::string first = random_text(5000, 2);
  for (std::string after : {test_support::gzip("second member"), std::string("garbage after"), std::string(3, '\0')}) {
    auto out = decode(test_support::gzip(first) + after);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(first, *out);
  }
}

TEST_P(GzipTest, SkipsOptionalHeaderFieldsAndChecksTheHeaderCrc) {
  const std::string body = test_support::gzip("payload").substr(10);
  std::string header("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);  // FEXTRA FNAME FCOMMENT FHCRC
  header += std::string("\x04\x00" "ab\x01\x02", 6);
  header += std::string("name.tar\0", 9);
  header += std::string("a comment\0", 10);
  const uint32_t crc = crc32(0, header);
  std::string good = header + static_cast<char>(crc & 0xff) + static_cast<char>(crc >> 8 & 0xff) + body;
  auto out = decode(good);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ("payload", *out);

  std::string bad = header + static_cast<char>(~crc & 0xff) + static_cast<char>(crc >> 8 & 0xff) + body;
  EXPECT_EQ("gzip header checksum mismatch", decode(bad).error());
}

TEST_P(GzipTest, MalformedStreamsGiveTheirTexts) {
  const std::string good = test_support::gzip(random_text(20'000, 3));
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const size_t n = good.size();
  struct Case {
    std::string stream;
    std::string text;
  } cases[] = {
      {"", "unexpected end of gzip stream"},
      {good.substr(0, 5), "unexpected end of gzip stream"},
      {good.substr(0, 10), "unexpected end of gzip stream"},
      {good.substr(0, n / 2), "unexpected end of gzip stream"},
      {good.substr(0, n - 8), "unexpected end of gzip stream"},
      {good.substr(0, n - 1), "unexpected end of gzip stream"},
      {with(0, 'P'), "not a gzip stream"},
      {with(2, 7), "unsupported gzip compression method 7"},
      {with(3, '\x20'), "invalid gzip header flags"},
      {with(n - 8, static_cast<char>(good[n - 8] ^ 1)), "gzip checksum mismatch"},
      {with(n - 1, static_cast<char>(good[n - 1] ^ 1)), "gzip length mismatch"},
  };
  for (const Case& c : cases) {
    auto out = decode(c.stream);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(c.text, out.error());
  }
  // A corrupt block: the reason after the prefix is the engine's own.
  auto out = decode(with(10, '\x07'));
  ASSERT_FALSE(out);
  EXPECT_EQ(0u, out.error().rfind("invalid deflate data: ", 0)) << out.error();
}

TEST_P(GzipTest, ErrorsStayOnceGiven) {
  MemorySource source(std::string_view("not gzip at all"));
  GzipDecoder gz(source, GetParam());
  char buf[16];
  EXPECT_EQ("not a gzip stream", gz.read(buf).error());
  EXPECT_EQ("not a gzip stream", gz.read(buf).error());
}

TEST_P(GzipTest, ReadsWhatTheSystemGzipWrites) {
  test_support::TempDir dir;
  const std::string data = random_text(300'000, 4);
  test_support::write_file(dir / "file.txt", data);
  // The system's gzip stores the file name in the header (FNAME) and appends a second member.
  const std::string cmd = "cd '" + dir.path().string() + "' && gzip -9 -c file.txt > out.gz && echo extra | gzip -c >> out.gz";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  auto file = fd::open_regular(dir / "out.gz");
  ASSERT_TRUE(file);
  FileSource source(file->fd());
  GzipDecoder gz(source, GetParam());
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = gz.read(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(data, out);
  EXPECT_EQ(data.size(), gz.total_out());
}

INSTANTIATE_TEST_SUITE_P(Engines, GzipTest, testing::Values(InflateEngine::zlib, InflateEngine::isal),
                         [](const auto& info) { return info.param == InflateEngine::zlib ? "zlib" : "isal"; });

}  // namespace
}  // namespace archive_io
