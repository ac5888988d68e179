#include "launcher/store/game_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "guard/digest.h"
#include "guard/walk.h"
#include "platform/fd/folder.h"
#include "platform/tasks/beside.h"

namespace game_folder {

namespace {

bool is_extraction_leftover(std::string_view name) {
  return name.size() > kExtractSuffix.size() + 1 && name.front() == '.' && name.ends_with(kExtractSuffix);
}

// Adds what a killed extraction left below the open folder `dir` (whose relative path is `rel`)
// to `out`; an entry that the listing shows to be no folder costs no lstat.
bool list_into(int dir, const std::string& rel, Leftovers& out) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return false;
  }
  bool whole = true;
  std::string path;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      whole = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    path.assign(rel);
    if (!path.empty()) path += '/';
    path += name;
    const bool leftover = is_extraction_leftover(name);
    if (!leftover && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = false;
      break;
    }
    // A folder at an extraction's temporary name is a leftover as a file there is.
    if (S_ISDIR(st.st_mode) && !leftover) {
      auto inner = fd::open_folder_at(dir, entry->d_name);
      if (!inner || !list_into(inner->fd(), path, out)) {
        whole = false;
        break;
      }
      continue;
    }
    if (leftover) out.push_back(path);
  }
  ::closedir(listing);
  return whole;
}

// The folder that holds the relative path `rel` ("/"-separated) below the open folder `tree`,
// reached one real folder at a time, and the last part of `rel`. No folder (-1) when a folder on
// the way is missing or is no real folder, or when `rel` has an empty, "." or ".." part: only a
// path below the tree is ever reached. When a folder on the way could not be opened, its relative
// path and why.
class Below {
 public:
  Below(fd::Disk& disk, int tree, std::string_view rel) {
    for (size_t start = 0;;) {
      const size_t slash = rel.find('/', start);
      const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (part.empty() || part == "." || part == "..") return;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    int dir = tree;
    size_t start = 0;
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
      auto inner = disk.open_folder_at(dir, std::string(rel.substr(start, slash - start)));
      if (!inner) {
        stuck_at_ = rel.substr(0, slash);
        error_ = inner.error();
        return;
      }
      at_ = std::move(*inner);
      dir = at_.fd();
      start = slash + 1;
    }
    folder_ = dir;
    name_ = rel.substr(start);
  }

  int folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& stuck_at() const { return stuck_at_; }
  const std::error_code& error() const { return error_; }

 private:
  fd::File at_;
  int folder_ = -1;
  std::string name_;
  std::string stuck_at_;
  std::error_code error_;
};

}  // namespace

std::string fresh_name(std::string_view prefix) {
  return std::string(prefix) + integrity::hex(integrity::random_bytes(4));
}

