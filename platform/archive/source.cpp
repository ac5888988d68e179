#include "platform/archive/source.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace archive_io {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::system_category().message(errno_value), errno_value);
}

std::expected<size_t, std::string> read_full(ByteSource& source, std::span<char> out) {
  size_t total = 0;
  while (total < out.size()) {
    auto n = source.read(out.subspan(total));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

std::expected<void, std::string> skip_exact(ByteSource& source, uint64_t count,
                                            const std::string& short_text) {
  char scratch[16384];
  while (count > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
    auto n = source.read(std::span<char>(scratch, want));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(short_text);
    count -= *n;
  }
  return {};
}

std::expected<void, std::string> drain(ByteSource& source) {
  char scratch[16384];
  for (;;) {
    auto n = source.read(std::span<char>(scratch, sizeof scratch));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
  }
}

namespace {

// read(2) that retries on EINTR.
std::expected<size_t, std::string> read_some(int fd, char* out, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<size_t, std::string> pread_some(int fd, char* out, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

}  // namespace

FileSource::FileSource(int fd, size_t buffer_size) : fd_(fd), buffer_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, std::string> FileSource::read(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    if (out.size() >= buffer_.size()) return read_some(fd_, out.data(), out.size());
    auto n = read_some(fd_, buffer_.data(), buffer_.size());
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  size_t take = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, take);
  begin_ += take;
  return take;
}

RangeSource::RangeSource(int fd, uint64_t offset, uint64_t length, size_t buffer_size)
    : fd_(fd), next_offset_(offset), remaining_(length), buffer_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, std::string> RangeSource::read(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    if (remaining_ == 0) return 0;
    const bool direct = out.size() >= buffer_.size();
    char* into = direct ? out.data() : buffer_.data();
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, direct ? out.size() : buffer_.size()));
    auto n = pread_some(fd_, into, want, next_offset_);
    if (!n) return n;
    if (*n == 0) return std::unexpected(std::string("unexpected end of file"));
    next_offset_ += *n;
    remaining_ -= *n;
    if (direct) return *n;
    begin_ = 0;
    end_ = *n;
  }
  size_t take = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, take);
  begin_ += take;
  return take;
}

std::expected<size_t, std::string> MemorySource::read(std::span<char> out) {
  size_t take = std::min(out.size(), bytes_.size());
  if (take == 0) return 0;
  std::memcpy(out.data(), bytes_.data(), take);
  bytes_ = bytes_.subspan(take);
  return take;
}

}  // namespace archive_io
