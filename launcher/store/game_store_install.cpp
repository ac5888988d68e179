// Install and repair, the two operations that change the installed tree, and the settling of
// what a killed one left.
//
// Every step on the game folder is made relative to the folder opened once, and never through a
// link in it: a link at "game", at a backup's or staging folder's name or at "integrity.tmp" is
// itself what is renamed or removed, never what it leads to.
//
// What reaches the disk, and in which order, so that a power cut at any moment leaves a working
// game: the staged tree's files and folder entries and the new manifest's temporary file are
// flushed before the first rename; the renames and the committed manifest are flushed (the game
// folder's own flush) before the old tree's backup is touched; repair flushes each restored file
// before its rename; the kept package is flushed before older packages go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/store/archive.h"
#include "launcher/store/game_folder.h"
#include "launcher/store/game_store.h"
#include "platform/fd/folder.h"
#include "platform/tasks/beside.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;
namespace gf = game_folder;

namespace {

const std::string kTree(gf::kTree);
const std::string kPending(gf::kPendingManifest);

// The package kind of a platform: zip for "windows", gzip tar for "macos".
Result<bool> is_zip_for(const std::string& platform) {
  if (platform == "windows") return true;
  if (platform == "macos") return false;
  return std::unexpected(LError::make("err.platform_unsupported", platform));
}

bool is_real_folder(int root, const std::string& name) {
  auto st = fd::status_at(root, name);
  return st && S_ISDIR(st->st_mode);
}

// The entries of the game folder that install and settling care about, by their names.
struct FolderEntries {
  std::vector<std::string> staging;  // anything named "game.new-…": never a whole tree
  std::vector<std::string> backups;  // real folders named as backups, the newest first
  std::vector<std::string> strays;   // anything else named "game.old-…": no backup of ours
};

FolderEntries entries_of(int root) {
  FolderEntries out;
  std::vector<std::pair<struct timespec, std::string>> backups;
  // The names only; each is then looked at relative to the open folder.
  std::vector<std::string> names = fd::names_in(root).value_or(std::vector<std::string>{});
  for (std::string& name : names) {
    const std::string shown = text::from_utf8_lossy(name);
    if (shown.starts_with(gf::kStagingPrefix)) {
      out.staging.push_back(std::move(name));
    } else if (shown.starts_with(gf::kBackupPrefix)) {
      auto st = fd::status_at(root, name);
      if (st && S_ISDIR(st->st_mode) && gf::is_backup_name(name)) {
        backups.emplace_back(st->st_mtim, std::move(name));
      } else {
        out.strays.push_back(std::move(name));
      }
    }
  }
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
  });
  for (auto& b : backups) out.backups.push_back(std::move(b.second));
  return out;
}

}  // namespace

