// A named pipe in a file's place, with a thread at its other end, for tests of code that must
// refuse it. Code that opens the pipe as if it were a file would wait forever for a partner; the
// thread is that partner, so such code does not hang the test but does what shows the fault: it
// reads the bytes the thread feeds it, or the thread receives what it writes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

class FifoPeer {
 public:
  // A pipe at `path` whose first reader is given `bytes` followed by the end of the file.
  static std::unique_ptr<FifoPeer> feeding(const std::filesystem::path& path, std::string bytes);
  // A pipe at `path` that keeps everything its first writer writes, up to the writer's close.
  static std::unique_ptr<FifoPeer> listening(const std::filesystem::path& path);

  // Ends the thread: when nobody opened the pipe, the other end is opened and closed here so
  // that the thread's own open returns, also when the pipe was removed or renamed meanwhile.
  ~FifoPeer();
  FifoPeer(const FifoPeer&) = delete;
  FifoPeer& operator=(const FifoPeer&) = delete;

  // What a writer wrote into a listening pipe; ends the thread first.
  std::string received();

 private:
  FifoPeer(std::filesystem::path path, bool feed, std::string bytes);
  void finish();

  std::filesystem::path path_;
  bool feed_;
  std::string bytes_;
  int pipe_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
