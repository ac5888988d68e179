// The one way the program opens a file that it reads whole or writes to by name: only a regular
// file is accepted. A final symbolic link is never followed, and a pipe, socket or device neither
// blocks the open nor is read or written, so that nothing put in a file's place can hang the
// caller or send its bytes elsewhere. What is read whole is bounded by the caller.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd/file.h"

namespace fd {

// Why a file that exists was not opened or read, beside the system's own errors.
enum class FileError {
  symbolic_link = 1,  // "is a symbolic link"
  not_regular,        // "not a regular file": a pipe, socket or device
  too_large,          // "file too large": more bytes than the reader accepts
};
std::error_code make_error_code(FileError e);

// Opens `path`, relative to the open folder `folder` (AT_FDCWD: the working folder), as a regular
// file. `flags` is O_RDONLY, or O_WRONLY or O_RDWR with any of O_CREAT, O_APPEND and O_TRUNC;
// `mode` is the permission of a file that O_CREAT creates. The type is checked on the open
// descriptor, so it cannot change between the check and the reads or writes, and the descriptor
// is left blocking as usual. Returns the owner of the descriptor or the error: the system's,
// EISDIR for a folder, FileError::symbolic_link or FileError::not_regular. Opened for reading
// only, a link that leads nowhere names no file (ENOENT); with O_CREAT it is refused as a link,
// since creating the file would follow it.
std::expected<File, std::error_code> open_regular_at(int folder, const char* path, int flags = O_RDONLY,
                                                     mode_t mode = 0);
std::expected<File, std::error_code> open_regular(const std::filesystem::path& path, int flags = O_RDONLY,
                                                  mode_t mode = 0);

// The whole of the regular file at `path` when it holds at most `limit` bytes, else the error:
// those of open_regular, a read error, or FileError::too_large. The file is opened as
// open_regular opens it for reading.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t limit);
// The same into `out` (its capacity reused): nothing on success, else the error, `out` then
// empty.
std::error_code read_file_into(const std::filesystem::path& path, size_t limit, std::string& out);
// The reading part of read_file_into, from the open descriptor `fd` of a file whose size was
// found to be `size` (0 when unknown): the bound checked against `size` and against what is
// read, which may go beyond `size` when the file grows meanwhile.
std::error_code read_open_file(int fd, uint64_t size, size_t limit, std::string& out);

}  // namespace fd

template <>
struct std::is_error_code_enum<fd::FileError> : std::true_type {};
