// The one owner of an open file descriptor: closed when the owner goes away (which also releases
// a flock taken through it). Movable, never copied.
#pragma once

#include <string_view>

namespace fd {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership: the descriptor is no longer closed here.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// write(2) of all of `bytes`, retrying on EINTR and short writes: 0, or the errno of the failure
// (EIO for a write that takes nothing).
int write_all(int fd, std::string_view bytes);

}  // namespace fd
