/*
 * Tests how gzip-compressed tar and zip packages are extracted into a destination folder. It
 * covers which entry names are accepted and how they are normalised, the modes files receive, and
 * the refusal of links, special files and paths that leave the destination. It also covers the
 * limits on entry count and total size, and the error texts for damaged input. The ArchiveTest
 * fixture writes each package into its own temporary folder, extracts into "dest" and reads the
 * results back with tree and mode_of. A replacement fchmod lets two tests make one mode change
 * fail, and many tests plant a file in "outside" and check at the end that it stayed as written.
 */
#include "launcher/store/archive.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/archive/source.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace {

// When set, the next fchmod(2) of this program fails with this errno instead of running.
std::atomic<int> g_fail_next_fchmod{0};

}  // namespace

// This program's fchmod(2): passes calls through to the C library unless a test armed a failure.
extern "C" int fchmod(int fd, mode_t mode) {
  // exchange clears the armed errno in the same atomic step, so exactly one call fails and every
  // later call passes through.
  if (int error = g_fail_next_fchmod.exchange(0); error != 0) {
    errno = error;
    return -1;
  }
  using Real = int (*)(int, mode_t);
  // Because this program defines fchmod itself, the C library's version is looked up as the next
  // definition after this one; the static local resolves it once, on the first unarmed call.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fchmod"));
  return real(fd, mode);
}

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TarBuilder;
using test_support::TarHeader;
using test_support::write_file;
using test_support::ZipItem;
using Names = std::vector<std::string>;
using Only = std::optional<std::set<std::string>>;

// Owns one temporary folder per test; every package, destination and outside folder below is built
// under it.
class ArchiveTest : public testing::Test {
 protected:
  fs::path dest() const { return tmp_ / "dest"; }
  fs::path outside() const { return tmp_ / "outside"; }

  // Writes the gzip of the raw tar bytes as pkg.tar.gz and extracts it; false selects the tar
  // reader, and `only`, when set, limits which files are written.
  Result<Names> extract_tar(const std::string& tar, const Only& only = std::nullopt) {
    write_file(tmp_ / "pkg.tar.gz", test_support::gzip(tar));
    return archive::extract(tmp_ / "pkg.tar.gz", false, dest(), only);
  }
  // Same for zip, where true selects the zip reader; each call overwrites the previous package
  // file.
  Result<Names> extract_zip(const std::vector<ZipItem>& items, const Only& only = std::nullopt) {
    write_file(tmp_ / "pkg.zip", test_support::build_zip(items));
    return archive::extract(tmp_ / "pkg.zip", true, dest(), only);
  }
  // Both formats, each into a fresh destination: a file entry `name` with `data`.
  std::vector<Result<Names>> extract_both(const std::string& name, const std::string& data = "x") {
    std::vector<Result<Names>> out;
    out.push_back(extract_tar(TarBuilder().file(name, data).finish()));
    // The destination is cleared between the two runs so the zip run does not see the tar run's
    // files, and the caller gets an empty destination back.
    fs::remove_all(dest());
    out.push_back(extract_zip({test_support::zip_file(name, data)}));
    fs::remove_all(dest());
    return out;
  }

  // Every path under `root` with its kind, sorted; links are not followed.
  static Names tree(const fs::path& root) {
    Names out;
    // symlink_status lets a dangling link at root count as existing; a missing root gives an empty
    // list instead of an iterator error.
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const auto st = it->symlink_status();
      // Links are checked first so that a link to a folder is tagged as a link and not with "/";
      // the default iterator does not descend into linked folders.
      const char* kind = fs::is_symlink(st) ? " -> link" : fs::is_directory(st) ? "/" : "";
      out.push_back(fs::relative(it->path(), root).string() + kind);
    }
    // Sorting makes the list independent of directory order, so tests can compare it with a sorted
    // literal.
    std::sort(out.begin(), out.end());
    return out;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    // lstat reports a link itself rather than its target; a missing path yields 0, which no
    // expected mode equals.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // 0100644 becomes 0644.
    return st.st_mode & 07777;
  }

  // A folder outside the destination, with one file, that no extraction may touch.
  void make_outside() {
    write_file(outside() / "victim.txt", "untouched");
  }
  void expect_outside_untouched() {
    // Exactly one entry, still holding its original content.
    EXPECT_EQ(Names({"victim.txt"}), tree(outside()));
    EXPECT_EQ("untouched", read_file(outside() / "victim.txt"));
  }

  test_support::TempDir tmp_;
};

// Turns a result into its error text, or "no error" on success, so a failing EXPECT_EQ prints what
// actually happened.
std::string error_of(const Result<Names>& r) { return r ? "no error" : r.error().text(); }

