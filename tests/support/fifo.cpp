#include "tests/support/fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace test_support {

std::unique_ptr<FifoPeer> FifoPeer::feeding(const std::filesystem::path& path, std::string bytes) {
  return std::unique_ptr<FifoPeer>(new FifoPeer(path, true, std::move(bytes)));
}

std::unique_ptr<FifoPeer> FifoPeer::listening(const std::filesystem::path& path) {
  return std::unique_ptr<FifoPeer>(new FifoPeer(path, false, {}));
}

FifoPeer::FifoPeer(std::filesystem::path path, bool feed, std::string bytes)
    : path_(std::move(path)), feed_(feed), bytes_(std::move(bytes)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
    done_ = true;
    return;
  }
  // The pipe itself, reachable through /proc/self/fd even after something else replaced it at
  // the path: the thread and finish() open it there, never whatever the path names by then.
  pipe_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
  thread_ = std::thread([this] {
    // A reader that goes away makes the feed's write fail with EPIPE rather than end the tests.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string pipe = "/proc/self/fd/" + std::to_string(pipe_);
    const int fd = ::open(pipe.c_str(), (feed_ ? O_WRONLY : O_RDONLY) | O_CLOEXEC);  // waits for a partner
    if (fd >= 0) {
      if (feed_) {
        for (size_t done = 0; done < bytes_.size();) {
          const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      } else {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          bytes_.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
    }
    done_ = true;
  });
}

void FifoPeer::finish() {
  // The other end, opened without waiting, lets the thread's open return; it is tried again
  // until the thread has ended, since the thread may not have reached its open yet.
  const std::string pipe = "/proc/self/fd/" + std::to_string(pipe_);
  while (!done_) {
    const int fd = ::open(pipe.c_str(), (feed_ ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

FifoPeer::~FifoPeer() { finish(); }

std::string FifoPeer::received() {
  finish();
  return feed_ ? std::string() : bytes_;
}

}  // namespace test_support
