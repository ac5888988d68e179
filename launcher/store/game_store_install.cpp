// Install and repair: the two operations that change the installed tree.
#include <sys/stat.h>

#include <set>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/store/archive.h"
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

}  // namespace

void GameStore::recover_interrupted_install() const {
  fs::path game = game_dir();
  if (exists_following_links(game)) return;
  // The newest complete backup: backups are only made of a tree that was in place, and only
  // removed after the new tree has taken its place, so one without "game" beside it is the last
  // working tree.
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::from_utf8_lossy(it->path().filename().native());
    if (!name.starts_with(kBackupPrefix) || !is_eight_hex(std::string_view(name).substr(kBackupPrefix.size())))
      continue;
    std::error_code tec;
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    auto t = fs::last_write_time(it->path(), tec);
    if (!best || (!tec && t > best_time)) {
      best = it->path();
      best_time = t;
    }
  }
  if (best) fs::rename(*best, game, ec);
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

  recover_interrupted_install();
  for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::from_utf8_lossy(it->path().filename().native());
    if (name.starts_with(kStagingPrefix) || name.starts_with(kBackupPrefix)) remove_tree(it->path());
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

  const fs::path backup = root_ / (std::string(kBackupPrefix) + random_suffix());
  const fs::path game = game_dir();
  bool backed_up = false;
  if (exists_following_links(game)) {
    fs::rename(game, backup, ec);
    if (ec) {
      remove_tree(staging);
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
    remove_tree(staging);
    return std::unexpected(LError::io("err.disk", ec));
  }

  if (auto written = game_store::write_file_atomic(root_ / "integrity.json", manifest_bytes); !written) {
    std::error_code ignored;
    fs::rename(game, staging, ignored);
    put_back();
    remove_tree(staging);
    return std::unexpected(written.error());
  }

  write_verify_cache(staged.cache);
  if (backed_up) remove_tree(backup);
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

  recover_interrupted_install();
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