TEST(SafeEntryPath, NormalisesOrRefuses) {
  // Each input is paired with the expected normalised name, or nullopt for refusal. Leading "./"
  // pairs are stripped repeatedly and one trailing slash is dropped. Empty, "." and ".."
  // components, absolute names, backslashes, a drive-like colon and control characters are
  // refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"bin/tool", "bin/tool"},
      {"./bin/tool", "bin/tool"},
      {"././bin/tool", "bin/tool"},
      {"bin/", "bin"},
      {"./.hidden/", ".hidden"},
      {".../x", ".../x"},
      {"docs//", std::nullopt},  // only one "/" is dropped
      {".//bin/tool", std::nullopt},
      {"./", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"a/./x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"a//b", std::nullopt},
      {"a\\b", std::nullopt},
      {"C:x", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\xc2\x85" "b", std::nullopt},  // U+0085
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(want, archive::safe_entry_path(name)) << name;
  // The length limit applies to the normalised name: 1027 characters with "./" and "/" reduce to
  // 1024 and pass, while 1025 bare characters fail.
  EXPECT_EQ(std::string(1024, 'a'), archive::safe_entry_path("./" + std::string(1024, 'a') + "/"));
  EXPECT_EQ(std::nullopt, archive::safe_entry_path(std::string(1025, 'a')));
}

TEST_F(ArchiveTest, TarWritesFilesAndFoldersWithExactModesWhateverTheUmask) {
  // A mode field that does not parse as octal still extracts, and ends at 0644 like any
  // non-executable file.
  TarHeader bad_mode;
  bad_mode.name = "bad-mode";
  bad_mode.raw_mode = "0x755";
  const std::string tar = TarBuilder()
                              .dir("bin/")
                              .file("./bin/tool", "#!/bin/sh\n", 0755)
                              .file("data/deep/readme.txt", "hello", 0600)
                              .file("group-exec", "g", 0610)
                              .file("rw-all", "w", 0666)
                              .file("empty-exec", "", 0700)
                              .file("empty", "", 0644)
                              .entry(bad_mode, "b")
                              .file("docs/", "a file, whatever its name says")
                              .dir("empty-dir/")
                              .finish();
  // Mask 077 would strip group and other bits from anything created under it; the expected modes
  // below show that files are set exactly anyway. The old mask is restored before any assertion
  // can return.
  const mode_t old = ::umask(077);
  auto got = extract_tar(tar);
  ::umask(old);
  ASSERT_TRUE(got) << got.error().text();
  // The result lists only files, in archive order, with names normalised ("./bin/tool" as
  // "bin/tool", "docs/" as "docs"); folder entries are absent.
  EXPECT_EQ(Names({"bin/tool", "data/deep/readme.txt", "group-exec", "rw-all", "empty-exec", "empty", "bad-mode", "docs"}),
            *got);
  // Folders from folder entries and from file paths both exist on disk, including empty-dir;
  // "docs" is a plain file because its entry type is file.
  EXPECT_EQ(Names({"bad-mode", "bin/", "bin/tool", "data/", "data/deep/", "data/deep/readme.txt", "docs", "empty",
                   "empty-dir/", "empty-exec", "group-exec", "rw-all"}),
            tree(dest()));
  // A file gets 0755 if any execute bit was set and 0644 otherwise. For example, 0610 has owner
  // execute and gives 0755, 0666 has none and gives 0644, and 0600 is widened to 0644.
  const std::pair<const char*, unsigned> modes[] = {
      {"bin/tool", 0755}, {"data/deep/readme.txt", 0644}, {"group-exec", 0755}, {"rw-all", 0644},
      {"empty-exec", 0755}, {"empty", 0644}, {"bad-mode", 0644}, {"docs", 0644}};
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, mode_of(dest() / name)) << name;
  EXPECT_EQ("#!/bin/sh\n", read_file(dest() / "bin/tool"));
  EXPECT_EQ("", read_file(dest() / "empty"));
  EXPECT_EQ(0700u, mode_of(dest() / "bin"));  // folders take 0777 less the umask
}

TEST_F(ArchiveTest, ZipModesFollowTheHostAndAttributes) {
  // Builds an entry whose content equals its name, with the given host byte and external
  // attributes.
  auto item = [](const char* name, uint8_t host, uint32_t attrs) {
    ZipItem it;
    it.name = name;
    it.data = name;
    it.host = host;
    it.external_attributes = attrs;
    return it;
  };
  // Host 3 carries a Unix mode in the top 16 bits of the attributes; host 0 carries DOS attribute
  // bits in the low byte.
  const std::vector<ZipItem> items = {
      item("unix-exec", 3, 0100755u << 16),  item("unix-private", 3, 0100600u << 16),
      item("dos-plain", 0, 0x20),            item("dos-readonly", 0, 0x01),
      item("dos-dir-attr", 0, 0x10),         item("dos-dir-readonly", 0, 0x11),
      item("no-attributes", 3, 0),           item("other-host", 11, 0100755u << 16),
      item("unix-socket-mode", 3, 0140755u << 16),
  };
  auto got = extract_zip(items);
  ASSERT_TRUE(got) << got.error().text();
  // Unix modes follow the same execute rule as tar, so 0600 becomes 0644, and a socket type with
  // 0755 permissions gives a regular 0755 file. DOS entries give 0644 unless bit 0x10 is set,
  // which gives 0755 even alongside the read-only bit. Zero attributes and the other host give
  // 0644.
  const std::pair<const char*, unsigned> modes[] = {
      {"unix-exec", 0755},   {"unix-private", 0644}, {"dos-plain", 0644},  {"dos-readonly", 0644},
      {"dos-dir-attr", 0755}, {"dos-dir-readonly", 0755}, {"no-attributes", 0644}, {"other-host", 0644},
      {"unix-socket-mode", 0755}};
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(mode, mode_of(dest() / name)) << name;
    EXPECT_EQ(name, read_file(dest() / name));
  }
  // All nine entries are written as files; none is treated as a folder or refused.
  EXPECT_EQ(9u, got->size());
}