// Settling proves what it keeps instead of trusting names. A tree "holds" a manifest by sizes
// when every file the manifest lists is in it with its listed size (one look at each, nothing hashed):
// a cheap way to pass over what cannot be the manifest's tree. Sizes cannot tell two releases
// apart when the newer keeps every file of the older with its size (an update that only adds
// files, or changes one in place without changing its length), so nothing is kept, committed or
// brought back on sizes alone: the content decides, hashed by the tree check itself (every core,
// and the hash cache where it is valid).
//  - A temporary manifest that verifies, beside no staging folder, means the swap reached its
//    second rename: every way back drops the temporary manifest before its staging folder. With
//    no committed manifest that verifies, it is committed when "game" holds it by content, all of
//    it. Otherwise the files in which the two manifests differ decide (the files they share
//    cannot): it is committed only when "game" agrees with it there; else it is dropped, and
//    when "game" agrees there with the committed one that shows "game" to be its tree.
//  - Backups are removed only once "game" is shown by content to be the committed manifest's
//    tree, and after the game folder was flushed, so that the renames that put that tree there
//    are on disk first. "game" is checked first (with its hash cache), then the backups that hold
//    the manifest by sizes, the newest first, and the first whole one is the manifest's.
//  - A backup that is the manifest's tree when "game" is not returns, and whatever stood at
//    "game" takes a backup's name; with no "game" at all, the newest backup returns, unproven (a
//    backup only ever comes into being by one rename of a whole tree). In every other state
//    nothing whole is removed.
//  - A full proof that found nothing else to report leaves its hash cache, so that the next
//    check does not hash the tree again.
//  - Leftovers at the folder's own names ("integrity.tmp" that is no regular file, the hash
//    cache's temporary file, anything at a staging name, at a backup's name that is no backup,
//    and what a killed extraction left inside "game" under its temporary names and the manifest
//    does not list) are removed without being followed.
std::optional<LocalManifest> GameStore::recover_interrupted_install() const {
  auto opened = fd::open_folder(root_);
  if (!opened) return std::nullopt;
  const int root = opened->fd();

  if (auto st = fd::status_at(root, kPending); st && !S_ISREG(st->st_mode)) (void)disk_->remove_at(root, kPending);
  // Only a write of the hash cache, under the folder's lock, makes this file: what is there now
  // was left by a kill.
  (void)disk_->remove_at(root, std::string(gf::kCacheTemp));

  FolderEntries found = entries_of(root);

  // The tree is looked at only when there is something to prove. A killed extraction's
  // leftovers can be in "game" only after a repair that was cut short: a repair removes the hash
  // cache before it touches the tree, and only a clean check writes it again.
  const bool pending_there = fd::status_at(root, kPending).has_value();
  const bool to_prove = pending_there || !found.backups.empty() || !found.strays.empty();
  const bool repair_cut_short = !fd::status_at(root, std::string(gf::kCache));
  // What is to be proven is read and verified beside the listing of the tree, each on a thread
  // of its own: the committed manifest with the hash cache, and the temporary manifest.
  std::optional<LocalManifest> committed, pending;
  std::optional<integrity::VerifyCache> cache;
  auto read_committed = [&]() noexcept {
    if (!to_prove) return;
    if (auto m = manifest(); m && *m) committed = std::move(**m);
    cache = read_verify_cache();
  };
  auto read_pending = [&]() noexcept {
    if (!pending_there) return;
    if (auto bytes = game_store::read_file_at(*disk_, root, kPending)) {
      if (auto m = integrity::IntegrityManifest::parse_verified(*bytes, verifying_key_))
        pending = LocalManifest{std::move(*m), integrity::sha256_hex(*bytes)};
    }
  };
  gf::Leftovers leftovers;
  bool tree_listed = false;
  {
    tasks::Beside committed_reader(read_committed, to_prove);
    tasks::Beside pending_reader(read_pending, pending_there);
    tree_listed = (to_prove || repair_cut_short) && gf::list_leftovers(root, kTree, leftovers);
  }
  // Beside nothing to prove, the committed manifest is read only when a leftover could be one of
  // its files.
  if (!to_prove && !leftovers.empty()) {
    if (auto m = manifest(); m && *m) committed = std::move(**m);
  }
  auto tree_holds = [&](const integrity::IntegrityManifest& m) { return tree_listed && gf::holds(root, kTree, m); };
  // Whether the folder's flushes so far succeeded: a manifest committed without its flush lets no
  // backup go in this round.
  bool flushed = true;

  // A proof of "game" uses its hash cache where it is valid.
  auto prove_game = [&](const LocalManifest& m, const std::vector<std::string>* at) {
    return gf::prove(game_dir(), m.manifest, m.digest, cache, at);
  };
  // Whether "game" was shown by content to be the committed manifest's tree, and the hash cache
  // of a full proof that found nothing else, written once the manifest it was made for is the
  // committed one.
  bool proven = false;
  std::optional<integrity::VerifyCache> proven_cache;
  // Set once "game" is known to hold the committed manifest by sizes: a proof that found every
  // listed file with its digest shows it.
  bool holds_known = false;
  auto take_proof = [&](gf::Proof proof) {
    proven = proof.holds;
    holds_known = proof.holds && proof.every_file;
    if (proof.clean) proven_cache = std::move(proof.cache);
  };

  if (pending_there) {
    bool commit = false;
    if (pending && found.staging.empty() && tree_listed) {
      if (!committed) {
        // Sizes cannot tell a stale temporary manifest from the tree's own: the whole content
        // decides. (The tree check looks at each file's size before it reads it.)
        take_proof(prove_game(*pending, nullptr));
        commit = proven;
      } else {
        // The files the two manifests share cannot tell their trees apart; where they differ the
        // tree can agree with one of them at most. When it does not agree with the temporary
        // one, what follows proves it the committed one's, or not.
        const std::vector<std::string> differ = gf::differing(committed->manifest, pending->manifest);
        if (!differ.empty()) take_proof(prove_game(*pending, &differ));
        commit = proven;
      }
    }
    if (commit) {
      // A commit that fails leaves the folder as it was found, for the next settling.
      auto done = gf::commit_manifest(*disk_, root);
      if (!done) return std::nullopt;
      flushed = *done;
      committed = std::move(pending);
      game_store::clear_quarantine(game_dir());
    } else {
      (void)disk_->remove_at(root, kPending);
    }
  }

  // Nothing whole is removed, and no backup replaces "game", on names and sizes alone: "game" is
  // the committed manifest's tree only once its content shows it, and so is a backup that
  // returns.
  const bool game_holds = committed && (holds_known || tree_holds(committed->manifest));
  proven = proven && game_holds;
  const bool real_strays = std::any_of(found.strays.begin(), found.strays.end(),
                                       [&](const std::string& s) { return is_real_folder(root, s); });
  if (!proven && game_holds && (!found.backups.empty() || real_strays)) take_proof(prove_game(*committed, nullptr));
  if (!proven && !found.backups.empty()) {
    // The backup that returns: the first that holds the committed manifest by sizes and then by
    // content, the newest first; else, with nothing at "game", the newest, unproven.
    std::optional<std::string> back;
    bool back_proven = false;
    if (committed) {
      for (const std::string& b : found.backups) {
        if (!gf::holds(root, b, committed->manifest)) continue;
        gf::Proof proof = gf::prove(root_ / b, committed->manifest, committed->digest, std::nullopt);
        if (proof.holds) {
          back = b;
          back_proven = true;
          proven_cache.reset();
          if (proof.clean) proven_cache = std::move(proof.cache);
          break;
        }
      }
    }
    const bool nothing_there = !fd::status_at(root, kTree);
    if (!back && nothing_there) back = found.backups.front();
    if (back) {
      std::string aside;
      if (!nothing_there) {
        aside = gf::fresh_name(gf::kBackupPrefix);
        if (disk_->rename_at(root, kTree, root, aside) != 0) return committed;
      }
      if (disk_->rename_at(root, *back, root, kTree) != 0) {
        if (!aside.empty()) (void)disk_->rename_at(root, aside, root, kTree);
        return committed;
      }
      std::erase(found.backups, *back);
      if (!aside.empty()) found.backups.push_back(aside);
      proven = back_proven;
      tree_listed = gf::list_leftovers(root, kTree, leftovers);
    }
  }
  if (!proven) proven_cache.reset();
  // The check at Play need not hash again what the settling just proved.
  if (proven_cache) write_verify_cache(*proven_cache);

  // A backup goes only beside a proven tree, and once the renames that put that tree in place
  // are on disk. A stray that is a real folder could be a whole tree under an odd name: it goes
  // as a backup does; any other stray (a file, a link) holds no tree and goes at once.
  // Why the folder is not known to be flushed: empty when it is.
  std::string unflushed = flushed ? "" : "after the manifest's commit";
  if (proven && flushed && !(found.backups.empty() && found.strays.empty())) {
    if (int err = disk_->sync(root); err != 0)
      unflushed = "(" + std::error_code(err, std::system_category()).message() + ")";
  }
  const bool removable = proven && unflushed.empty();
  if (proven && !removable) {
    std::vector<std::string> kept = found.backups;
    for (const std::string& s : found.strays)
      if (is_real_folder(root, s)) kept.push_back(s);
    if (!kept.empty())
      note(fmt::format("game folder not flushed {}: kept {} until a flush succeeds", unflushed, fmt::join(kept, ", ")));
  }
  if (removable)
    for (const std::string& b : found.backups) gf::discard(*disk_, root, b);
  for (const std::string& s : found.strays)
    if (removable || !is_real_folder(root, s)) gf::discard(*disk_, root, s);
  for (const std::string& s : found.staging) (void)disk_->remove_at(root, s);

  if (tree_listed && !leftovers.empty()) {
    std::set<std::string> listed;
    if (committed)
      for (const integrity::FileEntry& f : committed->manifest.files) listed.insert(f.path);
    if (auto game = disk_->open_folder_at(root, kTree)) {
      for (const std::string& rel : leftovers)
        if (!listed.contains(rel)) gf::remove_below(*disk_, game->fd(), rel);
    }
  }
  return committed;
}

