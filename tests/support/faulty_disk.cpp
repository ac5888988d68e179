#include "tests/support/faulty_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace test_support {

namespace {

// The path of the open file or folder `fd`, as the system keeps it.
std::string path_of(int fd) {
  if (fd == AT_FDCWD) return ".";
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : "fd " + std::to_string(fd);
}

std::string entry_of(int fd, const std::string& name) {
  if (name.empty()) return path_of(fd);
  return fd == AT_FDCWD ? name : path_of(fd) + "/" + name;
}

const char* kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::sync: return "sync";
    case StepKind::sync_data: return "sync_data";
    case StepKind::sync_file_system: return "sync_file_system";
    case StepKind::rename: return "rename";
    case StepKind::unlink: return "unlink";
    case StepKind::remove: return "remove";
    case StepKind::open_folder: return "open_folder";
    case StepKind::make_folder: return "make_folder";
    case StepKind::open_regular: return "open_regular";
  }
  return "?";
}

std::error_code code(int error) { return {error, std::system_category()}; }

}  // namespace

std::string to_string(const DiskStep& step) {
  std::string out = std::string(kind_name(step.kind)) + " " + step.path;
  if (step.kind == StepKind::rename) out += " -> " + step.to;
  return out;
}

bool flushes_or_moves(const DiskStep& step) {
  return step.kind == StepKind::sync || step.kind == StepKind::sync_data || step.kind == StepKind::sync_file_system ||
         step.kind == StepKind::rename;
}

void FaultyDisk::fail_nth(std::function<bool(const DiskStep&)> which, size_t n, int error) {
  auto seen = std::make_shared<size_t>(0);
  fault = [which = std::move(which), n, error, seen](const DiskStep& step) {
    if (!which(step)) return 0;
    return (*seen)++ == n ? error : 0;
  };
}

std::vector<DiskStep> FaultyDisk::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

int FaultyDisk::ask(StepKind kind, int fd, const std::string& name, int to_fd, const std::string& to) {
  DiskStep step{kind, entry_of(fd, name), to_fd == -1 ? std::string() : entry_of(to_fd, to), 0};
  std::function<int(const DiskStep&)> fails;
  std::function<void(const DiskStep&)> runs_before;
  {
    std::lock_guard lock(mutex_);
    step.index = steps_.size();
    steps_.push_back(step);
    fails = fault;
    runs_before = before;
  }
  if (fails) {
    if (int error = fails(step)) return error;
  }
  if (runs_before) runs_before(step);
  return 0;
}

int FaultyDisk::sync(int fd) {
  if (int e = ask(StepKind::sync, fd)) return e;
  return RealDisk::sync(fd);
}

int FaultyDisk::sync_data(int fd) {
  if (int e = ask(StepKind::sync_data, fd)) return e;
  return RealDisk::sync_data(fd);
}

int FaultyDisk::sync_file_system(int fd) {
  if (int e = ask(StepKind::sync_file_system, fd)) return e;
  return RealDisk::sync_file_system(fd);
}

int FaultyDisk::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (int e = ask(StepKind::rename, from_dir, from, to_dir, to)) return e;
  return RealDisk::rename_at(from_dir, from, to_dir, to);
}

int FaultyDisk::unlink_at(int folder, const std::string& name) {
  if (int e = ask(StepKind::unlink, folder, name)) return e;
  return RealDisk::unlink_at(folder, name);
}

std::error_code FaultyDisk::remove_at(int folder, const std::string& name) {
  if (int e = ask(StepKind::remove, folder, name)) return code(e);
  return RealDisk::remove_at(folder, name);
}

std::expected<fd::File, std::error_code> FaultyDisk::open_folder_at(int folder, const std::string& name) {
  if (int e = ask(StepKind::open_folder, folder, name)) return std::unexpected(code(e));
  return RealDisk::open_folder_at(folder, name);
}

std::expected<fd::File, std::error_code> FaultyDisk::make_folder_at(int folder, const std::string& name) {
  if (int e = ask(StepKind::make_folder, folder, name)) return std::unexpected(code(e));
  return RealDisk::make_folder_at(folder, name);
}

std::expected<fd::File, std::error_code> FaultyDisk::open_regular_at(int folder, const std::string& name, int flags,
                                                                     mode_t mode) {
  if (int e = ask(StepKind::open_regular, folder, name)) return std::unexpected(code(e));
  return RealDisk::open_regular_at(folder, name, flags, mode);
}

}  // namespace test_support