TEST_F(ArchiveTest, ZipFolderEntriesAreTheNamesEndingInASlash) {
  // A name ending in "/" makes a folder whatever its mode, while a folder mode on a name without
  // the slash still yields a file with content.
  ZipItem folder = test_support::zip_file("assets/", "", 040755);
  ZipItem file_with_dir_mode = test_support::zip_file("looks-like-a-dir", "f", 040755);
  auto got = extract_zip({folder, test_support::zip_file("assets/a.png", "png"), file_with_dir_mode});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"assets/a.png", "looks-like-a-dir"}), *got);
  EXPECT_EQ(Names({"assets/", "assets/a.png", "looks-like-a-dir"}), tree(dest()));
}

TEST_F(ArchiveTest, UnsafeNamesAreRefusedInBothFormats) {
  make_outside();
  // Each name is paired with the quoting the error uses: backslashes are doubled and a tab appears
  // as \t.
  const std::pair<std::string, std::string> cases[] = {
      {"../outside/x", "\"../outside/x\""},
      {"/etc/x", "\"/etc/x\""},
      {"a//b", "\"a//b\""},
      {"a\\b", "\"a\\\\b\""},
      {"C:x", "\"C:x\""},
      {".//bin/tool", "\".//bin/tool\""},
      {"a/../../outside/victim.txt", "\"a/../../outside/victim.txt\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [name, quoted] : cases) {
    // The tar reader and the zip reader give the same text.
    for (const auto& r : extract_both(name)) EXPECT_EQ("err.archive: unsafe entry name " + quoted, error_of(r));
  }
  // The system's tar names the archive root "./": without its slash it is ".".
  EXPECT_EQ("err.archive: unsafe entry name \"./\"",
            error_of(extract_tar(TarBuilder().dir("./").file("./x", "x").finish())));
  // The destination ends empty, so each refusal came before any write.
  expect_outside_untouched();
  EXPECT_EQ(Names(), tree(dest()));
}

TEST_F(ArchiveTest, TarLinksAndSpecialFilesAreRefused) {
  make_outside();
  // Tar type flags that are neither a plain file nor a folder; each must stop extraction at that
  // entry.
  for (char type : {'1', '2', '3', '4', '6', '7', 'K', 'S', 'Z', 'D'}) {
    TarHeader h;
    h.name = "./evil";
    h.type = type;
    const std::string tar = TarBuilder().file("before", "b").entry(h).file("after", "a").finish();
    // The error uses the normalised name "evil", not "./evil".
    EXPECT_EQ("err.archive: evil: links and special files are not allowed", error_of(extract_tar(tar))) << type;
    // The entry before the bad one was written and kept; the one after it was never reached.
    EXPECT_EQ(Names({"before"}), tree(dest())) << type;
    fs::remove_all(dest());
  }
  expect_outside_untouched();
}

TEST_F(ArchiveTest, PaxGlobalHeadersAreSkippedAndFoldedRecordsApply) {
  // The global pax header 'g' is skipped, while the local pax "path" record replaces the name in
  // the next header, so "truncated-nam" is written as real/name.txt. long_name supplies a name
  // longer than the header field for the entry that follows it.
  const std::string tar = TarBuilder()
                              .pax(test_support::pax_record("comment", "x"), 'g')
                              .pax(test_support::pax_record("path", "real/name.txt"))
                              .file("truncated-nam", "data")
                              .long_name("long/" + std::string(200, 'n'))
                              .file("short", "long")
                              .finish();
  auto got = extract_tar(tar);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"real/name.txt", "long/" + std::string(200, 'n')}), *got);
}

TEST_F(ArchiveTest, ZipSymbolicLinksAreRefused) {
  make_outside();
  // Mode 0120777 marks a symbolic link whose content is its target path, here the victim file
  // outside.
  ZipItem link = test_support::zip_file("./lnk", (outside() / "victim.txt").string(), 0120777);
  auto got = extract_zip({test_support::zip_file("a", "a"), link, test_support::zip_file("b", "b")});
  // Zip entries are also written in order: "a" is kept and "b" is never written.
  EXPECT_EQ("err.archive: lnk: links are not allowed", error_of(got));
  EXPECT_EQ(Names({"a"}), tree(dest()));
  expect_outside_untouched();
}

TEST_F(ArchiveTest, OnlyWritesTheListedFilesButStillChecksEveryEntry) {
  const std::string clean = TarBuilder()
                                .dir("bin/")
                                .file("bin/tool", "new tool", 0755)
                                .dir("empty/")
                                .file("data/x", "x")
                                .file("bin/other", "o")
                                .finish();
  // Only bin/tool is written and its parent folder is made for it; the empty/ folder entry and the
  // data/ path of an unlisted file are not created.
  auto got = extract_tar(clean, std::set<std::string>{"bin/tool"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"bin/tool"}), *got);
  EXPECT_EQ(Names({"bin/", "bin/tool"}), tree(dest()));
  EXPECT_EQ(0755u, mode_of(dest() / "bin/tool"));
  fs::remove_all(dest());

  TarHeader link;
  link.name = "data/link";
  link.type = '2';
  // An unsafe name or a link after the listed file still fails the whole extraction, although
  // neither would be written; the file written before it stays on disk.
  for (const auto& [tar, text] :
       {std::pair{TarBuilder().file("bin/tool", "t").file("../x", "x").finish(), "err.archive: unsafe entry name \"../x\""},
        std::pair{TarBuilder().file("bin/tool", "t").entry(link).finish(),
                  "err.archive: data/link: links and special files are not allowed"}}) {
    EXPECT_EQ(text, error_of(extract_tar(tar, std::set<std::string>{"bin/tool"})));
    EXPECT_EQ("t", read_file(dest() / "bin/tool"));
    fs::remove_all(dest());
  }

  ZipItem zlink = test_support::zip_file("z/link", "t", 0120777);
  // The unlisted folder entry dir/ is not created, and the link fails even though bin/tool was
  // already written.
  auto z = extract_zip({test_support::zip_file("dir/", "", 040755), test_support::zip_file("bin/tool", "zt"),
                        test_support::zip_file("other", "o"), zlink},
                       std::set<std::string>{"bin/tool"});
  EXPECT_EQ("err.archive: z/link: links are not allowed", error_of(z));
  EXPECT_EQ(Names({"bin/", "bin/tool"}), tree(dest()));
}

