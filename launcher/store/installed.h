// What is installed: the launcher's own game, its damage, and a legacy application bundle of the
// game installed before the launcher (found, re-checked and removed on request).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/error.h"
#include "launcher/store/game_store.h"
#include "platform/json/json.h"

namespace installed {

// The bundle's version from its Info.plist (any of the three forms): CFBundleShortVersionString,
// else CFBundleVersion, trimmed and non-empty; none when the identifier differs from `expected`.
std::optional<std::string> parse_info_plist(std::string_view bytes, std::optional<std::string_view> expected);

}  // namespace installed

namespace install {

// The "Applications" folders searched for a legacy bundle, in order: the system's, then HOME's.
std::vector<std::filesystem::path> legacy_folders();

// A legacy bundle at this path, when its Info.plist names the game's identifier and a version.
// The Info.plist is read as fd::read_file reads (a regular file of at most 2 MiB): a link, pipe
// or device in its place makes the bundle invisible at once.
std::optional<Installed> probe_legacy_bundle(const std::filesystem::path& bundle);

// The newest legacy bundle in the folders (a later folder wins a tie).
std::optional<Installed> find_legacy_install(const std::vector<std::filesystem::path>& folders = legacy_folders());

// Removes the bundle after re-checking that it is still the legacy install found in `folders`.
// True when removed; false when the system refused for lack of permission. "err.internal"
// ("not a legacy install: {}") when the re-check fails; "err.disk" for other failures.
Result<bool> cleanup_legacy(const Installed& legacy, const std::function<void(std::string_view)>& log,
                            const std::vector<std::filesystem::path>& folders = legacy_folders());

}  // namespace install

struct GameState {
  std::optional<Installed> installed;
  bool damaged = false;
  std::optional<Installed> legacy;

  // Writes "installed", "damaged" and "legacy" as members of the object being written.
  void serialize(json::Writer& w) const;
  // The object {"installed":…,"damaged":…,"legacy":…}.
  std::string to_json() const;
};

// Never fails. When the game folder's lock can be had at once, what a killed install left is
// settled under it first (GameStore::recover_interrupted_install); the state is then read.
GameState game_state(const GameStore& store,
                     const std::vector<std::filesystem::path>& folders = install::legacy_folders());
