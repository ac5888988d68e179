/*
 * Tests for checking an installed tree against its manifest and for the format of the hash cache
 * file. The fixture writes a three-file tree with bin/game as the main file, plus a matching
 * manifest. Each test then damages the tree, the manifest or a cache and compares the problems,
 * the unlisted names, the counts and the cache that come back. The parallel tests run the same
 * check serially and with several worker counts, and demand identical results, progress calls
 * included. The file-format tests pin the exact cache bytes, the agreement of serializes_to with
 * byte comparison, and the error text for every rejected input.
 */
#include "guard/verify.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "guard/digest.h"
#include "tests/support/manifests.h"
#include "tests/support/temp_dir.h"

namespace {

using integrity::Problem;
using integrity::ProblemKind;
using integrity::CacheEntry;
using integrity::VerifyCache;
using test_support::TempDir;

// The file sizes drive the byte counts checked below: bin/game is 20 bytes ("#!/bin/sh\n" and
// "echo game\n", 10 each), a.pak is 11 and b.pak is 4, so an intact cold check hashes 35 bytes.
const test_support::TreeFiles kFiles = {
    {"bin/game", "#!/bin/sh\necho game\n"},
    {"data/a.pak", "pak pak pak"},
    {"data/b.pak", "bbbb"},
};

class VerifyTreeTest : public ::testing::Test {
 protected:
  // Both helpers are given bin/game as the main file, which is the one the check re-reads even
  // when the cache vouches for it.
  void SetUp() override {
    root = dir / "game";
    test_support::write_tree(root, kFiles, "bin/game");
    manifest = test_support::manifest_for(kFiles, "bin/game");
  }

  // Always passes the fixture's digest text as manifest_sha256 and no progress callback, so a
  // cache built by an earlier check() here is reused unless a test changes `digest`.
  integrity::VerifyOutcome check(const std::optional<VerifyCache>& cache = std::nullopt) {
    return integrity::verify_tree(root, manifest, digest, cache, nullptr);
  }

  // Sets access and modification time to the same instant without following a link, so a test can
  // restore a file's exact nanosecond time after rewriting it. A failed ASSERT only returns from
  // this helper.
  void set_mtime(const std::filesystem::path& p, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }

  TempDir dir;
  std::filesystem::path root;
  integrity::IntegrityManifest manifest;
  // The check only compares this text with a cache's manifest_sha256 for exact equality, so any
  // 64-character value serves.
  std::string digest = std::string(64, '1');
};

// With three listed files, progress comes once before each file and once at the end: (0,3), (1,3),
// (2,3), (3,3). hashed_bytes is 20 + 11 + 4 = 35, because a cold run reads every file.
TEST_F(VerifyTreeTest, IntactTreeHasNoProblemsAndACompleteCache) {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto out = integrity::verify_tree(root, manifest, digest, std::nullopt,
                                    [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  EXPECT_TRUE(out.problems.empty());
  EXPECT_TRUE(out.unlisted.empty());
  EXPECT_EQ(3u, out.files);
  EXPECT_EQ(3u, out.hashed);
  EXPECT_EQ(kFiles.at("bin/game").size() + 11 + 4, out.hashed_bytes);
  EXPECT_EQ(digest, out.cache.manifest_sha256);
  ASSERT_EQ(3u, out.cache.entries.size());
  EXPECT_EQ(integrity::sha256_hex("bbbb"), out.cache.entries.at("data/b.pak").sha256);
  EXPECT_EQ(4u, out.cache.entries.at("data/b.pak").size);
  // An ordinary file with a recent modification time must get a nonzero mtime_ns, since 0 marks a
  // time the cache cannot use.
  EXPECT_NE(0u, static_cast<uint64_t>(out.cache.entries.at("data/b.pak").mtime_ns));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}), calls);
}

// Listed files come first in manifest order. The walk's failure follows them as one Missing
// problem with an empty path, because the tree itself could not be listed.
TEST_F(VerifyTreeTest, MissingRootReportsEveryFileAndTheTree) {
  std::filesystem::remove_all(root);
  auto out = check();
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Missing, "bin/game"},
                                  {ProblemKind::Missing, "data/a.pak"},
                                  {ProblemKind::Missing, "data/b.pak"},
                                  {ProblemKind::Missing, ""}}),
            out.problems);
  EXPECT_TRUE(out.unlisted.empty());
  EXPECT_EQ(0u, out.hashed);
}