TEST_F(ArchiveTest, WhatStandsAtTheTargetIsReplacedUnlessItIsAFolder) {
  make_outside();
  // A regular file, a symlink to the victim and a hard link to the victim occupy three of the
  // target names.
  write_file(dest() / "file", "old");
  ::chmod((dest() / "file").c_str(), 0600);
  fs::create_symlink(outside() / "victim.txt", dest() / "link");
  fs::create_hard_link(outside() / "victim.txt", dest() / "hard");
  auto got = extract_tar(TarBuilder().file("file", "new", 0755).file("link", "L").file("hard", "H").finish());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ("new", read_file(dest() / "file"));
  // The old file's 0600 is not kept; the new entry's mode applies.
  EXPECT_EQ(0755u, mode_of(dest() / "file"));
  // The symlink is replaced rather than followed, and the hard link is replaced by a new file, so
  // victim.txt keeps its content.
  EXPECT_FALSE(fs::is_symlink(dest() / "link"));
  EXPECT_EQ("L", read_file(dest() / "link"));
  EXPECT_EQ("H", read_file(dest() / "hard"));
  expect_outside_untouched();

  fs::create_directories(dest() / "folder/inside");
  // A folder at the target is refused rather than removed along with its contents.
  EXPECT_EQ("err.archive: folder: a folder is in the way",
            error_of(extract_tar(TarBuilder().file("folder", "f").finish())));
  EXPECT_EQ(Names({"file", "folder/", "folder/inside/", "hard", "link"}), tree(dest()));  // no temporary file
}

TEST_F(ArchiveTest, APathThroughAnythingButARealFolderIsRefused) {
  make_outside();
  fs::create_directories(dest());
  fs::create_directory_symlink(outside(), dest() / "linked");
  write_file(dest() / "plain", "p");
  fs::create_directories(dest() / "real");
  fs::create_directory_symlink(outside(), dest() / "real" / "deeper");
  // Each name is paired with its first component that is not a real folder: a link to a folder, a
  // plain file, or a link one level down.
  const std::pair<std::string, std::string> cases[] = {
      {"linked/victim.txt", "linked"},
      {"linked/new/file", "linked"},
      {"plain/x", "plain"},
      {"real/deeper/x", "real/deeper"},
  };
  for (const auto& [name, component] : cases) {
    // The error gives the full path of that component inside the destination.
    const std::string want = "err.archive: " + (dest() / component).string() + " is not a real folder";
    EXPECT_EQ(want, error_of(extract_tar(TarBuilder().file(name, "evil").finish()))) << name;
    EXPECT_EQ(want, error_of(extract_zip({test_support::zip_file(name, "evil")}))) << name;
    // Folder entries through the same components are refused just as files are.
    EXPECT_EQ(want, error_of(extract_tar(TarBuilder().dir(name + "/").finish()))) << name;
  }
  expect_outside_untouched();
}

TEST_F(ArchiveTest, NothingPlantedAtTheTemporaryNameIsFollowedOrOpened) {
  make_outside();
  fs::create_directories(dest() / "bin");
  // The temporary name for X is ".X.norva-tmp" in the same folder. Here a symlink, a FIFO and a
  // hard link each sit at one; opening the FIFO could block, and writing through the other two
  // would alter the victim.
  fs::create_symlink(outside() / "victim.txt", dest() / "bin/.tool.norva-tmp");
  ASSERT_EQ(0, ::mkfifo((dest() / "bin/.fifo.norva-tmp").c_str(), 0644));
  fs::create_hard_link(outside() / "victim.txt", dest() / "bin/.hard.norva-tmp");
  auto got = extract_tar(TarBuilder().file("bin/tool", "tool").file("bin/fifo", "fifo").file("bin/hard", "hard").finish());
  ASSERT_TRUE(got) << got.error().text();
  // Only the final names remain, so each planted object was removed and a new file took its place.
  EXPECT_EQ(Names({"bin/", "bin/fifo", "bin/hard", "bin/tool"}), tree(dest()));
  expect_outside_untouched();

  // A folder at the temporary name cannot be cleared: the file cannot be created.
  fs::create_directories(dest() / "bin/.tool.norva-tmp/x");
  // The text is the system message for EISDIR with its number, under the err.disk key.
  EXPECT_EQ("err.disk: Is a directory (os error 21)", error_of(extract_tar(TarBuilder().file("bin/tool", "t").finish())));
}

TEST_F(ArchiveTest, NamesThatDifferByCaseOrNormalisationNeverPassThroughAPlantedLink) {
  make_outside();
  fs::create_directories(dest());
  // Links are planted under a name that differs from an entry only in case, and under a spelling
  // that differs from another entry only in normalisation.
  fs::create_directory_symlink(outside(), dest() / "Bin");
  fs::create_directory_symlink(outside(), dest() / "cafe\xcc\x81");  // e + combining acute
  auto got = extract_tar(TarBuilder().file("bin/tool", "1").file("BIN/tool", "2").file("caf\xc3\xa9/x", "3").finish());
  ASSERT_TRUE(got) << got.error().text();
  // Each entry reached a real folder rather than either link, as the unchanged victim confirms.
  EXPECT_EQ("1", read_file(dest() / "bin/tool"));
  EXPECT_EQ("3", read_file(dest() / "caf\xc3\xa9/x"));
  expect_outside_untouched();
}