bool is_backup_name(std::string_view name) {
  if (!name.starts_with(kBackupPrefix) || name.size() != kBackupPrefix.size() + 8) return false;
  for (char c : name.substr(kBackupPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool list_leftovers(int root, const std::string& name, Leftovers& out) {
  out.clear();
  auto folder = fd::open_folder_at(root, name);
  return folder && list_into(folder->fd(), "", out);
}

bool holds(int root, const std::string& name, const integrity::IntegrityManifest& manifest) {
  auto opened = fd::open_folder_at(root, name);
  if (!opened) return false;
  const int tree = opened->fd();
  // Every folder on the way is looked at first: each must be a real folder, so that no look at a
  // file below follows a link.
  std::unordered_set<std::string_view> folders;
  for (const integrity::FileEntry& f : manifest.files) {
    const std::string_view path = f.path;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  struct stat st {};
  for (std::string_view folder : folders) {
    if (::fstatat(tree, std::string(folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return false;
  }
  // One look at each listed file, shared out among the cores; the first that does not hold ends
  // the search.
  const std::vector<integrity::FileEntry>& files = manifest.files;
  std::atomic<bool> all{true};
  std::atomic<size_t> next{0};
  constexpr size_t kBatch = 256;
  auto look = [&]() noexcept {
    struct stat at {};
    for (size_t start = next.fetch_add(kBatch); start < files.size() && all; start = next.fetch_add(kBatch)) {
      for (size_t i = start; i < std::min(start + kBatch, files.size()); ++i) {
        const integrity::FileEntry& f = files[i];
        if (::fstatat(tree, f.path.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(at.st_mode) ||
            static_cast<uint64_t>(at.st_size) != f.size) {
          all = false;
          return;
        }
      }
    }
  };
  const size_t helpers = std::min<size_t>(integrity::default_hash_workers(), files.size() / kBatch);
  {
    std::vector<std::unique_ptr<tasks::Beside>> beside;
    for (size_t i = 1; i < helpers; ++i) beside.push_back(std::make_unique<tasks::Beside>(look));
    look();
  }
  return all;
}

void remove_below(fd::Disk& disk, int tree, std::string_view rel) {
  Below below(disk, tree, rel);
  if (below.folder() >= 0) (void)disk.remove_at(below.folder(), below.name());
}

std::optional<Blocked> make_way_below(fd::Disk& disk, int tree, const std::set<std::string>& files) {
  // Every folder on the way, each once; a folder comes before the folders below it ("a" sorts
  // before "a/b"), and every folder before the files, so a place is looked at only once what
  // stands above it is a real folder or gone.
  std::set<std::string_view> folders;
  for (const std::string& file : files) {
    const std::string_view path = file;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  // Removes what stands at `place` when `in_the_way` says it is. Most places hold what belongs
  // there (a real folder, a file, or nothing): one look (links on the way followed, it only
  // decides whether to go on) spares them the walk.
  struct stat st {};
  auto clear = [&](const std::string& place, bool (*in_the_way)(mode_t)) -> std::optional<Blocked> {
    if (::fstatat(tree, place.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !in_the_way(st.st_mode)) return std::nullopt;
    Below below(disk, tree, place);
    if (below.folder() < 0) {
      // A folder on the way that went meanwhile leaves nothing in the way; anything else that
      // stands there now (a link put in its place) is not passed.
      if (!below.error() || below.error() == std::errc::no_such_file_or_directory) return std::nullopt;
      return Blocked{below.stuck_at(), below.error()};
    }
    auto leaf = fd::status_at(below.folder(), below.name());
    if (!leaf || !in_the_way(leaf->st_mode)) return std::nullopt;
    if (std::error_code failed = disk.remove_at(below.folder(), below.name())) return Blocked{place, failed};
    return std::nullopt;
  };
  for (std::string_view folder : folders)
    if (auto blocked = clear(std::string(folder), [](mode_t m) { return !S_ISDIR(m); })) return blocked;
  for (const std::string& file : files)
    if (auto blocked = clear(file, [](mode_t m) { return S_ISDIR(m); })) return blocked;
  return std::nullopt;
}

std::vector<std::string> differing(const integrity::IntegrityManifest& a, const integrity::IntegrityManifest& b) {
  std::unordered_map<std::string_view, const integrity::FileEntry*> in_a;
  for (const integrity::FileEntry& f : a.files) in_a.emplace(f.path, &f);
  std::vector<std::string> out;
  for (const integrity::FileEntry& f : b.files) {
    auto found = in_a.find(f.path);
    if (found == in_a.end()) {
      out.push_back(f.path);
      continue;
    }
    const integrity::FileEntry& other = *found->second;
    if (other.size != f.size || !integrity::digests_equal(other.sha256, f.sha256)) out.push_back(f.path);
    in_a.erase(found);
  }
  for (const integrity::FileEntry& f : a.files)
    if (in_a.contains(f.path)) out.push_back(f.path);
  return out;
}

Proof prove(const std::filesystem::path& tree, const integrity::IntegrityManifest& manifest,
            std::string_view manifest_sha256, std::optional<integrity::VerifyCache> cache,
            const std::vector<std::string>* at) {
  const integrity::IntegrityManifest* checked = &manifest;
  integrity::IntegrityManifest only;
  std::unordered_set<std::string_view> unlisted;  // paths of `at` that the manifest does not list
  if (at) {
    only.schema = manifest.schema;
    only.version = manifest.version;
    only.platform = manifest.platform;
    only.main = manifest.main;
    only.archive = manifest.archive;
    unlisted.insert(at->begin(), at->end());
    const std::unordered_set<std::string_view> wanted(at->begin(), at->end());
    for (const integrity::FileEntry& f : manifest.files) {
      if (wanted.contains(f.path)) {
        only.files.push_back(f);
        unlisted.erase(f.path);
      }
    }
    checked = &only;
  }
  integrity::VerifyOutcome out = integrity::verify_tree(tree, *checked, manifest_sha256, std::move(cache), nullptr);
  Proof proof;
  proof.holds = std::none_of(out.problems.begin(), out.problems.end(), [&](const integrity::Problem& p) {
    return p.kind != integrity::ProblemKind::Extra || unlisted.contains(p.path);
  });
  // The walk reports every entry that the check does not list, links included, without
  // following them.
  for (const std::string& rel : out.unlisted)
    if (unlisted.contains(rel)) proof.holds = false;
  proof.every_file = checked->files.size() == manifest.files.size();
  proof.clean = proof.every_file && out.problems.empty();
  proof.cache = std::move(out.cache);
  return proof;
}

std::error_code write_pending_manifest(fd::Disk& disk, int root, std::string_view bytes) {
  auto file = disk.open_regular_at(root, std::string(kPendingManifest), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return file.error();
  if (int err = fd::write_all(file->fd(), bytes); err != 0) return {err, std::system_category()};
  if (int err = disk.sync(file->fd()); err != 0) return {err, std::system_category()};
  return {};
}

std::expected<bool, int> commit_manifest(fd::Disk& disk, int root) {
  if (int err = disk.rename_at(root, std::string(kPendingManifest), root, std::string(kManifest)); err != 0)
    return std::unexpected(err);
  return disk.sync(root) == 0;
}

void discard(fd::Disk& disk, int root, const std::string& name) {
  const std::string moved = fresh_name(kStagingPrefix);
  if (disk.rename_at(root, name, root, moved) == 0) (void)disk.remove_at(root, moved);
}

}  // namespace game_folder
