#include "launcher/store/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace game_lock {

Result<GameLock> lock(const fs::path& root) {
  // A regular file, created when missing, never through a link, never waited on.
  const fs::path path = root / kFileName;
  auto file = fd::open_regular(path, O_RDWR | O_CREAT, 0666);
  if (!file) {
    LError e = LError::io("err.disk", file.error());
    // Something else stands at the lock's name: only the player can say what it is for, so the
    // error names it and says what to do rather than removing it.
    const std::error_code& ec = file.error();
    if (ec == fd::FileError::symbolic_link || ec == fd::FileError::not_regular || ec == std::errc::is_a_directory)
      e.detail = text::from_utf8_lossy(path.native()) + ": " + e.detail + "; remove it";
    return std::unexpected(std::move(e));
  }
  while (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LError::make("err.busy", "an operation is already running"));
    return std::unexpected(LError::io("err.disk", errno));
  }
  return GameLock(std::move(*file));
}

}  // namespace game_lock
