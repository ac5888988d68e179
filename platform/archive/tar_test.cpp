#include "platform/archive/tar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/archive/gzip.h"
#include "platform/fd/regular.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace archive_io {
namespace {

using test_support::TarBuilder;
using test_support::TarFormat;
using test_support::TarHeader;

struct Read {
  TarEntry entry;
  std::string data;
};

// Every entry with its data, or the first error text.
std::expected<std::vector<Read>, std::string> read_all(ByteSource& source) {
  TarReader tar(source);
  std::vector<Read> out;
  for (;;) {
    auto more = tar.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    Read r{tar.entry(), {}};
    char buf[3000];
    for (;;) {
      auto n = tar.data().read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      r.data.append(buf, *n);
    }
    out.push_back(std::move(r));
  }
}

std::expected<std::vector<Read>, std::string> read_all(std::string_view bytes) {
  MemorySource source(bytes);
  return read_all(source);
}

TEST(TarNumber, ReadsOctalAndBase256) {
  struct Case {
    std::string field;
    std::optional<uint64_t> value;
  } cases[] = {
      {std::string("0000644\0", 8), 0644},
      {"  755 ", 0755},
      {std::string("00000001750\0", 12), 1000},
      {std::string("777\0\0\0\0\0", 8), 0777},
      {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\x01", 12), (uint64_t{2} << 32) + 1},
      {std::string(8, '\0'), std::nullopt},
      {"        ", std::nullopt},
      {"0000x44", std::nullopt},
      {"0008", std::nullopt},
      {"12 3", std::nullopt},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), std::nullopt},  // negative
      {std::string("\x80\x80\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt},       // above 2^63 - 1
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, parse_tar_number(c.field)) << testing::PrintToString(c.field);
}

TEST(TarReader, GivesEntriesInOrderWithRawFlagsNamesModesAndData) {
  TarHeader v7;
  v7.name = "old/v7.txt";
  v7.format = TarFormat::v7;
  TarHeader gnu;
  gnu.name = "gnu.txt";
  gnu.prefix = "ignored";  // GNU headers keep other fields there
  gnu.format = TarFormat::gnu;
  TarHeader prefixed;
  prefixed.name = "file.bin";
  prefixed.prefix = "deep/folder";
  prefixed.mode = 0755;
  TarHeader bad_mode;
  bad_mode.name = "bad-mode";
  bad_mode.raw_mode = "rwxr-xr";
  TarHeader link;
  link.name = "link";
  link.type = '2';
  TarHeader nul_type;
  nul_type.name = "nul-type";
  nul_type.type = '\0';
  const std::string big(70'000, 'z');
  const std::string bytes = TarBuilder()
                                .dir("bin/")
                                .file("bin/tool", "#!/bin/sh\n", 0755)
                                .file("docs/", "a file named like a folder")
                                .entry(v7, "v7 data")
                                .entry(gnu, "gnu data")
                                .entry(prefixed, big)
                                .entry(bad_mode, "m")
                                .entry(link)
                                .entry(nul_type, "")
                                .finish();
  auto all = read_all(bytes);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(9u, all->size());
  const auto& e = *all;
  EXPECT_EQ('5', e[0].entry.type_flag);
  EXPECT_EQ("bin/", e[0].entry.name);
  EXPECT_EQ("bin/tool", e[1].entry.name);
  EXPECT_EQ(std::optional<uint32_t>(0755), e[1].entry.mode);
  EXPECT_EQ("#!/bin/sh\n", e[1].data);
  EXPECT_EQ('0', e[2].entry.type_flag);
  EXPECT_EQ("docs/", e[2].entry.name);
  EXPECT_EQ("old/v7.txt", e[3].entry.name);
  EXPECT_EQ("v7 data", e[3].data);
  EXPECT_EQ("gnu.txt", e[4].entry.name);
  EXPECT_EQ("deep/folder/file.bin", e[5].entry.name);
  EXPECT_EQ(big, e[5].data);
  EXPECT_EQ(70'000u, e[5].entry.size);
  EXPECT_EQ(std::nullopt, e[6].entry.mode);
  EXPECT_EQ('2', e[7].entry.type_flag);
  EXPECT_EQ('\0', e[8].entry.type_flag);
}

TEST(TarReader, FoldsLongNamesAndPaxRecordsButGivesGlobalHeadersAndLongLinks) {
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
  TarHeader long_link;
  long_link.name = "././@LongLink";
  long_link.type = 'K';
  TarHeader sized;
  sized.name = "sized";
  const std::string bytes =
      TarBuilder()
          .pax(test_support::pax_record("comment", "global"), 'g')
          .long_name(long_name)
          .file("short-name", "long")
          .pax(test_support::pax_record("path", "pax/é name") + test_support::pax_record("mtime", "1.5"))
          .file("ignored", "pax")
          .pax(test_support::pax_record("size", "3"))
          .entry(sized, "abc", true)  // header size 0, pax says 3
          .entry(long_link, std::string("target\0", 7))
          .file("after", "x")
          .finish();
  auto all = read_all(bytes);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::pair<char, std::string>> got;
  for (const auto& r : *all) got.emplace_back(r.entry.type_flag, r.entry.name + "=" + r.data);
  const std::vector<std::pair<char, std::string>> want = {
      {'g', "PaxHeaders/x=" + test_support::pax_record("comment", "global")},
      {'0', long_name + "=long"},
      {'0', "pax/é name=pax"},
      {'0', "sized=abc"},
      {'K', std::string("././@LongLink=target\0", 21)},
      {'0', "after=x"},
  };
  EXPECT_EQ(want, got);
}

TEST(TarReader, SkipsUnreadDataAndEndsOnZerosOrOnABlockBoundary) {
  const std::string tar = TarBuilder().file("a", std::string(1000, 'a')).file("b", "bb").finish(false);
  for (const std::string& bytes : {tar, tar + std::string(512, '\0'), tar + std::string(1024, '\0') + "junk after the end"}) {
    MemorySource source(bytes);
    TarReader reader(source);
    ASSERT_TRUE(reader.next().value());
    ASSERT_TRUE(reader.next().value());  // a's data never read
    EXPECT_EQ("b", reader.entry().name);
    char buf[10];
    EXPECT_EQ(2u, reader.data().read(buf).value());
    EXPECT_FALSE(reader.next().value());
    EXPECT_FALSE(reader.next().value());
  }
}

TEST(TarReader, AcceptsTheSignedChecksumOfOldWriters) {
  TarHeader h;
  h.name = "caf\xc3\xa9";  // bytes above 0x7f make the two sums differ
  std::string block = test_support::tar_header(h);
  long sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(block[i]);
  snprintf(&block[148], 8, "%06lo", sum);
  auto all = read_all(block + std::string(1024, '\0'));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ("caf\xc3\xa9", all->at(0).entry.name);
}

TEST(TarReader, MalformedArchivesGiveTheirTexts) {
  TarHeader bad_sum;
  bad_sum.name = "x";
  bad_sum.bad_checksum = true;
  TarHeader bad_size;
  bad_size.name = "y";
  std::string bad_size_block = test_support::tar_header(bad_size);
  const std::string ok = TarBuilder().file("first", "1").finish(false);
  std::string corrupt_size = ok + test_support::tar_header(bad_size);
  corrupt_size[1024 + 124] = '9';  // the checksum no longer matches either
  TarHeader huge_long;
  huge_long.name = "././@LongLink";
  huge_long.type = 'L';
  huge_long.size = 2 << 20;

  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {ok + test_support::tar_header(bad_sum), "tar header at byte 1024 has a bad checksum"},
      {corrupt_size, "tar header at byte 1024 has a bad checksum"},
      {ok + std::string(100, 'x'), "unexpected end of archive"},
      {ok.substr(0, 600), "unexpected end of archive"},
      {TarBuilder().long_name("n").finish(false), "archive ends after an extended header"},
      {TarBuilder().pax(test_support::pax_record("path", "p")).finish(), "archive ends after an extended header"},
      {TarBuilder().pax("12 path=x\n").file("f", "").finish(), "invalid pax extended header at byte 0"},
      {TarBuilder().pax("5 a\n").file("f", "").finish(), "invalid pax extended header at byte 0"},
      {TarBuilder().pax(test_support::pax_record("size", "-1")).file("f", "").finish(),
       "invalid pax extended header at byte 0"},
      {TarBuilder().entry(huge_long, {}, true).finish(), "extended header at byte 0 is too large"},
  };
  for (const Case& c : cases) {
    auto all = read_all(c.bytes);
    ASSERT_FALSE(all) << c.text;
    EXPECT_EQ(c.text, all.error());
  }
  // A size field that is not a number, with a checksum that matches.
  std::string block = bad_size_block;
  std::memcpy(&block[124], "12345678x01", 11);
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  snprintf(&block[148], 8, "%06o", sum);
  EXPECT_EQ("tar header at byte 0 has an invalid size field", read_all(block).error());
}

TEST(TarReader, ShortEntryDataIsAReadErrorAndStays) {
  TarHeader h;
  h.name = "cut";
  h.size = 5000;
  const std::string bytes = test_support::tar_header(h) + std::string(1000, 'c');
  MemorySource source(bytes);
  TarReader tar(source);
  ASSERT_TRUE(tar.next().value());
  char buf[8192];
  EXPECT_EQ(1000u, tar.data().read(buf).value());
  EXPECT_EQ("unexpected end of archive", tar.data().read(buf).error());
  EXPECT_EQ("unexpected end of archive", tar.next().error());
}

TEST(TarReader, ChecksTheGzipStreamBeyondTheEndMarker) {
  std::string gz = test_support::gzip(TarBuilder().file("a", "data").finish() + std::string(8192, '\0'));
  gz[gz.size() - 8] ^= 1;  // the CRC-32 in the trailer
  MemorySource mem(gz);
  GzipDecoder decoder(mem);
  auto all = read_all(decoder);
  ASSERT_FALSE(all);
  EXPECT_EQ("gzip checksum mismatch", all.error());
}

// Archives written by the system's tar in its three formats, read back through gzip.
TEST(TarReader, ReadsWhatTheSystemTarWrites) {
  test_support::TempDir dir;
  const std::string deep = std::string(60, 'd') + "/" + std::string(70, 'e') + "/" + std::string(90, 'f');
  test_support::write_file(dir / "src" / deep / "file.txt", "deep");
  test_support::write_file(dir / "src" / "bin" / "tool", "#!/bin/sh\n");
  test_support::write_file(dir / "src" / "big.bin", std::string(200'000, 'B'));
  ASSERT_EQ(0, std::system(("chmod 0755 '" + (dir / "src/bin/tool").string() + "'").c_str()));
  const std::string long_name = std::string(120, 'l') + ".txt";  // too long for ustar
  for (std::string format : {"gnu", "pax", "ustar"}) {
    if (format != "ustar") test_support::write_file(dir / "src" / long_name, "long");
    else std::filesystem::remove(dir / "src" / long_name);
    const std::string cmd = "cd '" + (dir / "src").string() + "' && tar --format=" + format +
                            " --sort=name -czf ../" + format + ".tar.gz .";
    ASSERT_EQ(0, std::system(cmd.c_str())) << format;
    auto file = fd::open_regular(dir / (format + ".tar.gz"));
    ASSERT_TRUE(file);
    FileSource source(file->fd());
    GzipDecoder gz(source);
    auto all = read_all(gz);
    ASSERT_TRUE(all) << format << ": " << all.error();
    std::map<std::string, std::pair<char, std::string>> got;
    for (const auto& r : *all) got[r.entry.name] = {r.entry.type_flag, r.data};
    EXPECT_EQ(std::make_pair('0', std::string("deep")), got["./" + deep + "/file.txt"]) << format;
    EXPECT_EQ(std::make_pair('0', std::string(200'000, 'B')), got["./big.bin"]) << format;
    EXPECT_EQ('5', got["./bin/"].first) << format;
    if (format != "ustar") {
      EXPECT_EQ(std::make_pair('0', std::string("long")), got["./" + long_name]) << format;
    }
    for (const auto& r : *all) {
      if (r.entry.name == "./bin/tool") {
        EXPECT_EQ(std::optional<uint32_t>(0755), r.entry.mode);
      }
    }
  }
}

}  // namespace
}  // namespace archive_io
