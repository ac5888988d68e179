#include "platform/archive/zip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/fd/regular.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace archive_io {
namespace {

using test_support::ZipItem;

class ZipTest : public testing::TestWithParam<InflateEngine> {
 protected:
  // Opens `bytes` written to a file of the fixture's folder.
  std::expected<ZipReader, ZipError> open(std::string_view bytes) {
    const auto path = dir_ / ("a" + std::to_string(++count_) + ".zip");
    test_support::write_file(path, bytes);
    auto f = fd::open_regular(path);
    if (!f) return std::unexpected(ZipError{ZipError::Kind::io, "open"});
    files_.push_back(std::move(*f));
    return ZipReader::open(files_.back().fd(), GetParam());
  }
  std::expected<ZipReader, ZipError> open_path(const std::filesystem::path& path) {
    auto f = fd::open_regular(path);
    if (!f) return std::unexpected(ZipError{ZipError::Kind::io, "open"});
    files_.push_back(std::move(*f));
    return ZipReader::open(files_.back().fd(), GetParam());
  }

  static std::expected<std::string, std::string> data_of(ZipReader& zip, const ZipEntry& e, size_t chunk = 5000) {
    auto src = zip.data(e);
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = src->read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  // The error text of opening `bytes`, or of opening its first entry.
  std::string first_error(std::string_view bytes) {
    auto zip = open(bytes);
    if (!zip) return zip.error().text();
    auto e = zip->entry(0);
    if (!e) return e.error().text();
    return "no error";
  }

  test_support::TempDir dir_;
  int count_ = 0;
  std::vector<fd::File> files_;
};

TEST_P(ZipTest, ReadsStoredAndDeflatedEntriesWithTheirAttributes) {
  ZipItem stored = test_support::zip_file("bin/tool", "#!/bin/sh\necho hi\n", 0100755);
  stored.method = 0;
  ZipItem dos;
  dos.name = "README.TXT";
  dos.data = "read me";
  dos.host = 0;
  dos.external_attributes = 0x21;  // read-only, archive
  ZipItem folder = test_support::zip_file("data/", "", 040755);
  const std::string big(300'000, 'q');
  auto zip = open(test_support::build_zip(
      {stored, dos, folder, test_support::zip_file("data/big", big), test_support::zip_file("empty", "")}));
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(5u, zip->size());

  auto e0 = zip->entry(0);
  ASSERT_TRUE(e0) << e0.error().text();
  EXPECT_EQ("bin/tool", e0->name);
  EXPECT_EQ(ZipHost::unix, e0->host);
  EXPECT_EQ(0100755u << 16, e0->external_attributes);
  EXPECT_EQ("#!/bin/sh\necho hi\n", data_of(*zip, *e0).value());

  auto e1 = zip->entry(1);
  EXPECT_EQ(ZipHost::msdos, e1->host);
  EXPECT_EQ(0x21u, e1->external_attributes);
  EXPECT_EQ("read me", data_of(*zip, *e1).value());
  EXPECT_EQ("data/", zip->entry(2)->name);
  auto e3 = zip->entry(3);
  EXPECT_EQ(big, data_of(*zip, *e3, 1).value().size() == big.size() ? big : "short");
  EXPECT_EQ(big, data_of(*zip, *e3, 1 << 20).value());
  EXPECT_EQ("", data_of(*zip, zip->entry(4).value()).value());
  // Going back rereads the directory.
  EXPECT_EQ("README.TXT", zip->entry(1)->name);
  EXPECT_EQ("bin/tool", zip->entry(0)->name);
}

TEST_P(ZipTest, DecodesNamesByFlagUnicodeFieldUtf8OrCodePage437) {
  ZipItem utf8 = test_support::zip_file("caf\xc3\xa9/\xff", "");
  utf8.flags = 0x0800;
  ZipItem cp437 = test_support::zip_file("caf\x82\xe1", "");
  ZipItem unflagged_utf8 = test_support::zip_file("caf\xc3\xa9.txt", "");
  ZipItem unicode = test_support::zip_file("x\x82", "");
  std::string field("\x75\x70\x00\x00\x01", 5);
  const uint32_t crc = crc32(0, std::string_view("x\x82"));
  for (int i = 0; i < 4; ++i) field.push_back(static_cast<char>(crc >> (8 * i) & 0xff));
  field += "uni\xc3\xa7";
  field[2] = static_cast<char>(field.size() - 4);
  unicode.central_extra = field;
  auto zip = open(test_support::build_zip({utf8, cp437, unicode, unflagged_utf8}));
  ASSERT_TRUE(zip);
  EXPECT_EQ("caf\xc3\xa9/\xef\xbf\xbd", zip->entry(0)->name);  // invalid byte as U+FFFD
  EXPECT_EQ("caf\xc3\xa9\xc3\x9f", zip->entry(1)->name);       // é ß
  EXPECT_EQ("uni\xc3\xa7", zip->entry(2)->name);
  EXPECT_EQ("caf\xc3\xa9.txt", zip->entry(3)->name);
}

TEST_P(ZipTest, ReadsZip64RecordsAndExtraFields) {
  ZipItem a = test_support::zip_file("a.txt", "zip64 sizes");
  a.zip64 = true;
  ZipItem b = test_support::zip_file("b.txt", "plain");
  b.zip64 = true;
  b.method = 0;
  auto zip = open(test_support::build_zip({a, b}, true, "comment"));
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(2u, zip->size());
  EXPECT_EQ("zip64 sizes", data_of(*zip, zip->entry(0).value()).value());
  EXPECT_EQ("plain", data_of(*zip, zip->entry(1).value()).value());
}

TEST_P(ZipTest, AFakeEndRecordInTheCommentIsNotTakenForTheRealOne) {
  const std::string inner = test_support::build_zip({test_support::zip_file("inner", "x")});
  const std::string fake_end = inner.substr(inner.size() - 22);
  auto zip = open(test_support::build_zip({test_support::zip_file("outer", "y")}, false, fake_end));
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ("outer", zip->entry(0)->name);
}

TEST_P(ZipTest, DataThatDoesNotMatchItsRecordIsAReadError) {
  ZipItem bad_crc = test_support::zip_file("crc", "some data");
  bad_crc.crc = 1234;
  ZipItem bad_crc_stored = bad_crc;
  bad_crc_stored.method = 0;
  ZipItem longer = test_support::zip_file("longer", std::string(100'000, 'L'));
  longer.declared_size = 1000;
  ZipItem shorter = test_support::zip_file("shorter", "abc");
  shorter.declared_size = 4;
  auto zip = open(test_support::build_zip({bad_crc, bad_crc_stored, longer, shorter}));
  ASSERT_TRUE(zip);
  EXPECT_EQ("invalid checksum", data_of(*zip, zip->entry(0).value()).error());
  EXPECT_EQ("invalid checksum", data_of(*zip, zip->entry(1).value()).error());
  EXPECT_EQ("entry data is longer than declared", data_of(*zip, zip->entry(2).value()).error());
  EXPECT_EQ("entry data is shorter than declared", data_of(*zip, zip->entry(3).value()).error());

  std::string corrupt = test_support::build_zip({test_support::zip_file("c", std::string(5000, 'c') + "xyz")});
  corrupt[30 + 1] = '\x07';  // first byte of the deflate data: the reserved block type
  auto z2 = open(corrupt);
  auto e = z2->entry(0);
  EXPECT_EQ(0u, data_of(*z2, *e).error().rfind("invalid deflate data: ", 0));
}

TEST_P(ZipTest, MalformedAndUnsupportedArchivesGiveTheirTexts) {
  const std::string good = test_support::build_zip({test_support::zip_file("f", "data")});
  const size_t n = good.size();
  auto with = [&](size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  ZipItem encrypted = test_support::zip_file("secret", "x");
  encrypted.flags = 1;
  ZipItem bzip2 = test_support::zip_file("b", "x");
  bzip2.method = 12;
  const size_t cd = n - 22 - 47;  // one record of 46 bytes and a 1-byte name
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", "invalid Zip archive: could not find the end of the central directory"},
      {"PK\x05\x06", "invalid Zip archive: could not find the end of the central directory"},
      {good.substr(0, n - 1), "invalid Zip archive: could not find the end of the central directory"},
      {with(n - 22 + 16, "\xff\x00\x00\x00"), "invalid Zip archive: central directory outside the file"},
      {with(n - 22 + 8, std::string_view("\x09\x00\x09\x00", 4)), "invalid Zip archive: central directory too small for its entry count"},
      {with(n - 22 + 4, "\x01\x00"), "unsupported Zip archive: archives split over several disks are not supported"},
      {with(cd, "PK\x01\x09"), "invalid Zip archive: invalid central directory header"},
      {with(0, "PK\x03\x09"), "invalid Zip archive: invalid local file header"},
      {with(cd + 42, "\xf0\x00\x00\x00"), "invalid Zip archive: local file header outside the file"},
      {with(cd + 20, "\xff\xff\x00\x00"), "invalid Zip archive: entry data outside the file"},
      {with(cd + 30, "\x09\x00"), "invalid Zip archive: central directory ends in the middle of a record"},
      {test_support::build_zip({encrypted}), "unsupported Zip archive: encrypted entries are not supported"},
      {test_support::build_zip({bzip2}), "unsupported Zip archive: compression method 12 is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, first_error(c.bytes)) << testing::PrintToString(c.bytes.substr(0, 8));

  ZipItem stored_mismatch = test_support::zip_file("s", "abc");
  stored_mismatch.method = 0;
  stored_mismatch.declared_size = 9;
  EXPECT_EQ("invalid Zip archive: stored entry with two different sizes", first_error(test_support::build_zip({stored_mismatch})));
  EXPECT_EQ("i/o error", (ZipError{ZipError::Kind::io, "Input/output error (os error 5)"}.text()));
}

// Archives made by the system's zip tool: deflated, stored, Unix attributes, zip64 records.
TEST_P(ZipTest, ReadsWhatTheSystemZipWrites) {
  const auto src = dir_ / "src";
  test_support::write_file(src / "bin" / "tool", "#!/bin/sh\n");
  test_support::write_file(src / "data" / "big.txt", std::string(500'000, 't'));
  test_support::write_file(src / "data" / "small", "s");
  ASSERT_EQ(0, std::system(("chmod 0755 '" + (src / "bin/tool").string() + "'").c_str()));
  for (std::string flags : {"-q -r", "-q -r -0", "-q -r -fz"}) {
    const auto out = dir_ / "sys.zip";
    std::filesystem::remove(out);
    const std::string cmd = "cd '" + src.string() + "' && zip " + flags + " '" + out.string() + "' bin data";
    ASSERT_EQ(0, std::system(cmd.c_str())) << flags;
    auto zip = open_path(out);
    ASSERT_TRUE(zip) << flags << ": " << zip.error().text();
    std::map<std::string, std::pair<uint32_t, std::string>> got;
    for (uint64_t i = 0; i < zip->size(); ++i) {
      auto e = zip->entry(i);
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(ZipHost::unix, e->host);
      auto data = data_of(*zip, *e);
      ASSERT_TRUE(data) << data.error();
      got[e->name] = {e->external_attributes >> 16, *data};
    }
    EXPECT_EQ(std::make_pair(0100755u, std::string("#!/bin/sh\n")), got["bin/tool"]) << flags;
    EXPECT_EQ(std::string(500'000, 't'), got["data/big.txt"].second) << flags;
    EXPECT_EQ(040000u, got["data/"].first & 0170000) << flags;
    EXPECT_EQ(5u, got.size()) << flags;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ZipTest, testing::Values(InflateEngine::zlib, InflateEngine::isal),
                         [](const auto& info) { return info.param == InflateEngine::zlib ? "zlib" : "isal"; });

}  // namespace
}  // namespace archive_io
