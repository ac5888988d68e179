#include "launcher/shell/write_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <system_error>

#include "platform/fd/disk.h"
#include "platform/fd/file.h"

namespace files {

namespace {

namespace fs = std::filesystem;

LError io_error(int errno_value) { return LError::io("err.disk", errno_value); }

using Clock = std::chrono::steady_clock;

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Takes the exclusive lock on the open sibling, waiting until `deadline` at most (kNoDeadline:
// as long as it takes). Returns 0, or the errno of a real failure, EWOULDBLOCK when the deadline
// passed; a file system that cannot lock counts as success (the write then goes ahead unguarded).
int lock_exclusive(int fd, Clock::time_point deadline) {
  const bool bounded = deadline != kNoDeadline;
  while (::flock(fd, bounded ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL) return 0;
    if (errno != EWOULDBLOCK || Clock::now() >= deadline) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Opens and locks the sibling at `tmp`, a regular file only: a link there is not followed and a
// pipe or device is refused without waiting. While this writer waited for the lock, the holder
// may have renamed the very file it opened over the target; it must then not be touched, so the
// lock counts only when `tmp` itself (not what a link there leads to) still names the locked
// file. Returns the descriptor or the error.
std::expected<int, std::error_code> open_locked(fd::Disk& disk, int dir, const std::string& tmp,
                                                Clock::time_point deadline) {
  auto system_error = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
  for (;;) {
    auto opened = disk.open_regular_at(dir, tmp, O_WRONLY | O_CREAT, 0666);
    if (!opened) return std::unexpected(opened.error());
    fd::File guard = std::move(*opened);
    if (int err = lock_exclusive(guard.fd(), deadline); err != 0) return system_error(err);
    struct stat held {};
    struct stat named {};
    if (::fstat(guard.fd(), &held) != 0) return system_error(errno);
    if (::fstatat(dir, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // renamed away while we waited: start again
      return system_error(errno);
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    return guard.release();
  }
}

}  // namespace

fs::path temp_sibling(const fs::path& target) {
  const std::string name = target.filename().string();
  // The stem ends at the last dot, except that a leading dot starts the name rather than an
  // extension (".x" has none; ".x.json" has "json").
  const size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // A target that already ends in ".tmp" would be its own sibling and be rewritten in place;
  // it goes through "<name>.tmp" instead.
  if (stem + ".tmp" == name) return target.parent_path() / (name + ".tmp");
  return target.parent_path() / (stem + ".tmp");
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, std::nullopt);
}

namespace {

// The folder of `target`, created with its missing parents and opened; EISDIR for a target
// without a file name.
Result<fd::File> open_parent(const fs::path& target) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(io_error(EISDIR));
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(LError::io("err.disk", ec));
  }
  fd::File opened(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.is_open()) return std::unexpected(io_error(errno));
  return opened;
}

// The temporary sibling's name of the entry `name`.
std::string sibling_name(const std::string& name) { return temp_sibling(fs::path(name)).filename().string(); }

// The sibling of `name` in the open folder `dir` written with `bytes`, flushed, and still
// locked: its descriptor.
Result<fd::File> write_sibling(fd::Disk& disk, int dir, const std::string& name, std::string_view bytes,
                               Clock::time_point deadline) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(io_error(EISDIR));
  auto opened = open_locked(disk, dir, sibling_name(name), deadline);
  if (!opened) return std::unexpected(LError::io("err.disk", opened.error()));
  fd::File file(*opened);

  // A previous writer that failed may have left a longer file behind.
  if (::ftruncate(file.fd(), 0) != 0) return std::unexpected(io_error(errno));
  if (int err = fd::write_all(file.fd(), bytes); err != 0) return std::unexpected(io_error(err));
  // The data reaches the disk before the name does, so a crash never leaves a short target.
  if (int err = disk.sync(file.fd()); err != 0) return std::unexpected(io_error(err));
  return file;
}

// Renames the sibling of `name` over it in the open folder `dir`, then flushes the folder to make
// the rename durable. Best effort, that flush: the new file is already in place.
Result<void> commit_at(fd::Disk& disk, int dir, const std::string& name) {
  if (int err = disk.rename_at(dir, sibling_name(name), dir, name); err != 0) return std::unexpected(io_error(err));
  (void)disk.sync(dir);
  return {};
}

Result<void> write_at(fd::Disk& disk, int dir, const std::string& name, std::string_view bytes,
                      Clock::time_point deadline) {
  auto written = write_sibling(disk, dir, name, bytes, deadline);
  if (!written) return std::unexpected(written.error());
  // Renamed while the lock is held: the next writer then finds the name gone and starts over.
  return commit_at(disk, dir, name);
}

}  // namespace

Result<void> write_atomic(const fs::path& target, std::string_view bytes,
                          std::optional<std::chrono::milliseconds> lock_wait) {
  const Clock::time_point deadline = lock_wait ? Clock::now() + *lock_wait : kNoDeadline;
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(dir.error());
  return write_at(fd::real_disk(), dir->fd(), target.filename().string(), bytes, deadline);
}

Result<void> write_atomic_at(int folder, const std::string& name, std::string_view bytes, fd::Disk& disk) {
  return write_at(disk, folder, name, bytes, kNoDeadline);
}

Result<void> write_temp(const fs::path& target, std::string_view bytes) {
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(dir.error());
  auto written = write_sibling(fd::real_disk(), dir->fd(), target.filename().string(), bytes, kNoDeadline);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> commit_temp(const fs::path& target) {
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(dir.error());
  return commit_at(fd::real_disk(), dir->fd(), target.filename().string());
}

}  // namespace files