// Three ways to be Modified: a different size, the same size with different bytes, and a symlink
// where a file is listed. Among the unlisted names, run.sh is Extra even at mode 0644, and the
// symlink to /etc is Extra too. notes.txt is only recorded as unlisted.
TEST_F(VerifyTreeTest, ModifiedFilesInManifestOrderThenExtras) {
  test_support::write_file(root / "data/a.pak", "pak pak pak!");          // other size
  test_support::write_file(root / "data/b.pak", "BBBB");                  // same size, other bytes
  std::filesystem::remove(root / "bin/game");
  std::filesystem::create_symlink("../data/a.pak", root / "bin/game");   // a link is not a file
  test_support::write_file(root / "notes.txt", "hello");
  test_support::write_file(root / "run.sh", "#!/bin/sh");
  std::filesystem::permissions(root / "run.sh", std::filesystem::perms(0644));
  test_support::write_file(root / "plugins/x.DLL", "MZ");
  std::filesystem::create_symlink("/etc", root / "data/link");
  auto out = check();
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "bin/game"},
                                  {ProblemKind::Modified, "data/a.pak"},
                                  {ProblemKind::Modified, "data/b.pak"},
                                  {ProblemKind::Extra, "data/link"},
                                  {ProblemKind::Extra, "plugins/x.DLL"},
                                  {ProblemKind::Extra, "run.sh"}}),
            out.problems);
  EXPECT_EQ(std::vector<std::string>{"notes.txt"}, out.unlisted);
  // No listed file matched, so the cache comes back with no entries.
  EXPECT_TRUE(out.cache.entries.empty());
}

// A folder where a file is listed is Modified, and the walk still descends into it. Its contents
// are judged like any other unlisted name: the .exe is Extra and the .txt is only unlisted.
TEST_F(VerifyTreeTest, ListedFolderIsModifiedAndItsContentsJudgedAsUnlisted) {
  std::filesystem::remove(root / "data/b.pak");
  test_support::write_file(root / "data/b.pak/inner.txt", "x");
  test_support::write_file(root / "data/b.pak/tool.exe", "x");
  auto out = check();
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/b.pak"},
                                  {ProblemKind::Extra, "data/b.pak/tool.exe"}}),
            out.problems);
  EXPECT_EQ(std::vector<std::string>{"data/b.pak/inner.txt"}, out.unlisted);
}

// Leftovers named with a "._" prefix, or named .DS_Store, desktop.ini or Thumbs.db, are ignored at
// any depth and even as a symlink. Matching is case-sensitive: "thumbs.db" is reported as
// unlisted. Empty folders produce nothing.
TEST_F(VerifyTreeTest, LeftoversOfFileManagersAreIgnored) {
  for (const char* name : {"._run.sh", ".DS_Store", "desktop.ini", "Thumbs.db", "data/._x.exe"})
    test_support::write_file(root / name, "x");
  std::filesystem::create_symlink("/etc", root / "data/.DS_Store");
  test_support::write_file(root / "thumbs.db", "x");
  std::filesystem::create_directories(root / "empty/folder");
  auto out = check();
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(std::vector<std::string>{"thumbs.db"}, out.unlisted);
}

