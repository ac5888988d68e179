// The one writer for files that must never be seen half-written: the settings, the cached
// release manifest and news, the local integrity manifest and the hash cache.
//
// A reader of the target sees either the old file or the complete new one, never a mixture and
// never a short file, also when several threads or processes write the same target at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/error.h"
#include "platform/fd/disk.h"

namespace files {

// The temporary sibling of `target`: the same folder and stem, with the extension replaced by
// "tmp", or "tmp" added when the name has none. "settings.json" → "settings.tmp",
// "a.tar.gz" → "a.tar.tmp", "cache" → "cache.tmp", "a." → "a.tmp", and a dot file without a
// further dot keeps its whole name: ".x" → ".x.tmp". A name whose extension is already "tmp"
// gets a second one ("a.tmp" → "a.tmp.tmp"), so that no target is written in place. Pure.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes `bytes` to `target` through its temporary sibling:
//  1. creates the target's missing parent folders (mode 0777 less the umask);
//  2. opens the sibling (created with mode 0666 less the umask) as fd::open_regular does, so a
//     link in its place is not followed and a pipe or device is refused at once ("is a symbolic
//     link", "not a regular file"), and takes an exclusive flock on it, so that writers of this
//     target, and of other targets whose siblings coincide ("a.json" and "a.txt" both write
//     through "a.tmp"), take turns, whether they are threads of this process or other processes;
//  3. truncates it, writes all bytes and flushes them to stable storage (fsync);
//  4. renames it over the target in one atomic step, then flushes the folder (a failure of
//     this last flush is ignored: the new file is in place by then).
// The lock is the sibling itself: a writer that obtains the lock on a file that another writer
// has meanwhile renamed into place lets it go and starts again on the current sibling, so it
// never truncates the new target. A file system without flock is written without the lock.
//
// Errors: `LError::io("err.disk", ...)` of the step that failed, so "err.permission" for a
// permission error; the detail is the operating system's text, "... (os error N)", or the
// refusal of a sibling that is no regular file. A link or special file at the target itself is
// replaced by the rename, never written through. On failure the target is untouched (the old
// file, or still absent) and the sibling may remain, partly written; the next write of the
// target overwrites it. A target path without a file name is
// refused with the "Is a directory" error.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The same, waiting at most `lock_wait` for the lock when it is given: a writer that holds the
// lock longer (another process that hangs, for instance) makes this write fail with "err.disk"
// and the EWOULDBLOCK text, "Resource temporarily unavailable (os error 11)", the target
// untouched. Without it the wait has no limit.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::optional<std::chrono::milliseconds> lock_wait);

// The same for the entry `name` of the open folder `folder`: the sibling, its lock and the rename
// all work in that folder, so a link put in place of the folder's path meanwhile is not followed.
// The sibling's open, its flush, the rename and the folder's flush are the steps of `disk` (the
// other writers here take them on fd::real_disk()), so that a test can make any of them fail.
Result<void> write_atomic_at(int folder, const std::string& name, std::string_view bytes,
                             fd::Disk& disk = fd::real_disk());

// The two halves of write_atomic, for a writer that must have the new file complete on disk
// before other steps and in place only after them. write_temp writes `bytes` to the temporary
// sibling of `target` and flushes them to stable storage, the target untouched; commit_temp then
// renames the sibling over the target and flushes the folder. The sibling's lock is not kept in
// between, so the caller must be the target's only writer until it commits (or removes the
// sibling). Errors as write_atomic's; a failed write_temp may leave a partial sibling.
Result<void> write_temp(const std::filesystem::path& target, std::string_view bytes);
Result<void> commit_temp(const std::filesystem::path& target);

}  // namespace files
