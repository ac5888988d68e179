// The game folder's lock. Install, repair and the launch's check hold it while they work on the
// folder, so that two launchers sharing one home never work on the same game at once (each
// process's busy flag only keeps its own operations apart), and so that a staging folder that a
// killed install left behind can be told from one that an install is still writing.
//
// The lock is an exclusive flock on the file "folder.lock" beside "game" in the game folder. It is
// only ever tried, never waited for, so no thread blocks on it. The file stays in place.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "launcher/shell/error.h"
#include "platform/fd/file.h"

// A held lock, released when it goes away (closing the last descriptor releases the flock); or
// nothing, for an operation that goes unguarded.
class GameLock {
 public:
  GameLock() = default;
  explicit GameLock(fd::File file) : file_(std::move(file)) {}

  bool held() const { return file_.is_open(); }

 private:
  fd::File file_;
};

namespace game_lock {

inline constexpr std::string_view kFileName = "folder.lock";

// Takes the lock of the game folder `root` without waiting, creating "folder.lock" when missing
// (not the folder). Held by anyone else, in this process or another: "err.busy" with "an
// operation is already running". When there is nothing to lock (no folder yet, a folder that may
// not be written, a file system without locks), an empty GameLock: the operation goes ahead and
// meets the folder's own errors, as it would without the lock.
Result<GameLock> try_lock(const std::filesystem::path& root);

// Removes, with everything below them, the staging folders ("game.new-…") in `root` that no
// running install holds: only when the lock can be taken at once, and released again after.
// Failures are ignored.
void clear_stale_staging(const std::filesystem::path& root);

}  // namespace game_lock
