#include "platform/fd/disk.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fd/folder.h"
#include "platform/fd/regular.h"

namespace fd {

int RealDisk::sync(int fd) { return fd::sync(fd); }

int RealDisk::sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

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

Disk& real_disk() {
  static RealDisk disk;
  return disk;
}

}  // namespace fd