TEST_F(ArchiveTest, ALaterCopyOfANameWinsAndIsListedTwice) {
  // The third entry normalises to "a" again.
  auto got = extract_tar(TarBuilder().file("a", "first", 0755).file("b", "b").file("./a", "second", 0644).finish());
  ASSERT_TRUE(got) << got.error().text();
  // Duplicates are not merged in the result; the later content and its 0644 replace the earlier
  // 0755.
  EXPECT_EQ(Names({"a", "b", "a"}), *got);
  EXPECT_EQ("second", read_file(dest() / "a"));
  EXPECT_EQ(0644u, mode_of(dest() / "a"));
}

TEST_F(ArchiveTest, TwentyThousandEntriesPassAndOneMoreFails) {
  // Pax global headers count as entries and cost nothing to write.
  TarBuilder ok, over;
  // 19,999 global headers plus one file make exactly 20,000 entries.
  for (int i = 0; i < 19'999; ++i) ok.pax("", 'g');
  ok.file("last", "l");
  auto got = extract_tar(ok.finish());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"last"}), *got);
  fs::remove_all(dest());

  // The 20,001st entry fails when it is read, after the first 20,000 were processed.
  for (int i = 0; i < 20'001; ++i) over.file(fmt::format("f{}", i), "");
  // f19999 is the 20,000th entry and is written; f20000 is refused when read, so selecting the
  // pair shows exactly where the count stops.
  EXPECT_EQ("err.archive: too many entries", error_of(extract_tar(over.finish(), std::set<std::string>{"f19999", "f20000"})));
  EXPECT_EQ(Names({"f19999"}), tree(dest()));
  fs::remove_all(dest());

  std::vector<ZipItem> items;
  // 20,000 zip entries, exactly the limit, succeed; only z19999 is selected, so a single file is
  // written.
  for (int i = 0; i < 20'000; ++i) items.push_back(test_support::zip_file(fmt::format("z{}", i), ""));
  got = extract_zip(items, std::set<std::string>{"z19999"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"z19999"}), *got);
  fs::remove_all(dest());
  // A zip listing 20,001 fails before anything is written.
  items.push_back(test_support::zip_file("z20000", ""));
  // The zip reader counts from the central directory, so it fails before anything is written.
  EXPECT_EQ("err.archive: too many entries", error_of(extract_zip(items)));
  EXPECT_EQ(Names(), tree(dest()));
}