// Listed digests are compared without regard to letter case, while the cache stores the lower-case
// hex that sha256_hex returns.
TEST_F(VerifyTreeTest, UpperCaseListedDigestMatchesAndTheCacheKeepsLowerCase) {
  for (auto& f : manifest.files)
    for (char& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto out = check();
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(integrity::sha256_hex("bbbb"), out.cache.entries.at("data/b.pak").sha256);
}

// Each file is rewritten with content of the same length, and its nanosecond modification time is
// restored from the earlier lstat. That leaves size and time as the cache recorded them.
TEST_F(VerifyTreeTest, CacheSkipsUnchangedFilesButNeverTheMainExecutable) {
  auto first = check();
  ASSERT_TRUE(first.problems.empty());
  // Change contents in place and restore size and time: the cache keeps trusting data files,
  // while the main executable is always read again.
  struct stat before_a, before_main;
  ASSERT_EQ(0, ::lstat((root / "data/a.pak").c_str(), &before_a));
  ASSERT_EQ(0, ::lstat((root / "bin/game").c_str(), &before_main));
  test_support::write_file(root / "data/a.pak", "PAK PAK PAK");
  test_support::write_file(root / "bin/game", "#!/bin/sh\necho GAME\n");
  set_mtime(root / "data/a.pak", before_a.st_mtim.tv_sec, before_a.st_mtim.tv_nsec);
  set_mtime(root / "bin/game", before_main.st_mtim.tv_sec, before_main.st_mtim.tv_nsec);

  auto warm = check(first.cache);
  // Only bin/game is read. The changed a.pak passes on its cached digest, so bin/game is the only
  // problem.
  EXPECT_EQ(1u, warm.hashed);
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "bin/game"}}), warm.problems);

  // A cache for another manifest digest is ignored as a whole.
  VerifyCache other = first.cache;
  other.manifest_sha256 = std::string(64, '2');
  // A different manifest digest discards the whole cache: all 3 files are hashed, and both changed
  // files are reported.
  auto cold = check(other);
  EXPECT_EQ(3u, cold.hashed);
  EXPECT_EQ(2u, cold.problems.size());
  // Letter case counts in the manifest digest comparison.
  other.manifest_sha256 = std::string(64, 'A');
  digest = std::string(64, 'a');
  // "AAA…" and "aaa…" differ, so this cache is also discarded and all 3 files are hashed again.
  EXPECT_EQ(3u, check(other).hashed);
}

// The cached digest for b.pak no longer equals the listed one, and size and time are unchanged.
// The file is reported Modified straight from the cache, so hashed is 1, which is bin/game alone.
TEST_F(VerifyTreeTest, CachedDigestThatDoesNotMatchIsReportedWithoutReading) {
  auto first = check();
  first.cache.entries.at("data/b.pak").sha256 = std::string(64, '0');
  auto out = check(first.cache);
  EXPECT_EQ(1u, out.hashed);
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/b.pak"}}), out.problems);
}

// The manifest is not in path order and lists data/b.pak twice, at indices 2 and 5. The cache is a
// map keyed by path, so it holds 5 entries for 6 listings.
TEST_F(VerifyTreeTest, CacheMeetsAListingOutOfPathOrderWithARepeatedPath) {
  test_support::write_file(root / "m/mid.bin", "middle");
  test_support::write_file(root / "z/last.bin", "last");
  auto entry = [&](const std::string& path, const std::string& bytes) {
    return integrity::FileEntry{path, integrity::sha256_hex(bytes), bytes.size()};
  };
  manifest.files = {entry("z/last.bin", "last"), entry("bin/game", kFiles.at("bin/game")),
                    entry("data/b.pak", "bbbb"), entry("m/mid.bin", "middle"), entry("data/a.pak", "pak pak pak"),
                    entry("data/b.pak", "bbbb")};
  auto first = check();
  ASSERT_TRUE(first.problems.empty());
  ASSERT_EQ(5u, first.cache.entries.size());
  VerifyCache old = first.cache;
  // A cached path that is no longer listed does not carry over, and a changed time forces a
  // re-read. The warm cache must therefore serialize exactly as the first one did.
  old.entries["gone/file"] = CacheEntry{1, 1, std::string(64, 'a')};  // listed no more
  old.entries["m/mid.bin"].mtime_ns += 1;                               // stale: read again

  auto warm = check(old);
  EXPECT_TRUE(warm.problems.empty());
  EXPECT_EQ(2u, warm.hashed);  // the main executable and the stale entry's file
  EXPECT_EQ(first.cache.serialize(), warm.cache.serialize());

  // The later listing of a path judges it again; the earlier one's entry stays in the cache.
  manifest.files[5].sha256 = std::string(64, 'f');
  auto twice = check(first.cache);
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/b.pak"}}), twice.problems);
  EXPECT_EQ(1u, twice.hashed);
  EXPECT_EQ(first.cache.serialize(), twice.cache.serialize());
  // The other way round: only the later listing matches, and its entry is kept.
  manifest.files[5].sha256 = manifest.files[2].sha256;
  manifest.files[2].sha256 = std::string(64, 'f');
  auto later = check(first.cache);
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/b.pak"}}), later.problems);
  EXPECT_EQ(first.cache.serialize(), later.cache.serialize());
}

