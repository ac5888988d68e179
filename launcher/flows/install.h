// Starting the installed game.
#pragma once

#include <filesystem>

#include "launcher/shell/error.h"

namespace install {

// Starts the executable detached: no arguments, its folder as working folder, standard streams
// on the null device, a process group of its own, the launcher's environment, none of the
// launcher's other open files. It is never waited for by the caller and never stopped; a reaper
// thread collects its exit status so that it never lingers as a zombie (when no thread can start,
// the started game is still a success, and it lingers until the launcher ends). "err.launch" with
// "{path}: {system error}" when it cannot be started.
Result<void> launch(const std::filesystem::path& exe);

}  // namespace install
