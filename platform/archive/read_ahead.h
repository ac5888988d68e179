// Reading a source ahead of its reader on a thread of its own, so that the work of making the
// bytes (inflating, checksumming) overlaps with the work of using them (writing files).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/source.h"

namespace archive_io {

inline constexpr size_t kReadAheadChunkSize = size_t{1} << 20;
inline constexpr size_t kReadAheadChunks = 4;

// Reads `inner` on a thread of its own into a ring of `chunks` buffers of `chunk_size` bytes and
// gives its bytes in order, then its end or its error, once every byte read before that error
// has been given. For an inner source whose bytes and error do not depend on the sizes it is read
// in (the gzip decoder's do not), a reader therefore sees exactly what reading `inner` directly
// would show, whatever the sizes on either side. At most chunks x chunk_size bytes are held.
//
// `inner` must outlive this source and must not be used by anyone else while it lives. The
// destructor stops the thread once its read in progress returns and joins it, also when the
// reader stopped early. When the thread cannot be started, reads go straight to `inner` on the
// calling thread. An empty read gives 0. Not copyable.
class ReadAheadSource final : public ByteSource {
 public:
  explicit ReadAheadSource(ByteSource& inner, size_t chunk_size = kReadAheadChunkSize,
                           size_t chunks = kReadAheadChunks);
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  std::expected<size_t, std::string> read(std::span<char> out) override;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;  // left uninitialised: its pages are first touched by the thread
    size_t size = 0;                // bytes filled
    bool last = false;              // the inner source ended or failed after these bytes
    std::optional<std::string> error;  // the failure's text when it failed
  };

  void produce();

  ByteSource& inner_;
  const size_t chunk_size_;
  std::vector<Chunk> ring_;
  std::mutex mutex_;
  std::condition_variable filled_cv_;  // a chunk was handed to the reader
  std::condition_variable freed_cv_;   // a chunk was handed back, or the thread was asked to stop
  size_t filled_ = 0;                  // chunks handed to the reader and not yet back (mutex_)
  std::atomic<bool> stop_ = false;     // set under mutex_
  // The reader's side: the chunk it reads (ring_[head_] once `holding_`) and how far.
  size_t head_ = 0;
  size_t offset_ = 0;
  bool holding_ = false;
  std::thread worker_;  // last, so that everything it uses exists when it starts
};

}  // namespace archive_io