TEST_F(VerifyTreeTest, ListedPathThatOnlyADecodedNameMatchesIsMissingButTheTreeIsListed) {
  // On disk "x\xff" (not UTF-8); listed "x\u{FFFD}", the text the walk shows for it. The listed
  // path does not exist, the entry on disk is set aside as listed, and the walk succeeds.
  test_support::write_file(root / "x\xff", "odd");
  manifest.files.push_back({"x\xef\xbf\xbd", integrity::sha256_hex("odd"), 3});
  // The case runs serially and with 4 workers, because with workers the walk runs on its own
  // thread and must set the name aside in the same way.
  for (unsigned workers : {0u, 4u}) {
    auto out = integrity::verify_tree_on(root, manifest, digest, std::nullopt, nullptr, workers);
    EXPECT_EQ((std::vector<Problem>{{ProblemKind::Missing, "x\xef\xbf\xbd"}}), out.problems) << workers;
    EXPECT_TRUE(out.unlisted.empty());
  }
}

// A time 100 seconds before 1970 is stored as mtime_ns 0. Such an entry is never trusted, so the
// second check reads b.pak again along with bin/game.
TEST_F(VerifyTreeTest, FileBefore1970IsHashedEveryTimeWithTimeZero) {
  set_mtime(root / "data/b.pak", -100, 0);
  auto first = check();
  ASSERT_TRUE(first.problems.empty());
  EXPECT_EQ(0u, static_cast<uint64_t>(first.cache.entries.at("data/b.pak").mtime_ns));
  auto second = check(first.cache);
  EXPECT_EQ(2u, second.hashed);  // the main executable and the file without a usable time
}

TEST_F(VerifyTreeTest, UnreadableListedFileIsModified) {
  if (::geteuid() == 0) {
    // Root reads any file; a listed path that is a FIFO stands in for an unreadable file
    // (not a regular file, so it is modified before any read).
    std::filesystem::remove(root / "data/b.pak");
    ASSERT_EQ(0, ::mkfifo((root / "data/b.pak").c_str(), 0644));
  } else {
    // Without read permission, opening fails for a non-root user. The test expects Modified either
    // way, never Missing.
    std::filesystem::permissions(root / "data/b.pak", std::filesystem::perms::none);
  }
  auto out = check();
  EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "data/b.pak"}}), out.problems);
}

// Everything a check gives that anyone can see, with the progress calls and whether each came
// on the calling thread.
struct Observed {
  // The cache is held as serialized bytes so that comparison covers byte-exact output and entry
  // order, not just map equality.
  std::vector<Problem> problems;
  std::vector<std::string> unlisted;
  uint64_t files, hashed, hashed_bytes;
  std::string cache;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  // Starts true and is ANDed on each call, so one call on another thread makes it false for good.
  bool progress_on_caller = true;

  bool operator==(const Observed&) const = default;
};

// Runs the check with manifest digest "d" and copies every visible result, so a serial Observed
// and a parallel one can be compared with a single ==.
Observed observe(const std::filesystem::path& root, const integrity::IntegrityManifest& m,
                 const std::optional<VerifyCache>& cache, unsigned workers) {
  Observed o;
  const auto caller = std::this_thread::get_id();
  auto out = integrity::verify_tree_on(root, m, "d", cache, [&](uint64_t d, uint64_t t) {
    o.progress.emplace_back(d, t);
    o.progress_on_caller = o.progress_on_caller && std::this_thread::get_id() == caller;
  }, workers);
  o.problems = out.problems;
  o.unlisted = out.unlisted;
  o.files = out.files;
  o.hashed = out.hashed;
  o.hashed_bytes = out.hashed_bytes;
  o.cache = out.cache.serialize();
  return o;
}

// A tree of many files of mixed sizes (some over the 65,536-byte buffer), "f000" the main one.
test_support::TreeFiles many_files(int count) {
  // Entry i is named "d{i%5}/f{iii}" with ".bin" when i%7 is 0 and ".dat" otherwise. It is 70000+i
  // bytes when i%9 is 0 and 1+37i bytes otherwise, filled with letter 'a'+i%26. For example, i=0
  // gives d0/f000.bin with 70000 bytes, and i=7 gives d2/f007.bin with 260 bytes.
  test_support::TreeFiles files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%03d%s", i % 5, i, i % 7 == 0 ? ".bin" : ".dat");
    files[name] = std::string(static_cast<size_t>(i % 9 == 0 ? 70000 + i : 1 + i * 37), static_cast<char>('a' + i % 26));
  }
  return files;
}

