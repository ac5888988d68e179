#include "platform/fd/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace fd {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<File, int> File::open_read(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

}  // namespace fd
