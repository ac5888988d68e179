// The steps on the program's own folders that decide whether something already on disk may go:
// flushes, renames and removals, and the opens of what they work on, each relative to an open
// folder and never through a link in it.
//
// Whatever decides whether an old tree or an older file is removed takes these steps through a
// Disk, so that a test can make any one of them fail, or change the folder between two of them,
// and see what is left. The real implementation, real_disk(), hands each step to the system; it
// holds no state and may be used from any thread at once. A test implementation that counts,
// fails or interleaves steps lives with the test fixtures.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd/file.h"

namespace fd {

class Disk {
 public:
  virtual ~Disk() = default;

  // Flushes the open file or folder `fd` to stable storage (fsync): 0, or the errno of the failure.
  virtual int sync(int fd) = 0;
  // Flushes the data of the open file `fd` and what is needed to read it back (fdatasync).
  virtual int sync_data(int fd) = 0;
  // Flushes everything written to the file system that holds `fd` (syncfs).
  virtual int sync_file_system(int fd) = 0;
  // Renames the entry `from` of the open folder `from_dir` to `to` in `to_dir` (renameat): a link
  // is renamed itself, never followed. 0 or the errno.
  virtual int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
  // Unlinks the entry `name` of `folder`, which must be no folder: 0 or the errno (ENOENT when
  // nothing stands there).
  virtual int unlink_at(int folder, const std::string& name) = 0;
  // Removes whatever stands at `name` in `folder`, a folder with everything in it, as
  // fd::remove_at does; a missing entry is no error.
  virtual std::error_code remove_at(int folder, const std::string& name) = 0;
  // Opens the real folder `name` of `folder`, as fd::open_folder_at does (a link is refused).
  virtual std::expected<File, std::error_code> open_folder_at(int folder, const std::string& name) = 0;
  // Creates the folder `name` of `folder` when missing and opens it, as fd::make_folder_at does.
  virtual std::expected<File, std::error_code> make_folder_at(int folder, const std::string& name) = 0;
  // Opens the regular file `name` of `folder`, as fd::open_regular_at does.
  virtual std::expected<File, std::error_code> open_regular_at(int folder, const std::string& name,
                                                               int flags = O_RDONLY, mode_t mode = 0) = 0;
};

// Every step done by the system, at once.
class RealDisk : public Disk {
 public:
  int sync(int fd) override;
  int sync_data(int fd) override;
  int sync_file_system(int fd) override;
  int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int unlink_at(int folder, const std::string& name) override;
  std::error_code remove_at(int folder, const std::string& name) override;
  std::expected<File, std::error_code> open_folder_at(int folder, const std::string& name) override;
  std::expected<File, std::error_code> make_folder_at(int folder, const std::string& name) override;
  std::expected<File, std::error_code> open_regular_at(int folder, const std::string& name, int flags = O_RDONLY,
                                                       mode_t mode = 0) override;
};

// Creates the folder `path` when it is missing, with its missing parents, and opens it. The
// folders above it are followed when they are links (they are the user's to place), a link at its
// own name is refused (FileError::symbolic_link) rather than followed, as make_folder_at does.
std::expected<File, std::error_code> make_own_folder(Disk& disk, const std::filesystem::path& path);

// The one RealDisk of the program (it has no state to share).
Disk& real_disk();

}  // namespace fd
