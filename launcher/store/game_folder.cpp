#include "launcher/store/game_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guard/digest.h"
#include "platform/fd/folder.h"

namespace game_folder {

namespace {

bool is_extraction_leftover(std::string_view name) {
  return name.size() > kExtractSuffix.size() + 1 && name.front() == '.' && name.ends_with(kExtractSuffix);
}

// Adds the regular files below the open folder `dir` (whose relative path is `rel`) to `out`,
// with their sizes when `sizes` is set; without, only the leftovers are looked for, and an entry
// that the listing shows to be no folder costs no lstat.
bool list_into(int dir, const std::string& rel, bool sizes, TreeListing& out) {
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
    if (!sizes && !leftover && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      auto inner = fd::open_folder_at(dir, entry->d_name);
      if (!inner || !list_into(inner->fd(), path, sizes, out)) {
        whole = false;
        break;
      }
      continue;
    }
    if (leftover) out.extraction_leftovers.push_back(path);
    if (sizes && S_ISREG(st.st_mode)) out.sizes.emplace(path, static_cast<uint64_t>(st.st_size));
  }
  ::closedir(listing);
  return whole;
}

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

bool list_tree(int root, const std::string& name, TreeListing& out, bool sizes) {
  out = TreeListing{};
  out.has_sizes = sizes;
  auto folder = fd::open_folder_at(root, name);
  return folder && list_into(folder->fd(), "", sizes, out);
}

bool holds(const TreeListing& listing, const integrity::IntegrityManifest& manifest) {
  if (!listing.has_sizes) return false;
  for (const integrity::FileEntry& f : manifest.files) {
    auto found = listing.sizes.find(f.path);
    if (found == listing.sizes.end() || found->second != f.size) return false;
  }
  return true;
}

void remove_below(fd::Disk& disk, int tree, std::string_view rel) {
  // Only a path below the folder: no empty, "." or ".." part.
  for (size_t start = 0;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fd::File at;
  int dir = tree;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    auto inner = disk.open_folder_at(dir, std::string(rel.substr(start, slash - start)));
    if (!inner) return;
    at = std::move(*inner);
    dir = at.fd();
    start = slash + 1;
  }
  (void)disk.remove_at(dir, std::string(rel.substr(start)));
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