// Four GiB of zeros cost a few MiB of gzip and no disk: zero blocks are written as holes.
TEST_F(ArchiveTest, FourGibibytesPassAndOneByteMoreFails) {
  const uint64_t limit = archive::EXTRACT_MAX_BYTES;
  // Streams the package through a gzip file writer instead of building it in memory: one header
  // for a file of `big` zero bytes, padding to the tar block, then a small file.
  auto package = [&](uint64_t big, const std::string& small) {
    test_support::GzipFileWriter gz(tmp_ / "big.tar.gz");
    TarHeader h;
    h.name = "big";
    h.size = big;
    gz.write(test_support::tar_header(h));
    gz.zeros(big);
    gz.write(test_support::tar_padding(big));
    gz.write(TarBuilder().file("data/small", small).finish());
    gz.finish();
    return tmp_ / "big.tar.gz";
  };
  // limit - 3 zero bytes plus "abc" total exactly the limit and pass.
  auto got = archive::extract(package(limit - 3, "abc"), false, dest(), std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Names({"big", "data/small"}), *got);
  struct stat st;
  ASSERT_EQ(0, ::stat((dest() / "big").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(limit - 3), st.st_size);
  // Fewer than 64 MiB of allocated blocks for a file of nearly the limit's size shows the zeros
  // were not stored.
  EXPECT_LT(st.st_blocks * 512, 64 << 20) << "the zeros should be holes";
  fs::remove_all(dest());

  // One more byte brings the total to limit + 1; big is already written when data/small overflows.
  got = archive::extract(package(limit - 3, "abcd"), false, dest(), std::nullopt);
  EXPECT_EQ("err.archive: archive too large once extracted", error_of(got));
  EXPECT_EQ(Names({"big", "data/"}), tree(dest()));  // the temporary file of data/small is gone
  fs::remove_all(dest());

  // The same in a zip: one deflated entry one byte over the limit, declared in zip64 fields.
  ZipItem huge;
  huge.name = "huge";
  huge.zeros = limit + 1;
  huge.zip64 = true;
  write_file(tmp_ / "big.zip", test_support::build_zip({huge}, true));
  EXPECT_EQ("err.archive: archive too large once extracted",
            error_of(archive::extract(tmp_ / "big.zip", true, dest(), std::nullopt)));
  // The zip entry declares its size up front, so nothing is written, not even the destination
  // folder.
  EXPECT_EQ(Names(), tree(dest()));
}

TEST(WriteEntry, CopiesAtMostOneByteBeyondTheAllowance) {
  test_support::TempDir tmp;
  const std::string data(1 << 20, 'd');
  // Each case holds the bytes already counted, the entry size and whether it should pass. MAX-5
  // plus 5 is exactly MAX and passes. MAX-5 plus 1 MiB fails after 6 bytes, ending at MAX+1. MAX
  // plus an empty entry passes. MAX+7 with 1 byte has no allowance left, reads that byte and ends
  // at MAX+8.
  for (const auto& [already, size, ok] : {std::tuple{archive::EXTRACT_MAX_BYTES - 5, size_t{5}, true},
                                          std::tuple{archive::EXTRACT_MAX_BYTES - 5, size_t{1} << 20, false},
                                          std::tuple{archive::EXTRACT_MAX_BYTES, size_t{0}, true},
                                          std::tuple{archive::EXTRACT_MAX_BYTES + 7, size_t{1}, false}}) {
    // The first field stays zero; the second is bytes_written, which is read back below.
    archive::ExtractTotals totals{0, already};
    archive_io::MemorySource source(std::string_view(data).substr(0, size));
    auto r = archive::write_entry(tmp.path(), "sub/f", source, false, totals);
    EXPECT_EQ(ok, r.has_value()) << size;
    if (ok) {
      EXPECT_EQ(already + size, totals.bytes_written);
    } else {
      EXPECT_EQ("err.archive: archive too large once extracted", r.error().text());
      // No more than the allowance plus one byte was read.
      EXPECT_EQ(already + std::min<uint64_t>(size, archive::EXTRACT_MAX_BYTES - std::min(already, archive::EXTRACT_MAX_BYTES) + 1),
                totals.bytes_written);
      // On failure the temporary file does not remain.
      EXPECT_FALSE(fs::exists(tmp / "sub/.f.norva-tmp"));
    }
    fs::remove_all(tmp / "sub");
  }
}

// A file whose mode cannot be set is not left behind under its temporary name.
TEST(WriteEntry, AFailedModeChangeRemovesTheTemporaryFile) {
  test_support::TempDir tmp;
  // Each armed errno maps to a key and a text: EIO gives err.disk and EPERM gives err.permission,
  // both with the system message and the number.
  for (const auto& [error, text] : {std::pair{EIO, "err.disk: Input/output error (os error 5)"},
                                    std::pair{EPERM, "err.permission: Operation not permitted (os error 1)"}}) {
    archive::ExtractTotals totals{0, 0};
    archive_io::MemorySource source(std::string_view("data"));
    // The fchmod that write_entry itself calls is the one made to fail.
    g_fail_next_fchmod.store(error);
    auto r = archive::write_entry(tmp.path(), "sub/f", source, true, totals);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text, r.error().text());
    EXPECT_EQ(0, g_fail_next_fchmod.load());  // the failure was used by the extraction
    EXPECT_TRUE(fs::is_empty(tmp / "sub"));    // neither ".f.norva-tmp" nor "f"
    fs::remove_all(tmp / "sub");
  }
  // Unarmed, the same entry is written with its mode.
  archive::ExtractTotals totals{0, 0};
  archive_io::MemorySource source(std::string_view("data"));
  // Unarmed, the call reaches the C library through the wrapper above.
  ASSERT_TRUE(archive::write_entry(tmp.path(), "sub/f", source, true, totals));
  EXPECT_EQ("data", read_file(tmp / "sub/f"));
  // With true as the fourth argument, the file ends at 0755.
  EXPECT_EQ(static_cast<fs::perms>(0755), fs::status(tmp / "sub/f").permissions());
}

TEST(ConfinedJoin, MakesTheFoldersOnTheWayButNotTheLastPart) {
  test_support::TempDir tmp;
  // confined_join makes a/b but returns the path of c without creating it.
  auto p = archive::confined_join(tmp.path(), "a/b/c");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(tmp / "a/b/c", *p);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
  EXPECT_FALSE(fs::exists(tmp / "a/b/c"));
  // make_dir_entry creates every component, the last one included.
  ASSERT_TRUE(archive::make_dir_entry(tmp.path(), "x/y"));
  EXPECT_TRUE(fs::is_directory(tmp / "x/y"));
  EXPECT_FALSE(fs::exists(tmp / "x/y/x"));
  fs::create_directory_symlink(tmp / "x", tmp / "l");
  // A link among the components is refused with its full path.
  EXPECT_EQ("err.archive: " + (tmp / "l").string() + " is not a real folder", archive::confined_join(tmp.path(), "l/y/z").error().text());
  // The name is checked for safety as well, with the same text that extraction uses.
  EXPECT_EQ("err.archive: unsafe entry name \"a/../../x\"", archive::confined_join(tmp.path(), "a/../../x").error().text());
}

