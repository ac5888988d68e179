#include "platform/archive/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace archive_io {

ReadAheadSource::ReadAheadSource(ByteSource& inner, size_t chunk_size, size_t chunks)
    : inner_(inner), chunk_size_(std::max<size_t>(chunk_size, 1)), ring_(std::max<size_t>(chunks, 1)) {
  for (Chunk& c : ring_) c.bytes.reset(new char[chunk_size_]);
  try {
    worker_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
    // No thread: read() goes straight to the inner source.
  }
}

ReadAheadSource::~ReadAheadSource() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  freed_cv_.notify_all();
  worker_.join();
}

void ReadAheadSource::produce() {
  for (size_t tail = 0;; tail = (tail + 1) % ring_.size()) {
    {
      std::unique_lock lock(mutex_);
      freed_cv_.wait(lock, [&] { return stop_ || filled_ < ring_.size(); });
      if (stop_) return;
    }
    // The chunk is this thread's until it is counted in filled_.
    Chunk& c = ring_[tail];
    c.size = 0;
    while (c.size < chunk_size_) {
      auto n = inner_.read(std::span<char>(c.bytes.get() + c.size, chunk_size_ - c.size));
      if (!n) {
        c.error = std::move(n.error());
        c.last = true;
        break;
      }
      if (*n == 0) {
        c.last = true;
        break;
      }
      c.size += *n;
      if (stop_.load(std::memory_order_relaxed)) return;
    }
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    filled_cv_.notify_one();
    if (c.last) return;
  }
}

std::expected<size_t, std::string> ReadAheadSource::read(std::span<char> out) {
  if (!worker_.joinable()) return inner_.read(out);
  if (out.empty()) return 0;
  if (!holding_) {
    std::unique_lock lock(mutex_);
    filled_cv_.wait(lock, [&] { return filled_ > 0; });
    holding_ = true;
    offset_ = 0;
  }
  // Only the last chunk can be used up while held (the others are handed back at once), and it
  // stays held: its end or error is given again on every later read.
  const Chunk& c = ring_[head_];
  if (offset_ == c.size) {
    if (c.error) return std::unexpected(*c.error);
    return 0;
  }
  const size_t take = std::min(out.size(), c.size - offset_);
  std::memcpy(out.data(), c.bytes.get() + offset_, take);
  offset_ += take;
  if (offset_ == c.size && !c.last) {
    {
      std::lock_guard lock(mutex_);
      --filled_;
    }
    freed_cv_.notify_one();
    holding_ = false;
    head_ = (head_ + 1) % ring_.size();
  }
  return take;
}

}  // namespace archive_io
