// Work inside one of the program's own folders without ever following a link in it: the folder is
// opened once, and every entry is looked at, removed, renamed or flushed relative to that open
// folder. A link that stands where the program expects one of its own files or folders is then
// itself the thing removed or renamed, and whatever it leads to is never touched.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include "platform/fd/file.h"

namespace fd {

// Opens the folder at `path` itself (a link naming the whole folder is followed: that is where the
// folder is), for looking at its entries. The system's error when it is no folder or is missing.
std::expected<File, std::error_code> open_folder(const std::filesystem::path& path);

// Opens the entry `name` of the open folder `folder` as a folder, never through a link: a link in
// its place fails with FileError::symbolic_link (also when it leads to a folder), anything else
// that is no folder with ENOTDIR, a missing entry with ENOENT.
std::expected<File, std::error_code> open_folder_at(int folder, const std::string& name);

// The names in the open folder `fd`, "." and ".." left out, read through a duplicate of it so that
// `fd` stays usable; the error when the folder cannot be listed whole.
std::expected<std::vector<std::string>, std::error_code> names_in(int fd);

// The entry's own status (a link is described, not followed); none when there is no such entry
// or it cannot be looked at.
std::optional<struct stat> status_at(int folder, const std::string& name);

// Removes whatever stands at `name` in `folder` without following links: a file, link, pipe or
// socket is unlinked; a folder is emptied first, depth first, each of its entries removed the same
// way (a link inside is removed, not followed). A missing entry is no error. The first error
// met ends the removal and is returned; what was not reached stays.
std::error_code remove_at(int folder, const std::string& name);

// Creates the folder `name` in `folder` when it is missing (mode 0777 less the umask) and opens
// it as open_folder_at does, so an existing link there is refused rather than followed.
std::expected<File, std::error_code> make_folder_at(int folder, const std::string& name);

// Flushes the open file or folder `fd` to stable storage (fsync): 0, or the errno of the failure.
int sync(int fd);
// Flushes the data of the open file `fd` and what is needed to read it back (fdatasync).
int sync_data(int fd);
// Flushes everything written to the file system that holds `fd` (syncfs): 0 or the errno.
int sync_file_system(int fd);

}  // namespace fd
