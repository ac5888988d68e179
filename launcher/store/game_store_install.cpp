// Install and repair: the two operations that change the installed tree.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/store/archive.h"
#include "launcher/shell/write_atomic.h"
#include "launcher/store/game_store.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = "game.new-";
constexpr std::string_view kBackupPrefix = "game.old-";

// The package kind of a platform: zip for "windows", gzip tar for "macos".
Result<bool> is_zip_for(const std::string& platform) {
  if (platform == "windows") return true;
  if (platform == "macos") return false;
  return std::unexpected(LError::make("err.platform_unsupported", platform));
}

std::string random_suffix() { return integrity::hex(integrity::random_bytes(4)); }

void remove_tree(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_eight_hex(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// True when `target`'s leading components are those of `folder`.
bool lies_inside(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (f->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *f) return false;
  }
  return true;
}

// The backups in `root`: "game.old-" and 8 hex digits, real folders; the newest first.
std::vector<fs::path> backups_in(const fs::path& root) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::from_utf8_lossy(it->path().filename().native());
    if (!name.starts_with(kBackupPrefix) || !is_eight_hex(std::string_view(name).substr(kBackupPrefix.size())))
      continue;
    std::error_code tec;
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    found.emplace_back(fs::last_write_time(it->path(), tec), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool any_staging_in(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (text::from_utf8_lossy(it->path().filename().native()).starts_with(kStagingPrefix)) return true;
  return false;
}

void remove_staging_in(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (text::from_utf8_lossy(it->path().filename().native()).starts_with(kStagingPrefix)) remove_tree(it->path());
}

// Gives `folder` a fresh staging name in `root`: false when it could not be renamed.
bool move_aside(const fs::path& root, const fs::path& folder, fs::path& moved) {
  moved = root / (std::string(kStagingPrefix) + random_suffix());
  std::error_code ec;
  fs::rename(folder, moved, ec);
  return !ec;
}

// Removes a tree that is no longer wanted (a backup, a new tree being undone). It is first given
// a staging name, so that whatever a kill in the middle of the removal leaves is a staging
// folder, which nothing ever takes for a tree: every folder with a backup's name is therefore
// whole. A folder that cannot be renamed stays where it is.
void discard(const fs::path& root, const fs::path& folder) {
  fs::path moved;
  if (move_aside(root, folder, moved)) remove_tree(moved);
}

bool is_plain_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// An install writes the new manifest's temporary file completely before its first rename and
// commits it by its rename after the second, so that what a kill leaves tells how far it got:
//  - "game" missing: the kill came between the two renames (or while a failing install put the
//    old tree back). The backup, if any, is the old tree whole: it returns to "game", and the
//    new manifest, which describes the staged tree, is dropped.
//  - "game" there with the temporary manifest and a backup: the new tree was moved in, its
//    manifest not yet: the manifest is put in place and the backup removed. Without a backup
//    (a first install) the same holds only when no staging folder is left: before the second
//    rename the staging folder holds the new tree, and the temporary manifest does not describe
//    "game". A temporary manifest that does not verify cannot be the install's: the old tree is
//    put back when there is one.
//  - "game" there with a backup and no temporary manifest: the manifest was committed, only
//    the backup's removal was cut short: it is removed.
// A complete temporary manifest beside "game" without a backup or a staging folder may also be
// what a refresh of the manifest left when it was killed before its rename: it is put in place,
// as that refresh was about to do. Any other temporary manifest is dropped. Then the staging
// folders go: none is whole or wanted once this has run.
void GameStore::recover_interrupted_install() const {
  const fs::path game = game_dir();
  const fs::path manifest_file = root_ / "integrity.json";
  const fs::path pending = files::temp_sibling(manifest_file);
  std::vector<fs::path> backups = backups_in(root_);
  bool tree = exists_following_links(game);
  bool committed = false;
  if (tree && is_plain_file(pending)) {
    auto bytes = game_store::read_file(pending);
    const bool complete = bytes && integrity::IntegrityManifest::parse_verified(*bytes, verifying_key_).has_value();
    if (complete && (!backups.empty() || !any_staging_in(root_)))
      committed = files::commit_temp(manifest_file).has_value();
    if (committed) {
      game_store::clear_quarantine(game);
    } else if (!backups.empty()) {
      // The new tree steps aside, so that the old one returns below.
      fs::path moved;
      if (!move_aside(root_, game, moved)) return;
      tree = false;
    }
  }
  if (!tree) {
    ::unlink(pending.c_str());
    if (!backups.empty()) {
      std::error_code ec;
      fs::rename(backups.front(), game, ec);
      if (ec) return;
      backups.erase(backups.begin());
    }
  } else if (!committed) {
    ::unlink(pending.c_str());
  }
  for (const fs::path& backup : backups) discard(root_, backup);
  remove_staging_in(root_);
}

Result<Installed> GameStore::install(std::string_view manifest_bytes, const fs::path& package,
                                     const StoreProgress& progress,
                                     const std::optional<std::string>& package_sha256) const {
  auto report = [&](std::string_view phase, uint64_t done, uint64_t total) {
    if (progress) progress(phase, done, total);
  };
  auto parsed = integrity::IntegrityManifest::parse_verified(manifest_bytes, verifying_key_);
  if (!parsed) return std::unexpected(LError::make("err.integrity_manifest", parsed.error().text()));
  const integrity::IntegrityManifest& manifest = *parsed;
  auto is_zip = is_zip_for(manifest.platform);
  if (!is_zip) return std::unexpected(is_zip.error());

  report("verify", 0, 1);
  if (auto ok = check_archive(manifest, package, package_sha256); !ok) return std::unexpected(ok.error());

  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(LError::io("err.disk", ec));

  // Leftovers go, but never before a swap that a kill cut short is settled, and a backup never
  // while no tree stands in "game": it may then be the only whole tree (one that could not be put
  // back; the next settling tries again).
  recover_interrupted_install();
  const bool tree_in_place = exists_following_links(game_dir());
  for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::from_utf8_lossy(it->path().filename().native());
    if (name.starts_with(kStagingPrefix)) remove_tree(it->path());
    if (name.starts_with(kBackupPrefix) && tree_in_place) discard(root_, it->path());
  }

  const fs::path staging = root_ / (std::string(kStagingPrefix) + random_suffix());
  report("install", 0, 1);
  if (auto extracted = archive::extract(package, *is_zip, staging, std::nullopt); !extracted) {
    remove_tree(staging);
    return std::unexpected(extracted.error());
  }

  const std::string digest = integrity::sha256_hex(manifest_bytes);
  integrity::VerifyOutcome staged =
      integrity::verify_tree(staging, manifest, digest, std::nullopt, integrity_progress(progress));
  if (!staged.problems.empty()) {
    remove_tree(staging);
    return std::unexpected(LError::make("err.integrity", game_store::describe(staged.problems)));
  }

  // The new manifest is on disk whole before anything moves; every way back drops it before the
  // staging folder goes (see recover_interrupted_install).
  const fs::path manifest_file = root_ / "integrity.json";
  const fs::path pending = files::temp_sibling(manifest_file);
  auto drop_staging = [&] {
    ::unlink(pending.c_str());
    remove_tree(staging);
  };
  if (auto written = files::write_temp(manifest_file, manifest_bytes); !written) {
    drop_staging();
    return std::unexpected(written.error());
  }

  const fs::path backup = root_ / (std::string(kBackupPrefix) + random_suffix());
  const fs::path game = game_dir();
  bool backed_up = false;
  if (exists_following_links(game)) {
    fs::rename(game, backup, ec);
    if (ec) {
      drop_staging();
      return std::unexpected(LError::make("err.game_running", ec.message()));
    }
    backed_up = true;
  }
  auto put_back = [&] {
    std::error_code ignored;
    if (backed_up) fs::rename(backup, game, ignored);
  };

  fs::rename(staging, game, ec);
  if (ec) {
    put_back();
    drop_staging();
    return std::unexpected(LError::io("err.disk", ec));
  }

  if (auto committed = files::commit_temp(manifest_file); !committed) {
    std::error_code ignored;
    fs::rename(game, staging, ignored);
    put_back();
    drop_staging();
    return std::unexpected(committed.error());
  }

  write_verify_cache(staged.cache);
  if (backed_up) discard(root_, backup);
  keep_package(package);
  game_store::clear_quarantine(game);
  return Installed{manifest.version, game_store::path_text(integrity::join_rel(game, manifest.main))};
}

Result<VerifyReport> GameStore::repair(const fs::path& package, const std::vector<integrity::Problem>& problems,
                                       const StoreProgress& progress,
                                       const std::optional<std::string>& package_sha256) const {
  auto report = [&](std::string_view phase, uint64_t done, uint64_t total) {
    if (progress) progress(phase, done, total);
  };
  auto local = manifest();
  if (!local) return std::unexpected(local.error());
  if (!*local) return std::unexpected(LError::make("err.not_installed", "no integrity manifest"));
  const integrity::IntegrityManifest& manifest = (*local)->manifest;
  auto is_zip = is_zip_for(manifest.platform);
  if (!is_zip) return std::unexpected(is_zip.error());

  report("verify", 0, 1);
  if (auto ok = check_archive(manifest, package, package_sha256); !ok) return std::unexpected(ok.error());
  report("install", 0, 1);

  const fs::path game = game_dir();
  std::set<std::string> only;
  for (const integrity::Problem& p : problems) {
    if (p.kind != integrity::ProblemKind::Extra) {
      if (!p.path.empty()) only.insert(p.path);
      continue;
    }
    fs::path target = integrity::join_rel(game, p.path);
    if (!lies_inside(target, game)) continue;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      remove_tree(target);
    } else {
      ::unlink(target.c_str());
    }
  }
  if (!only.empty()) {
    if (auto extracted = archive::extract(package, *is_zip, game, only); !extracted)
      return std::unexpected(extracted.error());
  }
  ::unlink((root_ / "verify-cache.json").c_str());
  auto checked = verify(integrity_progress(progress));
  if (!checked) return std::unexpected(checked.error());
  game_store::clear_quarantine(game);
  return std::move(checked->report);
}
