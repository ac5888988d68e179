// The gzip decoder: the decompressed bytes of the first member of a gzip stream. Whatever follows
// that member (further members, padding, garbage) is never read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/inflate.h"
#include "platform/archive/source.h"

namespace archive_io {

// Decodes the gzip stream read from `input`, which must outlive the decoder. The input is read
// through a buffer of `input_buffer` bytes; decompressed bytes go straight into the caller's
// memory. The header is checked (magic, method, reserved flags, header CRC when present), and
// when the member ends its CRC-32 and length are compared with the trailer before the end is
// reported. Every byte decoded before a fault is given before the fault's error (a corrupt
// block, a checksum or length that does not match), so the bytes and the error a reader sees do
// not depend on its read sizes. Errors are sticky: once read() has failed it fails again with
// the same text.
class GzipDecoder final : public ByteSource {
 public:
  explicit GzipDecoder(ByteSource& input, InflateEngine engine = kDefaultInflateEngine,
                       size_t input_buffer = kFileBufferSize);
  std::expected<size_t, std::string> read(std::span<char> out) override;

  // Decompressed bytes delivered so far.
  uint64_t total_out() const { return total_out_; }

 private:
  std::expected<void, std::string> read_header();
  std::expected<void, std::string> read_trailer();
  // Makes at least `n` unread bytes (n <= buffer size) available; false when the input ends first.
  std::expected<bool, std::string> fill(size_t n);
  std::expected<size_t, std::string> fail(std::string text);

  ByteSource& input_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool input_ended_ = false;
  bool header_done_ = false;
  bool finished_ = false;
  std::string error_;
  uint32_t crc_ = 0;
  uint64_t total_out_ = 0;
};

}  // namespace archive_io
