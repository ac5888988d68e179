#include "launcher/store/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/fd/regular.h"

namespace fs = std::filesystem;

namespace game_lock {

Result<GameLock> lock(const fs::path& root) {
  // A regular file, created when missing, never through a link, never waited on.
  auto file = fd::open_regular(root / kFileName, O_RDWR | O_CREAT, 0666);
  if (!file) return std::unexpected(LError::io("err.disk", file.error()));
  while (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LError::make("err.busy", "an operation is already running"));
    return std::unexpected(LError::io("err.disk", errno));
  }
  return GameLock(std::move(*file));
}

}  // namespace game_lock
