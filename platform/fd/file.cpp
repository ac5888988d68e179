/*
 * File closes the descriptor it owns when it goes away or takes another by move; write_all writes
 * a whole buffer through repeated write calls.
 */
#include "platform/fd/file.h"

#include <errno.h>
#include <unistd.h>

namespace fd {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps a File from closing the descriptor it would then take back.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would take nothing again
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace fd