// Each row builds a fresh tree and manifest and optionally a cache from a serial run. It then
// damages them, checks the serial result (one progress call per listed file plus one, all on the
// calling thread), and requires 1, 4 and 16 workers to give exactly that result.
TEST(VerifyTreeParallel, GivesExactlyWhatTheSerialCheckGives) {
  const test_support::TreeFiles files = many_files(120);
  const std::string main = files.begin()->first;
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& root, integrity::IntegrityManifest& m)> damage;
    bool with_cache;
  };
  const Row rows[] = {
      {"intact", [](auto&, auto&) {}, false},
      {"intact with a cache", [](auto&, auto&) {}, true},
      {"damaged everywhere",
       [](const std::filesystem::path& root, integrity::IntegrityManifest& m) {
         // The indices refer to manifest positions. Every kind of damage here, as well as the
         // stale cache entry at index 5, is spread out so that different workers are likely to
         // handle them.
         std::filesystem::remove(root / m.files[3].path);                                // missing
         test_support::write_file(root / m.files[10].path, "other size");               // modified
         std::string same_size(m.files[20].size, '#');
         test_support::write_file(root / m.files[20].path, same_size);                  // other bytes
         std::filesystem::remove(root / m.files[30].path);
         std::filesystem::create_symlink(m.files[31].path, root / m.files[30].path);    // a link
         std::filesystem::remove(root / m.files[40].path);
         // Creates a folder named x.exe inside a folder that stands where a file is listed, so the
         // walk meets a folder, not a file, named like an executable.
         std::filesystem::create_directories(root / m.files[40].path / "x.exe");        // a folder
         std::filesystem::remove(root / m.files[50].path);
         ASSERT_EQ(0, ::mkfifo((root / m.files[50].path).c_str(), 0644));              // no file
         // Root can read any file, so this damage is skipped under root.
         if (::geteuid() != 0)
           std::filesystem::permissions(root / m.files[60].path, std::filesystem::perms::none);
         m.files[70].sha256 = std::string(64, '0');                                     // wrong listing
         test_support::write_file(root / "d1/run.sh", "#!/bin/sh");
         test_support::write_file(root / "notes.txt", "n");
       },
       true},
      {"no tree at all", [](const std::filesystem::path& root, auto&) { std::filesystem::remove_all(root); },
       true},
      {"empty manifest", [](auto&, integrity::IntegrityManifest& m) { m.files.clear(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto root = dir / "game";
    test_support::write_tree(root, files, main);
    auto m = test_support::manifest_for(files, main);
    std::optional<VerifyCache> cache;
    if (row.with_cache) {
      // The cache comes from a serial check of the undamaged tree. Index 5's digest is then
      // overwritten so that its listing disagrees with the cache.
      cache = integrity::verify_tree_on(root, m, "d", std::nullopt, nullptr, 0).cache;
      cache->entries.at(m.files[5].path).sha256 = std::string(64, 'e');  // a stale cached digest
    }
    row.damage(root, m);
    const Observed serial = observe(root, m, cache, 0);
    EXPECT_EQ(m.files.size() + 1, serial.progress.size());
    EXPECT_TRUE(serial.progress_on_caller);
    for (unsigned workers : {1u, 4u, integrity::kMaxHashWorkers}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(serial, observe(root, m, cache, workers));
    }
  }
}

// big.pak is 8 MiB (8<<20 = 8,388,608 bytes), large enough that overwriting it in place on the
// first progress call may overlap a worker's read. Each of the 3 rounds first restores the
// original bytes.
TEST(VerifyTreeParallel, FileRewrittenWhileTheCheckRunsIsJudgedByWhatWasRead) {
  test_support::TreeFiles files = many_files(40);
  files["big.pak"] = std::string(8 << 20, 'b');
  const std::string main = files.begin()->first;
  TempDir dir;
  const auto root = dir / "game";
  test_support::write_tree(root, files, main);
  const auto m = test_support::manifest_for(files, main);
  const std::string listed = integrity::sha256_hex(files["big.pak"]);
  for (int round = 0; round < 3; ++round) {
    test_support::write_file(root / "big.pak", files["big.pak"]);
    bool rewritten = false;
    // The first progress call comes on the calling thread while workers may already be reading.
    // The `rewritten` flag makes only that first call overwrite the file.
    auto out = integrity::verify_tree_on(root, m, "d", std::nullopt, [&](uint64_t, uint64_t) {
      if (rewritten) return;
      rewritten = true;
      std::string other(8 << 20, 'c');  // same size, other bytes, written over the old ones
      int fd = ::open((root / "big.pak").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(other.size()), ::pwrite(fd, other.data(), other.size(), 0));
      ::close(fd);
    }, 4);
    // Either the old bytes were read whole (and accepted with the listed digest), or the new ones
    // in part or whole (modified); never a digest of something else in the cache.
    if (out.problems.empty()) {
      EXPECT_EQ(listed, out.cache.entries.at("big.pak").sha256);
    } else {
      EXPECT_EQ((std::vector<Problem>{{ProblemKind::Modified, "big.pak"}}), out.problems);
      EXPECT_FALSE(out.cache.entries.contains("big.pak"));
    }
    // Every listed file that gave no problem has a cache entry, and none that did has one.
    EXPECT_EQ(m.files.size() - out.problems.size(), out.cache.entries.size());
  }
}

TEST(ProblemJson, WrittenCompactly) {
  json::Writer w;
  w.begin_object();
  Problem::serialize(w, "problems", {{ProblemKind::Modified, "bin/tool"}, {ProblemKind::Extra, "a\"\x01/"}});
  Problem::serialize(w, "none", {});
  w.end_object();
  EXPECT_EQ(R"({"problems":[{"kind":"modified","path":"bin/tool"},{"kind":"extra","path":"a\"\u0001/"}],"none":[]})",
            w.str());
}

