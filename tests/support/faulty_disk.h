// A Disk for tests: every step is done by the system as RealDisk does it, and is first recorded
// (its kind, and the path of what it works on, read back from the open folder), then offered to
// `fault`, which may fail it with an errno instead of doing it, and to `before`, which may change
// the folder just before it runs (swap a link in, say). A test runs an operation once cleanly to
// count its steps, then again failing step k, for every k.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd/disk.h"

namespace test_support {

enum class StepKind { sync, sync_data, sync_file_system, rename, unlink, remove, open_folder, make_folder, open_regular };

struct DiskStep {
  StepKind kind;
  std::string path;  // what the step works on: the file, folder or entry (a rename's source)
  std::string to;    // a rename's target
  size_t index = 0;  // among all steps that this disk was asked to take
};

// "sync /tmp/x/store", "rename /tmp/x/store/game.new-1 -> /tmp/x/store/game".
std::string to_string(const DiskStep& step);

// True for the steps that make something durable or move it: the flushes and the renames.
bool flushes_or_moves(const DiskStep& step);

class FaultyDisk : public fd::RealDisk {
 public:
  // Returns 0 to let the step run, or the errno with which it fails without running.
  std::function<int(const DiskStep&)> fault;
  // Runs before a step that is let through.
  std::function<void(const DiskStep&)> before;

  // Fails the `n`th (from 0) of the steps that `which` selects, with `error`; the others run.
  void fail_nth(std::function<bool(const DiskStep&)> which, size_t n, int error = EIO);

  // Every step asked for so far, failed ones included, in order.
  std::vector<DiskStep> steps() const;

  int sync(int fd) override;
  int sync_data(int fd) override;
  int sync_file_system(int fd) override;
  int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int unlink_at(int folder, const std::string& name) override;
  std::error_code remove_at(int folder, const std::string& name) override;
  std::expected<fd::File, std::error_code> open_folder_at(int folder, const std::string& name) override;
  std::expected<fd::File, std::error_code> make_folder_at(int folder, const std::string& name) override;
  std::expected<fd::File, std::error_code> open_regular_at(int folder, const std::string& name, int flags = O_RDONLY,
                                                           mode_t mode = 0) override;

 private:
  // Records the step and gives the errno it fails with (0: it runs, after `before`).
  int ask(StepKind kind, int fd, const std::string& name = {}, int to_fd = -1, const std::string& to = {});

  mutable std::mutex mutex_;
  std::vector<DiskStep> steps_;
};

}  // namespace test_support
