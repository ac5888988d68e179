/*
 * RealDisk passes each step straight to the matching fd:: function, or to renameat and unlinkat,
 * giving 0 or the errno of the failure. make_own_folder first makes any missing folders above a
 * path with std::filesystem, which follows links there. It then opens the folder just above and
 * makes and opens the last name relative to it through the given Disk.
 */
#include "platform/fd/disk.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fd/folder.h"
#include "platform/fd/regular.h"

namespace fd {

int RealDisk::sync(int fd) { return fd::sync(fd); }

int RealDisk::sync_data(int fd) { return fd::sync_data(fd); }

int RealDisk::sync_file_system(int fd) { return fd::sync_file_system(fd); }

int RealDisk::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int RealDisk::unlink_at(int folder, const std::string& name) {
  return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
}

std::error_code RealDisk::remove_at(int folder, const std::string& name) { return fd::remove_at(folder, name); }

std::expected<File, std::error_code> RealDisk::open_folder_at(int folder, const std::string& name) {
  return fd::open_folder_at(folder, name);
}

std::expected<File, std::error_code> RealDisk::make_folder_at(int folder, const std::string& name) {
  return fd::make_folder_at(folder, name);
}

std::expected<File, std::error_code> RealDisk::open_regular_at(int folder, const std::string& name, int flags,
                                                               mode_t mode) {
  return fd::open_regular_at(folder, name.c_str(), flags, mode);
}

std::expected<File, std::error_code> make_own_folder(Disk& disk, const std::filesystem::path& path) {
  // A trailing slash leaves no filename, so "ours/missing/downloads/" becomes
  // "ours/missing/downloads" and the last real name is the one made.
  const std::filesystem::path own = path.has_filename() ? path : path.parent_path();
  std::error_code ec;
  if (own.has_parent_path()) std::filesystem::create_directories(own.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // For a bare name such as "downloads" the parent is empty, and open_folder opens the working
  // folder in its place.
  auto above = fd::open_folder(own.parent_path());
  if (!above) return std::unexpected(above.error());
  return disk.make_folder_at(above->fd(), own.filename().string());
}

Disk& real_disk() {
  static RealDisk disk;
  return disk;
}

}  // namespace fd