TEST_F(ArchiveTest, DamagedPackagesGiveTheReadersTexts) {
  std::string noise(100'000, '\0');
  uint32_t x = 1;
  // A linear congruential step keeps the top byte of each state, giving deterministic
  // pseudo-random bytes that gzip cannot shrink much, so a cut halfway through the stream falls
  // inside the data of "a".
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string tar = TarBuilder().file("a", noise).file("b/c", "c").finish();
  const std::string gz = test_support::gzip(tar, 1);
  std::string bad_header = tar;
  // Changing the first byte of the name breaks the header checksum.
  bad_header[0] = 'X';
  std::string bad_trailer = gz;
  // The last 8 bytes of a gzip stream hold the CRC-32 and the length; flipping bits in the CRC-32
  // leaves the data readable but failing the check.
  bad_trailer[gz.size() - 8] ^= 0x55;
  // A cut inside an entry's data puts the entry name in front of the text. A cut within the first
  // five bytes fails before any entry is read, so it has no name. A tar cut at 700 bytes ends
  // inside the data of "a", just past its 512-byte header.
  const std::pair<std::string, std::string> cases[] = {
      {gz.substr(0, gz.size() / 2), "err.archive: a: unexpected end of gzip stream"},
      {gz.substr(0, 5), "err.archive: unexpected end of gzip stream"},
      {"plain text, not gzip", "err.archive: not a gzip stream"},
      {test_support::gzip(bad_header), "err.archive: tar header at byte 0 has a bad checksum"},
      {test_support::gzip(tar.substr(0, 700)), "err.archive: a: unexpected end of archive"},
      {bad_trailer, "err.archive: gzip checksum mismatch"},
  };
  for (const auto& [bytes, text] : cases) {
    write_file(tmp_ / "bad.tar.gz", bytes);
    EXPECT_EQ(text, error_of(archive::extract(tmp_ / "bad.tar.gz", false, dest(), std::nullopt)));
    // No temporary file of "a" is left behind by any of these failures.
    EXPECT_FALSE(fs::exists(dest() / ".a.norva-tmp"));
    fs::remove_all(dest());
  }

  ZipItem bad_crc = test_support::zip_file("data/file", "content");
  // A wrong stored CRC fails the entry after its folder data/ was made; bit 0 of the flags marks
  // encryption and fails before any write.
  bad_crc.crc = 7;
  ZipItem encrypted = test_support::zip_file("secret", "s");
  encrypted.flags = 1;
  EXPECT_EQ("err.archive: data/file: invalid checksum", error_of(extract_zip({bad_crc})));
  EXPECT_EQ(Names({"data/"}), tree(dest()));
  EXPECT_EQ("err.archive: unsupported Zip archive: encrypted entries are not supported", error_of(extract_zip({encrypted})));
  // The first 40 bytes of a package lack the end-of-central-directory record.
  write_file(tmp_ / "cut.zip", test_support::build_zip({test_support::zip_file("x", "x")}).substr(0, 40));
  EXPECT_EQ("err.archive: invalid Zip archive: could not find the end of the central directory",
            error_of(archive::extract(tmp_ / "cut.zip", true, dest(), std::nullopt)));

  // A missing package gives err.disk with the system text for ENOENT.
  EXPECT_EQ("err.disk: No such file or directory (os error 2)",
            error_of(archive::extract(tmp_ / "missing.tar.gz", false, dest(), std::nullopt)));
  write_file(tmp_ / "a-file", "f");
  // A destination under a regular file fails with the err.disk key; only the key is compared.
  EXPECT_EQ("err.disk", archive::extract(tmp_ / "bad.tar.gz", false, tmp_ / "a-file/dest", std::nullopt).error().key);
}

// A fault in the compressed stream counts where it lies: the files whose bytes all come before
// it are written whole, the file it cuts is not, and its text is the decoder's.
TEST_F(ArchiveTest, AFaultInTheStreamStopsAtItsPlace) {
  // 1.5 MiB of noise makes the compressed stream long, so a cut near its end lands in the data of
  // the last file.
  std::string noise(3 * 512 * 1024, '\0');
  uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // No end blocks: the last file's data runs to the end of the tar stream.
  const std::string tar = TarBuilder().file("first", noise).file("last", noise.substr(0, 1024)).finish(false);
  std::string bad_trailer = test_support::gzip(tar);
  bad_trailer[bad_trailer.size() - 8] ^= 0x55;
  // Cut 600 bytes before the end, inside the compressed data of "last".
  const std::string cut = test_support::gzip(tar).substr(0, bad_trailer.size() - 600);
  const struct {
    std::string bytes;
    std::string text;
    Names left;
  } cases[] = {
      {bad_trailer, "err.archive: gzip checksum mismatch", {"first", "last"}},
      {cut, "err.archive: last: unexpected end of gzip stream", {"first"}},
  };
  for (const auto& c : cases) {
    write_file(tmp_ / "bad.tar.gz", c.bytes);
    EXPECT_EQ(c.text, error_of(archive::extract(tmp_ / "bad.tar.gz", false, dest(), std::nullopt)));
    EXPECT_EQ(c.left, tree(dest()));
    // "first" is intact in both cases.
    EXPECT_EQ(noise, read_file(dest() / "first"));
    fs::remove_all(dest());
  }
}

// Packages made by the system's own tar and zip: the tree comes out as it went in.
TEST_F(ArchiveTest, ExtractsWhatTheSystemToolsMake) {
  const fs::path src = tmp_ / "src";
  write_file(src / "bin/game", "#!/bin/sh\necho game\n");
  write_file(src / "data/levels/one.dat", std::string(300'000, '1'));
  write_file(src / "data" / (std::string(150, 'L') + ".txt"), "long name");
  write_file(src / "readme", "r");
  write_file(src / "data/caf\xc3\xa9.txt", "non-ASCII name");
  ::chmod((src / "bin/game").c_str(), 0750);
  ::chmod((src / "readme").c_str(), 0600);
  // The expected tree includes a 150-character name, longer than the 100-byte tar name field, and
  // a non-ASCII name.
  const Names want = {"bin/", "bin/game", "data/", "data/" + std::string(150, 'L') + ".txt", "data/caf\xc3\xa9.txt",
                      "data/levels/", "data/levels/one.dat", "readme"};
  // Each command must exit with status 0.
  auto run = [](const std::string& cmd) { ASSERT_EQ(0, std::system(cmd.c_str())) << cmd; };
  const std::string cd = "cd '" + src.string() + "' && ";
  for (const char* format : {"gnu", "pax"}) {
    // Both the GNU long-name form and pax records are exercised.
    run(cd + "tar --format=" + std::string(format) + " -czf ../sys.tar.gz bin data readme");
    auto got = archive::extract(tmp_ / "sys.tar.gz", false, dest(), std::nullopt);
    ASSERT_TRUE(got) << format << ": " << got.error().text();
    EXPECT_EQ(want, tree(dest())) << format;
    // 0750 comes out as 0755 and 0600 as 0644, under the execute rule.
    EXPECT_EQ(0755u, mode_of(dest() / "bin/game"));
    EXPECT_EQ(0644u, mode_of(dest() / "readme"));
    EXPECT_EQ(std::string(300'000, '1'), read_file(dest() / "data/levels/one.dat"));
    fs::remove_all(dest());
  }
  run(cd + "zip -q -r ../sys.zip bin data readme");
  auto got = archive::extract(tmp_ / "sys.zip", true, dest(), std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(want, tree(dest()));
  EXPECT_EQ(0755u, mode_of(dest() / "bin/game"));
  EXPECT_EQ("long name", read_file(dest() / "data" / (std::string(150, 'L') + ".txt")));
  fs::remove_all(dest());

  // "tar -C src ." starts with the entry "./"; links come out as link entries.
  run(cd + "tar -czf ../dot.tar.gz .");
  EXPECT_EQ("err.archive: unsafe entry name \"./\"",
            error_of(archive::extract(tmp_ / "dot.tar.gz", false, dest(), std::nullopt)));
  fs::create_symlink("../readme", src / "bin/link");
  // zip -y stores the link itself rather than the file it points to.
  run(cd + "tar -czf ../link.tar.gz bin && zip -q -y ../link.zip bin/link");
  EXPECT_EQ("err.archive: bin/link: links and special files are not allowed",
            error_of(archive::extract(tmp_ / "link.tar.gz", false, dest(), std::nullopt)));
  EXPECT_EQ("err.archive: bin/link: links are not allowed",
            error_of(archive::extract(tmp_ / "link.zip", true, dest(), std::nullopt)));
}

}  // namespace

namespace {

// Damaged packages through the whole extraction: an error or a tree inside the destination,
// never a crash and never a write elsewhere.
TEST_F(ArchiveTest, MutatedPackagesNeverWriteOutsideTheDestination) {
  make_outside();
  TarHeader link;
  link.name = "lnk";
  link.type = '2';
  // The base tar holds a folder, an executable, an escaping name, a long name and a link, and the
  // base zip has the same mix; mutations turn these into many other shapes.
  const std::string tar = TarBuilder()
                              .dir("bin/")
                              .file("bin/tool", "#!/bin/sh\n", 0755)
                              .file("../outside/escape", "e")
                              .long_name("data/" + std::string(120, 'n'))
                              .file("x", "long name")
                              .entry(link)
                              .finish();
  const std::string zip = test_support::build_zip({test_support::zip_file("bin/", "", 040755),
                                                   test_support::zip_file("bin/tool", "tool", 0100755),
                                                   test_support::zip_file("../outside/escape", "e"),
                                                   test_support::zip_file("lnk", "x", 0120777)});
  // A seeded shift-xor generator makes every run apply the same mutations.
  uint64_t state = 99;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto mutate = [&](std::string s) {
    // Applies one to three edits: a random byte, a '/' or '.', or erasing one to eight bytes; the
    // empty check avoids a modulo by zero.
    for (int e = 1 + static_cast<int>(next() % 3); e > 0 && !s.empty(); --e) {
      const size_t at = next() % s.size();
      switch (next() % 3) {
        case 0: s[at] = static_cast<char>(next()); break;
        case 1: s[at] = next() % 2 ? '/' : '.'; break;
        default: s.erase(at, 1 + next() % 8);
      }
    }
    return s;
  };
  const char* env = std::getenv("NORVA_FUZZ_ROUNDS");
  // The environment variable sets a total round count, of which one fifth runs here; without it,
  // 300 rounds run.
  const int rounds = env ? std::atoi(env) / 5 : 300;
  for (int round = 0; round < rounds; ++round) {
    // Odd rounds use the zip. Even rounds gzip the mutated tar, so the gzip layer stays intact and
    // the damage reaches the tar reader.
    const bool is_zip = round % 2;
    const fs::path package = tmp_ / ("m" + std::to_string(round));
    write_file(package, is_zip ? mutate(zip) : test_support::gzip(mutate(tar)));
    // Each round has its own destination, so files from earlier rounds cannot affect later ones.
    const fs::path into = tmp_ / "dests" / std::to_string(round);
    auto r = archive::extract(package, is_zip, into, std::nullopt);
    if (!r) {
      // Failure is allowed, but only under one of the two expected keys.
      EXPECT_TRUE(r.error().key == "err.archive" || r.error().key == "err.disk") << r.error().text();
    }
    // Removing the package leaves only the two folders for the top-level check below.
    fs::remove(package);
  }
  expect_outside_untouched();
  // Lists the temporary folder and outside one level deep, so anything written beside dests/ or
  // into outside shows up here.
  EXPECT_EQ(Names({"dests/", "outside/", "outside/victim.txt"}),
            [&] {
              Names top;
              for (const auto& e : fs::directory_iterator(tmp_.path()))
                top.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
              for (const auto& e : fs::directory_iterator(outside()))
                top.push_back("outside/" + e.path().filename().string());
              std::sort(top.begin(), top.end());
              return top;
            }());
}

}  // namespace
