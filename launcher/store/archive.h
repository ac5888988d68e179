// Unpacking a game package (a gzip-compressed tar archive or a zip archive) into a folder,
// trusting nothing in the archive.
//
// Every entry name must be a safe relative path; links and special files are refused; every
// folder on the way to a file must be a real folder (never a symbolic link, whatever it points
// to); at most EXTRACT_MAX_ENTRIES entries and EXTRACT_MAX_BYTES bytes. Every step on disk is
// made relative to an open descriptor of a folder already checked to be real, with links never
// followed, so nothing is written outside the destination, whatever the archive holds and
// whatever stands on disk (a planted link at a folder's, a file's or a temporary file's place).
// Each file is written under the temporary name ".{name}.norva-tmp" in its own folder and renamed
// into place when complete, ending with mode 0755 when its entry carries an execute bit and 0644
// otherwise. What reaches stable storage, and when, is the caller's choice (Flush). Runs of 64 KiB
// of zeros become holes in the written file (same content, less disk).
//
// A gzip-compressed tar package is inflated on a second thread, ahead of the writes; the files,
// the errors and what is left after one are those of reading it in order on one thread.
//
// A failure ends the extraction at once; what was already written stays (the callers clean up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/error.h"
#include "platform/fd/disk.h"
#include "platform/archive/source.h"

namespace archive {

inline constexpr uint64_t EXTRACT_MAX_ENTRIES = 20'000;
inline constexpr uint64_t EXTRACT_MAX_BYTES = uint64_t{1} << 32;  // a total of exactly this is allowed

// Shared by all entries of one extraction, created at 0.
struct ExtractTotals {
  uint64_t entries_seen = 0;   // tar entries given by the reader, skipped ones included
  uint64_t bytes_written = 0;  // bytes copied into temporary files
};

// How the written files are flushed to stable storage.
enum class Flush {
  none,        // not at all
  start,       // each file's writeback is started as it is complete, without waiting for it: a
               // flush of the whole folder afterwards (the caller's) then finds little left to do
  each_file,   // each file is flushed (fdatasync) before it is renamed into place
};

// Unpacks `package` (zip when `is_zip`, else gzip-compressed tar) into `dest`, created with its
// missing parents. With `only`, writes only the regular files whose normalised name is in the
// set and ignores directory entries (the rest of the archive is still checked as it is read).
// Gives the normalised names of the files written, in archive order (a name written twice is
// listed twice).
//
// Errors: "err.disk" (or "err.permission") when `dest` or the package cannot be opened or a
// folder, temporary file, mode or rename fails; "err.archive" for everything the archive holds:
// unreadable data (the reader's text), "too many entries", "unsafe entry name {quoted}",
// "{name}: links and special files are not allowed" (tar), "{name}: links are not allowed" (zip),
// "{path} is not a real folder", "{name}: a folder is in the way", "{name}: {error}" when an
// entry's data cannot be copied (a full disk included), "archive too large once extracted".
Result<std::vector<std::string>> extract(const std::filesystem::path& package, bool is_zip,
                                         const std::filesystem::path& dest,
                                         const std::optional<std::set<std::string>>& only = std::nullopt,
                                         Flush flush = Flush::none);

// The same from the open package `package` (read from its start) into the open folder `dest`,
// named `shown` in error texts, each flush, rename and removal taken through `disk`. Nothing is
// looked up by path: a link planted at the package's or the folder's name once they are open
// changes nothing.
Result<std::vector<std::string>> extract_at(int package, bool is_zip, int dest, const std::filesystem::path& shown,
                                            const std::optional<std::set<std::string>>& only, Flush flush,
                                            fd::Disk& disk);

// The normalised relative name of an entry: one trailing "/" dropped, then every leading "./",
// then the rest must pass integrity::is_safe_rel_path. Nothing when the name is unsafe.
std::optional<std::string> safe_entry_path(std::string_view name);

// Writes one file `name` (normalised) under `dest` from `data`, copying at most one byte more
// than EXTRACT_MAX_BYTES - totals.bytes_written allows and adding the bytes copied to the totals.
// An existing file, link or special file at the target is replaced by the rename into place
// itself, so that it stays when that rename fails (a link's target is never touched); a folder
// there is refused.
Result<void> write_entry(const std::filesystem::path& dest, std::string_view name,
                         archive_io::ByteSource& data, bool execute, ExtractTotals& totals);

// Makes every folder on the way to `name` (normalised) exist under `root` as a real folder,
// creating missing ones (mode 0777 less the umask); refuses a component that is anything else,
// a link to a folder included. Gives root / name; the last part is not examined.
Result<std::filesystem::path> confined_join(const std::filesystem::path& root, std::string_view name);

// Makes the folder `name` (normalised) and every folder on the way exist under `dest`.
Result<void> make_dir_entry(const std::filesystem::path& dest, std::string_view name);

}  // namespace archive
