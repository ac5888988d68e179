// The game folder's lock. Install, repair and launch hold it from before their first write to
// their end, so that two launchers sharing one home never work on the same game at once (each
// process's busy flag only keeps its own operations apart), and so that what a killed install
// left behind can be told from what an install is still doing.
//
// The lock is an exclusive flock on the file "folder.lock" beside "game" in the game folder. It is
// only ever tried, never waited for, so no thread blocks on it. The file stays in place. The lock
// fails closed: when it cannot be taken, the operation does not go ahead unguarded.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "launcher/shell/error.h"
#include "platform/fd/file.h"

// A held lock, released when it goes away (closing the descriptor releases the flock).
class GameLock {
 public:
  explicit GameLock(fd::File file) : file_(std::move(file)) {}

 private:
  fd::File file_;
};

namespace game_lock {

inline constexpr std::string_view kFileName = "folder.lock";

// Takes the lock of the existing game folder `root` without waiting, creating "folder.lock"
// when it is missing (not the folder). Held by anyone else, through another open of the file in
// this process or another: "err.busy" with "an operation is already running". The file cannot be
// opened or locked: LError::io "err.disk" ("err.permission" when refused) with the system's text;
// a symbolic link in its place is not followed ("is a symbolic link", also when it leads
// nowhere), and a folder ("Is a directory"), a pipe or a device ("not a regular file") is
// refused without blocking; for these three the detail is "{file}: {reason}; remove it", with
// the lock file's full path.
Result<GameLock> lock(const std::filesystem::path& root);

}  // namespace game_lock