Result<Installed> GameStore::install(std::string_view manifest_bytes, const fs::path& package,
                                     const StoreProgress& progress,
                                     const std::optional<std::string>& package_sha256) const {
  return install_from(manifest_bytes, Package::open(package), progress, package_sha256);
}

Result<Installed> GameStore::install(std::string_view manifest_bytes, const Package& package,
                                     const StoreProgress& progress,
                                     const std::optional<std::string>& package_sha256) const {
  return install_from(manifest_bytes, package, progress, package_sha256);
}

Result<Installed> GameStore::install_from(std::string_view manifest_bytes, const Result<Package>& opened_package,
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
  if (!opened_package) return std::unexpected(opened_package.error());
  const Package& package = *opened_package;
  if (auto ok = check_archive(manifest, package, package_sha256); !ok) return std::unexpected(ok.error());

  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(LError::io("err.disk", ec));
  auto opened = fd::open_folder(root_);
  if (!opened) return std::unexpected(LError::io("err.disk", opened.error()));
  const int root = opened->fd();

  // What a killed install left is settled first; its staging folders and strays go with it, and
  // its backups once the tree in place is proven (never while "game" may not be whole).
  recover_interrupted_install();

  const std::string staging = gf::fresh_name(gf::kStagingPrefix);
  auto drop_staging = [&] { (void)disk_->remove_at(root, staging); };
  report("install", 0, 1);
  auto made = disk_->make_folder_at(root, staging);
  if (!made) return std::unexpected(LError::io("err.disk", made.error()));
  if (auto extracted = archive::extract_at(package.file->fd(), *is_zip, made->fd(), root_ / staging, std::nullopt,
                                           archive::Flush::start, *disk_);
      !extracted) {
    drop_staging();
    return std::unexpected(extracted.error());
  }

  const std::string digest = integrity::sha256_hex(manifest_bytes);
  integrity::VerifyOutcome staged =
      integrity::verify_tree(root_ / staging, manifest, digest, std::nullopt, integrity_progress(progress));
  if (!staged.problems.empty()) {
    drop_staging();
    return std::unexpected(LError::make("err.integrity", game_store::describe(staged.problems)));
  }

  // The new manifest is on disk whole before anything moves; every way back drops it before the
  // staging folder goes (see recover_interrupted_install).
  auto drop_pending = [&] {
    (void)disk_->remove_at(root, kPending);
    drop_staging();
  };
  if (std::error_code failed = gf::write_pending_manifest(*disk_, root, manifest_bytes)) {
    drop_pending();
    return std::unexpected(LError::io("err.disk", failed));
  }
  // The staged tree's files and folder entries, and the temporary manifest's entry, reach the
  // disk before the first rename: one flush of the file system, whose writeback the extraction
  // started file by file.
  if (int err = disk_->sync_file_system(root); err != 0) {
    drop_pending();
    return std::unexpected(LError::io("err.disk", err));
  }

  const std::string backup = gf::fresh_name(gf::kBackupPrefix);
  bool backed_up = false;
  if (fd::status_at(root, kTree)) {
    if (int err = disk_->rename_at(root, kTree, root, backup); err != 0) {
      drop_pending();
      return std::unexpected(LError::make("err.game_running", std::error_code(err, std::system_category()).message()));
    }
    backed_up = true;
  }
  auto put_back = [&] {
    if (backed_up) (void)disk_->rename_at(root, backup, root, kTree);
  };

  if (int err = disk_->rename_at(root, staging, root, kTree); err != 0) {
    put_back();
    drop_pending();
    return std::unexpected(LError::io("err.disk", err));
  }

  // The committed manifest's flush is the game folder's: it also makes both renames durable. The
  // old tree goes only once it succeeded; otherwise the backup stays for the next settling, which
  // removes it after its own flush.
  auto committed = gf::commit_manifest(*disk_, root);
  if (!committed) {
    (void)disk_->rename_at(root, kTree, root, staging);
    put_back();
    drop_pending();
    return std::unexpected(LError::io("err.disk", committed.error()));
  }

  write_verify_cache(staged.cache);
  if (backed_up && *committed) gf::discard(*disk_, root, backup);
  if (backed_up && !*committed)
    note(fmt::format("game folder not flushed after the manifest's commit: kept {} until a flush succeeds", backup));
  keep_package(package);
  const fs::path game = game_dir();
  game_store::clear_quarantine(game);
  return Installed{manifest.version, game_store::path_text(integrity::join_rel(game, manifest.main))};
}