TEST(VerifyCacheFile, ExactBytes) {
  VerifyCache c;
  c.manifest_sha256 = "abc";
  EXPECT_EQ(R"({"manifest_sha256":"abc","entries":{}})", c.serialize());
  // Keys are written in byte order, so "B/\n" (0x42) comes before "b" (0x62). Integers are written
  // in full: 2^100 as 1267650600228229401496703205376 and UINT64_MAX as 18446744073709551615.
  c.entries["b"] = {7, (json::u128{1} << 100), "dd"};
  c.entries["B/\n"] = {18446744073709551615u, 0, "ee"};
  EXPECT_EQ(
      R"({"manifest_sha256":"abc","entries":{"B/\n":{"size":18446744073709551615,"mtime_ns":0,"sha256":"ee"},)"
      R"("b":{"size":7,"mtime_ns":1267650600228229401496703205376,"sha256":"dd"}}})",
      c.serialize());
  auto back = VerifyCache::deserialize(c.serialize());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(c.serialize(), back->serialize());
}

// The cache file is written without the general JSON writer: its bytes must be the writer's,
// and the comparison with a file's bytes must agree with comparing those bytes.
TEST(VerifyCacheFile, WrittenAsTheJsonWriterWritesItAndComparedExactly) {
  // The strings include an embedded NUL (a 5-byte string), control bytes, DEL, valid UTF-8, bytes
  // that are not UTF-8, and long runs of plain bytes followed by a character that must be escaped.
  const std::string awkward[] = {"", "plain/path.dat", "quote\"s", "back\\slash", std::string("nul\0x", 5),
                                 "tab\there\x01\x1f", "del\x7f", "caf\xc3\xa9/\xe2\x82\xac", "bad\xff\xfe",
                                 "</script>", std::string(300, 'z') + "\n",
                                 std::string(20, 'q') + "\"q", std::string(17, 'q') + "\x1fq"};
  std::vector<VerifyCache> caches;
  caches.push_back({});
  for (const std::string& s : awkward) {
    VerifyCache c;
    c.manifest_sha256 = s;
    // Each string is used as the manifest digest, a key and a digest value together. The entry
    // also holds the largest size and the largest 128-bit time, and a second entry has a time of
    // 2^64, one past the 64-bit range.
    c.entries[s] = {UINT64_MAX, ~json::u128{0}, s};
    c.entries["a" + s] = {0, json::u128{UINT64_MAX} + 1, "00ff"};
    c.entries["b"] = {12, 99, "ab"};
    caches.push_back(std::move(c));
  }
  for (const VerifyCache& c : caches) {
    json::Writer w;
    json::write(w, c);
    const std::string bytes = w.str();
    SCOPED_TRACE(bytes);
    EXPECT_EQ(bytes, c.serialize());
    EXPECT_TRUE(c.serializes_to(bytes));
    // A trailing space, a dropped last byte and empty input must all fail to match.
    EXPECT_FALSE(c.serializes_to(bytes + " "));
    EXPECT_FALSE(c.serializes_to(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(c.serializes_to(""));
    // Read back (the same cache) and written again with other spacing: not the same bytes. Text
    // that is not UTF-8 is written but never read.
    auto back = VerifyCache::deserialize(" " + bytes);
    // Leading whitespace is accepted when reading. The cache read back must match the original
    // bytes but not the spaced input. Only the cache holding "bad\xff\xfe" may fail to read.
    if (back) {
      EXPECT_TRUE(back->serializes_to(bytes));
      EXPECT_FALSE(back->serializes_to(" " + bytes));
    } else {
      EXPECT_EQ("bad\xff\xfe", c.manifest_sha256) << back.error().text();
    }
    // The default cache has no entries to alter.
    if (c.entries.empty()) continue;
    // One entry differs in one field: the bytes no longer match.
    for (int field = 0; field < 4; ++field) {
      VerifyCache other = c;
      CacheEntry& e = other.entries.begin()->second;
      if (field == 0) e.size ^= 1;
      if (field == 1) e.mtime_ns ^= 1;
      if (field == 2) e.sha256 += "0";
      if (field == 3) other.entries.erase(other.entries.begin());
      EXPECT_FALSE(other.serializes_to(bytes)) << field;
      EXPECT_NE(bytes, other.serialize()) << field;
    }
  }
}

// Objects accept fields in any order and skip unknown members. A struct may also be written as an
// array in field order, as in ["m",{}]. Within the entries map a repeated key is allowed, but a
// repeated struct field is an error.
TEST(VerifyCacheFile, ReadingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"note":[1,{}],"entries":{"a":[1,2,"x"],"a":{"sha256":"y","mtime_ns":3,"size":4}},"manifest_sha256":"m"} )", "ok"},
      {R"(["m",{}])", "ok"},
      {R"({"manifest_sha256":"m","entries":{"a":{"size":12.0,"mtime_ns":1,"sha256":"x"}}})",
       "invalid type: floating point `12.0`, expected u64 at line 1 column 50"},
      {R"({"manifest_sha256":"m","entries":{"a":{"size":1,"mtime_ns":1,"sha256":"x","sha256":"y"}}})",
       "duplicate field `sha256` at line 1 column 82"},
      {R"({"manifest_sha256":"m","entries":{}} x)", "trailing characters at line 1 column 38"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"entries":{}})", "missing field `manifest_sha256` at line 1 column 14"},
      {R"({"manifest_sha256":"m","entries":{"a":{"size":1,"sha256":"x"}}})",
       "missing field `mtime_ns` at line 1 column 61"},
      {R"([1,{}])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["m"])", "invalid length 1, expected struct VerifyCache with 2 elements at line 1 column 5"},
      {R"(["m",{"a":[1,2]}])", "invalid length 2, expected struct CacheEntry with 3 elements at line 1 column 15"},
      {R"({"manifest_sha256":"m","entries":{"a":{"size":-1,"mtime_ns":1,"sha256":"x"}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"manifest_sha256":"m","entries":{"a":{"size":1,"mtime_ns":1e3,"sha256":"x"}}})",
       "expected `,` or `}` at line 1 column 61"},
      // An unknown member is skipped however deep it nests.
      {"{\"manifest_sha256\":\"m\",\"entries\":{},\"n\":" + std::string(5000, '[') +
           std::string(5000, ']') + "}",
       "ok"},
  };
  for (const auto& [in, expected] : cases) {
    auto r = VerifyCache::deserialize(in);
    EXPECT_EQ(expected, r ? "ok" : r.error().text()) << in;
  }
  // Key "a" appears first in array form and then as an object, and the later value is kept, so
  // sha256 is "y".
  auto later_wins = VerifyCache::deserialize(cases[0].first);
  EXPECT_EQ("y", later_wins->entries.at("a").sha256);
}

}  // namespace
