#include "launcher/store/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace game_lock {

Result<GameLock> try_lock(const fs::path& root) {
  int descriptor;
  do {
    descriptor = ::open((root / kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return GameLock();
  GameLock lock{fd::File(descriptor)};
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LError::make("err.busy", "an operation is already running"));
    return GameLock();
  }
  return lock;
}

void clear_stale_staging(const fs::path& root) {
  auto lock = try_lock(root);
  if (!lock || !lock->held()) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!text::from_utf8_lossy(it->path().filename().native()).starts_with("game.new-")) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace game_lock
