#include "launcher/store/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "guard/digest.h"

namespace fs = std::filesystem;

namespace game_lock {

namespace {

std::error_code system_error(int value) { return {value, std::system_category()}; }

// "folder.lock" opened for the lock: a regular file, created when missing, never through a link.
std::expected<fd::File, std::error_code> open_lock_file(const fs::path& path) {
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    const int err = errno;
    struct stat own {};
    if (err == ELOOP && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
      return std::unexpected(make_error_code(integrity::FileError::symbolic_link));
    return std::unexpected(system_error(err));
  }
  fd::File file(descriptor);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(integrity::FileError::not_regular));
  return file;
}

}  // namespace

Result<GameLock> lock(const fs::path& root) {
  auto file = open_lock_file(root / kFileName);
  if (!file) return std::unexpected(LError::io("err.disk", file.error()));
  while (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LError::make("err.busy", "an operation is already running"));
    return std::unexpected(LError::io("err.disk", errno));
  }
  return GameLock(std::move(*file));
}

}  // namespace game_lock