Result<VerifyReport> GameStore::repair(const fs::path& package, const std::vector<integrity::Problem>& problems,
                                       const StoreProgress& progress,
                                       const std::optional<std::string>& package_sha256) const {
  return repair_from(Package::open(package), problems, progress, package_sha256);
}

Result<VerifyReport> GameStore::repair(const Package& package, const std::vector<integrity::Problem>& problems,
                                       const StoreProgress& progress,
                                       const std::optional<std::string>& package_sha256) const {
  return repair_from(package, problems, progress, package_sha256);
}

Result<VerifyReport> GameStore::repair_from(const Result<Package>& opened_package,
                                            const std::vector<integrity::Problem>& problems,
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
  if (!opened_package) return std::unexpected(opened_package.error());
  const Package& package = *opened_package;
  if (auto ok = check_archive(manifest, package, package_sha256); !ok) return std::unexpected(ok.error());
  report("install", 0, 1);

  // The tree is mended in place only when "game" is a real folder of the game folder, opened once
  // without following a link: every removal and extraction below works in that open folder, so a
  // link put at "game" meanwhile is never followed into someone else's folder. Otherwise the
  // check below still finds the problems, and the caller's full install puts a real tree in place.
  const fs::path game = game_dir();
  auto opened = fd::open_folder(root_);
  std::optional<fd::File> tree;
  if (opened) {
    if (auto real = disk_->open_folder_at(opened->fd(), kTree)) tree = std::move(*real);
    // The hash cache goes before anything in the tree changes, so that the check below hashes
    // every file, and so that a repair cut short is known by its absence (see
    // recover_interrupted_install).
    (void)disk_->remove_at(opened->fd(), std::string(gf::kCache));
  }
  std::set<std::string> only;
  for (const integrity::Problem& p : problems) {
    if (!tree) break;
    if (p.kind != integrity::ProblemKind::Extra) {
      if (!p.path.empty()) only.insert(p.path);
      continue;
    }
    // remove_below refuses any path that would leave the tree.
    gf::remove_below(*disk_, tree->fd(), p.path);
  }
  // The check finds a folder where a file belongs "modified", and the files below anything that
  // stands where a folder belongs "missing": extraction makes only real folders, and its rename
  // replaces anything but a folder, so what is in the way goes first, as an extra entry does.
  // What cannot go is the disk's failure, named with its place; nothing is extracted, and the
  // next check finds the tree as the previous one did, less what went.
  if (tree) {
    if (auto blocked = gf::make_way_below(*disk_, tree->fd(), only)) {
      LError e = LError::io("err.disk", blocked->error);
      e.detail = fmt::format("{}: {}", game_store::path_text(game / blocked->place), e.detail);
      return std::unexpected(std::move(e));
    }
  }
  if (!only.empty()) {
    if (auto extracted = archive::extract_at(package.file->fd(), *is_zip, tree->fd(), game, only,
                                             archive::Flush::each_file, *disk_);
        !extracted)
      return std::unexpected(extracted.error());
  }
  auto checked = verify(integrity_progress(progress));
  if (!checked) return std::unexpected(checked.error());
  game_store::clear_quarantine(game);
  return std::move(checked->report);
}
