// Byte sources that the archive readers are stacked on: a file read front to back, a window of a
// file read with positioned reads, and the interface they share with the decoders above them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace archive_io {

// The read buffer size of file sources unless a caller asks for another.
inline constexpr size_t kFileBufferSize = 8192;

// "{message} (os error {number})" for an errno value: the form every reader uses for a failed
// system call.
std::string os_error_text(int errno_value);

// A sequential source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` with up to out.size() bytes and gives their count. 0 means the end of the data
  // (never returned for a non-empty `out` before the end). A failure gives a text; after a
  // failure the source is in an unspecified state and should not be read again.
  virtual std::expected<size_t, std::string> read(std::span<char> out) = 0;
};

// Reads until `out` is full or the source ends; gives the count read.
std::expected<size_t, std::string> read_full(ByteSource& source, std::span<char> out);

// Reads and drops `count` bytes; fails with `short_text` when the source ends first.
std::expected<void, std::string> skip_exact(ByteSource& source, uint64_t count,
                                            const std::string& short_text);

// Reads and drops everything up to the end of the source.
std::expected<void, std::string> drain(ByteSource& source);

// Reads a file descriptor front to back through a buffer of `buffer_size` bytes. Reads larger
// than the buffer go straight into the caller's memory. The descriptor must stay open while the
// source is used; the source does not close it.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd, size_t buffer_size = kFileBufferSize);
  std::expected<size_t, std::string> read(std::span<char> out) override;

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Reads the bytes [offset, offset + length) of a file descriptor with positioned reads, through
// a buffer of `buffer_size` bytes. Reaching the end of the file before `length` bytes is a read
// error ("unexpected end of file"). Several sources may share one descriptor.
class RangeSource final : public ByteSource {
 public:
  RangeSource(int fd, uint64_t offset, uint64_t length, size_t buffer_size = kFileBufferSize);
  std::expected<size_t, std::string> read(std::span<char> out) override;
  uint64_t remaining() const { return remaining_ + (end_ - begin_); }

 private:
  int fd_;
  uint64_t next_offset_;
  uint64_t remaining_;  // not yet read from the file
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A source over bytes in memory that the caller keeps alive (tests, small headers).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const char> bytes) : bytes_(bytes) {}
  std::expected<size_t, std::string> read(std::span<char> out) override;

 private:
  std::span<const char> bytes_;
};

}  // namespace archive_io
