#include "platform/fd/regular.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fd {

namespace {

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::symbolic_link: return "is a symbolic link";
      case FileError::not_regular: return "not a regular file";
      case FileError::too_large: return "file too large";
    }
    return "unknown file error";
  }
};

std::error_code errno_code(int value) { return {value, std::system_category()}; }

// Why the open of `path` failed with `err`, told in the file's own terms where the system's
// would mislead: ELOOP for a final link, ENXIO for a pipe without a reader or a socket.
std::error_code open_failure(int folder, const char* path, int flags, int err) {
  struct stat named {};
  if ((err != ELOOP && err != ENXIO) || ::fstatat(folder, path, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno_code(err);
  if (err == ELOOP && S_ISLNK(named.st_mode)) {
    struct stat target {};
    if ((flags & O_CREAT) == 0 && ::fstatat(folder, path, &target, 0) != 0 && errno == ENOENT)
      return errno_code(ENOENT);  // a link that leads nowhere names no file to read
    return make_error_code(FileError::symbolic_link);
  }
  if (err == ENXIO && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return make_error_code(FileError::not_regular);
  return errno_code(err);
}

// open_regular_at, giving the file's status as found on the open descriptor in `st`.
std::expected<File, std::error_code> open_checked(int folder, const char* path, int flags, mode_t mode,
                                                  struct stat& st) {
  int descriptor;
  do {
    descriptor = ::openat(folder, path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::unexpected(open_failure(folder, path, flags, errno));
  File file(descriptor);
  if (::fstat(descriptor, &st) != 0) return std::unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::not_regular));
  // Reads and writes of the regular file behave as on any descriptor: the status flags become
  // those the caller asked for, without O_NONBLOCK (F_SETFL changes no others).
  if (::fcntl(descriptor, F_SETFL, flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME)) != 0)
    return std::unexpected(errno_code(errno));
  return file;
}

}  // namespace

std::error_code make_error_code(FileError e) {
  static const FileErrorCategory category;
  return {static_cast<int>(e), category};
}

std::expected<File, std::error_code> open_regular_at(int folder, const char* path, int flags, mode_t mode) {
  struct stat st {};
  return open_checked(folder, path, flags, mode, st);
}

std::expected<File, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::error_code read_open_file(int fd, uint64_t size, size_t limit, std::string& out) {
  out.clear();
  if (size > limit) return FileError::too_large;
  // One byte more than the size, so that the end is seen in the same buffer; a file of unknown
  // size starts with 64 KiB (or the bound and one byte, when that is less). A file that grows
  // meanwhile is still read to its end, up to the bound, its buffer doubling whenever it is
  // full. The string's size is the buffer's extent: resizing within the capacity writes
  // nothing, so no page is touched that the read does not fill.
  const size_t first = size > 0 ? static_cast<size_t>(size) + 1 : std::min<size_t>(65536, limit + 1);
  size_t used = 0;
  auto fail = [&](std::error_code e) {
    out.clear();
    return e;
  };
  for (;;) {
    if (used == out.size()) {
      const size_t extent = used == 0 ? std::max(first, out.capacity()) : used * 2;
      out.resize_and_overwrite(extent, [](char*, size_t n) { return n; });  // no zero fill
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) return fail(FileError::too_large);
  }
  out.resize(used);
  return {};
}

std::error_code read_file_into(const std::filesystem::path& path, size_t limit, std::string& out) {
  out.clear();
  struct stat st {};
  auto file = open_checked(AT_FDCWD, path.c_str(), O_RDONLY, 0, st);
  if (!file) return file.error();
  return read_open_file(file->fd(), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, limit, out);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t limit) {
  std::string out;
  if (std::error_code failed = read_file_into(path, limit, out)) return std::unexpected(failed);
  return out;
}

}  // namespace fd
