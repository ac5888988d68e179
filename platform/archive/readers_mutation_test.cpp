// Mutation tests of the gzip, tar and zip readers: every mutant of a valid archive must read to
// its end or stop with an error text, never crash or hang. NORVA_FUZZ_ROUNDS in the environment
// runs longer (for a sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/archive/gzip.h"
#include "platform/archive/tar.h"
#include "platform/archive/zip.h"
#include "platform/fd/regular.h"
#include "tests/support/archive_builder.h"
#include "tests/support/mutator.h"
#include "tests/support/temp_dir.h"

namespace archive_io {
namespace {

using test_support::Mutator;
using test_support::TarBuilder;

// Edits aimed at binary headers: flipped bits, zeros and 0xff runs, record signatures, sizes.
Mutator archive_mutator(uint64_t seed) {
  using enum Mutator::Edit;
  return Mutator(seed, {.edits = {random_byte, flip_bit, erase, insert_token, truncate, duplicate_slice},
                        .tokens = {std::string(1, '\0'), "\xff", "\x80", "7", " ", "\xff\xff\xff\xff",
                                   "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "ustar", "x", "L", "g",
                                   "99999999999", "\x7f"},
                        .max_erase = 16,
                        .max_slice = 64});
}

int rounds() {
  const char* env = std::getenv("NORVA_FUZZ_ROUNDS");
  return env ? std::atoi(env) : 1500;
}

InflateEngine engine_of(int round) { return round % 2 ? InflateEngine::isal : InflateEngine::zlib; }

// Reads every entry and all its data; gives the number of data bytes or the error.
std::expected<uint64_t, std::string> read_tar(ByteSource& source) {
  TarReader tar(source);
  uint64_t total = 0;
  std::vector<char> buf(4096);
  for (int entries = 0; entries < 100'000; ++entries) {
    auto more = tar.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return total;
    for (;;) {
      auto n = tar.data().read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      total += *n;
    }
  }
  ADD_FAILURE() << "too many entries from a small archive";
  return total;
}

std::string seed_tar() {
  test_support::TarHeader link;
  link.name = "lnk";
  link.type = '2';
  test_support::TarHeader gnu;
  gnu.name = "gnu";
  gnu.format = test_support::TarFormat::gnu;
  gnu.base256_size = true;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return TarBuilder()
      .dir("bin/")
      .file("bin/tool", "#!/bin/sh\n", 0755)
      .long_name(std::string(130, 'n'))
      .file("x", text)
      .pax(test_support::pax_record("path", "pax/p") + test_support::pax_record("size", "4"))
      .file("p", "abcd")
      .pax(test_support::pax_record("comment", "c"), 'g')
      .entry(link)
      .entry(gnu, "gnu data")
      .finish();
}

TEST(ReaderMutation, TarGzMutants) {
  const std::string tar = seed_tar();
  const std::string gz = test_support::gzip(tar);
  Mutator mut = archive_mutator(7316);
  int errors = 0;
  for (int round = 0; round < rounds(); ++round) {
    // Mutate the compressed bytes, or the tar bytes under a sound gzip layer.
    const bool inner = round % 3 != 0;
    const std::string bytes = inner ? test_support::gzip(mut.mutate(tar)) : mut.mutate(gz);
    MemorySource source(bytes);
    GzipDecoder decoder(source, engine_of(round), 1 + mut.next() % 9000);
    auto r = read_tar(decoder);
    if (!r) {
      ++errors;
      EXPECT_FALSE(r.error().empty());
    }
  }
  EXPECT_GT(errors, 0);
}

TEST(ReaderMutation, ZipMutants) {
  test_support::TempDir dir;
  test_support::ZipItem stored = test_support::zip_file("stored", "stored data");
  stored.method = 0;
  test_support::ZipItem z64 = test_support::zip_file("z64", std::string(3000, 'z'));
  z64.zip64 = true;
  test_support::ZipItem dos = test_support::zip_file("DOS.TXT", "dos");
  dos.host = 0;
  dos.external_attributes = 0x11;
  const std::string seeds[] = {
      test_support::build_zip({test_support::zip_file("a/", ""), test_support::zip_file("a/b", std::string(5000, 'b')), stored, dos}),
      test_support::build_zip({z64, stored}, true, "comment"),
  };
  Mutator mut = archive_mutator(1234);
  std::vector<char> buf(4096);
  int errors = 0;
  for (int round = 0; round < rounds(); ++round) {
    const std::string bytes = mut.mutate(seeds[round % 2]);
    // A new file each time: rewriting one in place would wait for the disk.
    const auto path = dir / fmt::format("m{}.zip", round);
    test_support::write_file(path, bytes);
    auto file = fd::open_regular(path);
    ASSERT_TRUE(file);
    std::filesystem::remove(path);
    auto zip = ZipReader::open(file->fd(), engine_of(round / 2));
    if (!zip) {
      ++errors;
      EXPECT_FALSE(zip.error().text().empty());
      continue;
    }
    for (uint64_t i = 0; i < zip->size() && i < 100'000; ++i) {
      auto entry = zip->entry(i);
      if (!entry) {
        ++errors;
        break;
      }
      auto data = zip->data(*entry);
      for (;;) {
        auto n = data->read(buf);
        if (!n) {
          ++errors;
          break;
        }
        if (*n == 0) break;
      }
    }
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace archive_io
