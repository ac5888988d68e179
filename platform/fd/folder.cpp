/*
 * Entries are opened, listed or removed relative to an open folder descriptor. Opens are made
 * O_CLOEXEC and retried while a signal interrupts them, and system failures become std::error_code
 * in the system category. remove_at works depth first: it tries a plain unlink, and only when that
 * fails opens the entry through open_folder_at, lists it with names_in, removes each name the same
 * way and then removes the folder. The three flushes share one loop that retries on EINTR.
 */
#include "platform/fd/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd/regular.h"

namespace fd {

namespace {

std::error_code errno_code(int value) { return {value, std::system_category()}; }

int open_retrying(int folder, const char* name, int flags) {
  int descriptor;
  do {
    descriptor = ::openat(folder, name, flags | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> names_in(int fd) {
  // Reading "." through a new descriptor lets closedir close that one, leaving the caller's fd
  // open.
  const int copy = open_retrying(fd, ".", O_RDONLY | O_DIRECTORY);
  if (copy < 0) return std::unexpected(errno_code(errno));
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(errno_code(err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(errno_code(err));
  return names;
}

std::expected<File, std::error_code> open_folder(const std::filesystem::path& path) {
  const int descriptor = open_retrying(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY);
  if (descriptor < 0) return std::unexpected(errno_code(errno));
  return File(descriptor);
}

std::expected<File, std::error_code> open_folder_at(int folder, const std::string& name) {
  const int descriptor = open_retrying(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (descriptor >= 0) return File(descriptor);
  const int err = errno;
  // ELOOP or ENOTDIR may come from a link at the name; status_at checks it really is one before
  // FileError::symbolic_link is returned, otherwise the system's error stands.
  if (err == ELOOP || err == ENOTDIR) {
    if (auto st = status_at(folder, name); st && S_ISLNK(st->st_mode))
      return std::unexpected(make_error_code(FileError::symbolic_link));
  }
  return std::unexpected(errno_code(err));
}

std::optional<struct stat> status_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::error_code remove_at(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux says EISDIR for a folder; other systems EPERM. Anything but a real folder is done.
  const int unlink_error = errno;
  auto inner = open_folder_at(folder, name);
  // ENOTDIR from the open means the entry is no folder, so the unlink's own error is the one that
  // explains the failure.
  if (!inner) return inner.error() == std::errc::not_a_directory ? errno_code(unlink_error) : inner.error();
  auto names = names_in(inner->fd());
  if (!names) return names.error();
  for (const std::string& entry : *names)
    if (std::error_code ec = remove_at(inner->fd(), entry)) return ec;
  // An entry gone meanwhile counts as removed.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_code(errno);
  return {};
}

std::expected<File, std::error_code> make_folder_at(int folder, const std::string& name) {
  // EEXIST lets an existing entry through to open_folder_at, which opens a real folder and refuses
  // a link or a file.
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code(errno));
  return open_folder_at(folder, name);
}

namespace {

// The one loop that retries a flush interrupted by a signal: 0, or the errno of the failure.
int flush_retrying(int (*flush)(int), int fd) {
  while (flush(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int sync(int fd) { return flush_retrying(::fsync, fd); }

int sync_data(int fd) { return flush_retrying(::fdatasync, fd); }

int sync_file_system(int fd) { return flush_retrying(::syncfs, fd); }

}  // namespace fd
