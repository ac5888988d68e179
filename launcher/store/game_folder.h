// The game folder's own names and the few steps on them that install, repair and the settling of
// the folder share. Every step works relative to the open game folder and never follows a link in
// it, so that a link standing at one of these names is itself what is renamed or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "guard/manifest.h"
#include "guard/verify.h"
#include "platform/fd/disk.h"

namespace game_folder {

inline constexpr std::string_view kTree = "game";
inline constexpr std::string_view kStagingPrefix = "game.new-";
inline constexpr std::string_view kBackupPrefix = "game.old-";
inline constexpr std::string_view kManifest = "integrity.json";
inline constexpr std::string_view kPendingManifest = "integrity.tmp";
inline constexpr std::string_view kCache = "verify-cache.json";
inline constexpr std::string_view kCacheTemp = "verify-cache.tmp";
inline constexpr std::string_view kPackages = "packages";
// What extraction calls a file while it writes it: "." + name + this.
inline constexpr std::string_view kExtractSuffix = ".norva-tmp";

// `prefix` followed by 8 lowercase hex digits of fresh random bytes.
std::string fresh_name(std::string_view prefix);

// "game.old-" followed by exactly 8 lowercase hex digits: the only name a backup ever has.
bool is_backup_name(std::string_view name);

// The relative paths of what a killed extraction left in one tree under its temporary names.
using Leftovers = std::vector<std::string>;

// Lists the real folder `name` of the open folder `root` for an extraction's leftovers (no
// content read, no link followed, at the cost of the folder listings alone); false when it is no
// real folder or cannot be listed whole.
bool list_leftovers(int root, const std::string& name, Leftovers& out);

// True when the real folder `name` of the open folder `root` holds every file that `manifest`
// lists, a regular file with its listed size, reached through real folders only (one look at
// each, on every core; nothing read). Files that the manifest does not list do not matter: this
// shows that the tree may be whole, and only its content proves it (see prove).
bool holds(int root, const std::string& name, const integrity::IntegrityManifest& manifest);

// The paths in which two manifests differ: listed by one of them only, or listed by both with
// another size or digest. Only these can tell the two releases' trees apart.
std::vector<std::string> differing(const integrity::IntegrityManifest& a, const integrity::IntegrityManifest& b);

// What the tree check found of one manifest in one tree.
struct Proof {
  // No file that the manifest lists (with `at`: lists among `at`) is modified or missing, and,
  // with `at`, no entry stands at a path of `at` that it does not list. Unlisted files elsewhere
  // do not matter: this proves that the tree is whole, not that it is clean.
  bool holds = false;
  // Every listed file was looked at: no `at`, or one that names them all.
  bool every_file = false;
  // Every listed file was looked at and the check found nothing at all to report: `cache` then
  // covers the whole tree.
  bool clean = false;
  integrity::VerifyCache cache;
};

// Proves by content, with the tree check itself (every core, and `cache` where it is valid for
// `manifest_sha256`), whether the tree at `tree` holds `manifest`. With `at`, only those paths
// are hashed: the paths in which two manifests differ are the only ones that can tell their trees
// apart (see differing), and a tree can agree there with at most one of them.
Proof prove(const std::filesystem::path& tree, const integrity::IntegrityManifest& manifest,
            std::string_view manifest_sha256, std::optional<integrity::VerifyCache> cache,
            const std::vector<std::string>* at = nullptr);

// Removes whatever stands at the relative path `rel` ("/"-separated) below the open folder `tree`,
// without following links: its folder is reached one real folder at a time, and nothing is
// removed when a folder on the way is missing or is no real folder, or when `rel` has an empty,
// "." or ".." part.
void remove_below(fd::Disk& disk, int tree, std::string_view rel);

// Where make_way_below stopped: the relative path of what it could not remove, or of the folder on
// the way that it could not pass, and the system's error.
struct Blocked {
  std::string place;
  std::error_code error;
};

// Makes room for files about to be restored at the relative paths `files` below the open folder
// `tree`: whatever stands where a folder on their way belongs and is no real folder (a file, a
// special file, a link itself, never what it leads to) is removed, and so is a real folder, with
// everything in it, standing where one of the files goes (a rename puts a file in place of
// anything but a folder). Each place is reached one real folder at a time, as remove_below
// reaches it; nothing above the first missing folder is made, which extraction does. The first
// removal that fails, or a folder on the way that cannot be opened (a link put there meanwhile
// is refused, not followed; one that went is passed over), ends it: nothing further is removed.
std::optional<Blocked> make_way_below(fd::Disk& disk, int tree, const std::set<std::string>& files);

// Writes `bytes` to "integrity.tmp" in the open game folder `root` (a link there is refused, not
// followed) and flushes them to stable storage: nothing, or the error of the step that failed.
std::error_code write_pending_manifest(fd::Disk& disk, int root, std::string_view bytes);

// Renames "integrity.tmp" over "integrity.json" in the open game folder `root`, then flushes the
// folder, which also makes every earlier rename in it durable. The rename's errno when it fails;
// else whether the flush succeeded: when it did not, nothing that the committed manifest's tree
// replaces may go yet.
std::expected<bool, int> commit_manifest(fd::Disk& disk, int root);

// Removes the tree at `name` in `root`: it is first given a staging name, so that whatever a kill
// in the middle of the removal leaves is a staging folder, which nothing ever takes for a tree.
// An entry that cannot be renamed stays where it is. Failures are ignored.
void discard(fd::Disk& disk, int root, const std::string& name);

}  // namespace game_folder
