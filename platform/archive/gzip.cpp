/*
 * Decodes a gzip stream pulled from a ByteSource: the header is checked once on the first read,
 * then the inflater is run over a buffered window of input while a CRC32 and byte count of the
 * output are kept. When the deflate data ends, the trailer is checked against both. The window is
 * the range `begin_` to `end_` of `buffer_`. Every failure is stored in `error_` and returned
 * again by each later read.
 */
#include "platform/archive/gzip.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/archive/bytes.h"

namespace archive_io {

namespace {

constexpr char kTruncated[] = "unexpected end of gzip stream";

// Bits of the header's flag byte; the reserved bits must be zero.
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xe0;

}  // namespace

// At least 64 bytes so that the 10-byte fixed header and the 8-byte trailer always fit, since fill
// cannot gather more than the buffer holds.
GzipDecoder::GzipDecoder(ByteSource& input, InflateEngine engine, size_t input_buffer)
    : input_(input), inflater_(Inflater::create(engine)), buffer_(std::max<size_t>(input_buffer, 64)) {}

// Keeps the message so later reads repeat it instead of going on.
std::expected<size_t, std::string> GzipDecoder::fail(std::string text) {
  error_ = std::move(text);
  return std::unexpected(error_);
}

// Compacts unread bytes to the front only when more are needed; a read of zero bytes marks the
// input ended, and false means it ended before `n` bytes were buffered.
std::expected<bool, std::string> GzipDecoder::fill(size_t n) {
  while (end_ - begin_ < n) {
    if (input_ended_) return false;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto got = input_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) input_ended_ = true;
    end_ += *got;
  }
  return true;
}

std::expected<void, std::string> GzipDecoder::read_header() {
  // The header CRC, when present, covers every header byte before it.
  uint32_t header_crc = 0;
  // Every taken byte, including extra field, name and comment bytes, feeds the header CRC. The
  // returned pointer stays valid only until the next take, because fill may move the buffer, which
  // is why the flag byte is copied out.
  auto take = [&](size_t n) -> std::expected<const char*, std::string> {
    auto ok = fill(n);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return std::unexpected(std::string(kTruncated));
    const char* p = buffer_.data() + begin_;
    header_crc = crc32(header_crc, std::span<const char>(p, n));
    begin_ += n;
    return p;
  };
  auto skip_zero_terminated = [&]() -> std::expected<void, std::string> {
    for (;;) {
      auto p = take(1);
      if (!p) return std::unexpected(std::move(p.error()));
      if (**p == '\0') return {};
    }
  };

  auto fixed = take(10);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  const auto* h = reinterpret_cast<const unsigned char*>(*fixed);
  if (h[0] != 0x1f || h[1] != 0x8b) return std::unexpected(std::string("not a gzip stream"));
  if (h[2] != 8) return std::unexpected(fmt::format("unsupported gzip compression method {}", h[2]));
  const uint8_t flags = h[3];
  if (flags & kFlagReserved) return std::unexpected(std::string("invalid gzip header flags"));
  if (flags & kFlagExtra) {
    auto len = take(2);
    if (!len) return std::unexpected(std::move(len.error()));
    size_t extra = le16(*len);
    while (extra > 0) {
      // Taken in pieces no larger than the buffer; for example, 100 extra bytes with a 64-byte
      // buffer are taken as 64 and then 36.
      size_t chunk = std::min(extra, buffer_.size());
      auto p = take(chunk);
      if (!p) return std::unexpected(std::move(p.error()));
      extra -= chunk;
    }
  }
  if (flags & kFlagName) {
    if (auto r = skip_zero_terminated(); !r) return r;
  }
  if (flags & kFlagComment) {
    if (auto r = skip_zero_terminated(); !r) return r;
  }
  if (flags & kFlagHeaderCrc) {
    // The stored header check is the low 16 bits of the CRC32 of the header bytes.
    const uint32_t expected = header_crc & 0xffff;
    auto p = take(2);
    if (!p) return std::unexpected(std::move(p.error()));
    if (le16(*p) != expected)
      return std::unexpected(std::string("gzip header checksum mismatch"));
  }
  return {};
}

std::expected<void, std::string> GzipDecoder::read_trailer() {
  // The inflater may have taken the first trailer bytes already.
  std::string trailer = inflater_->bytes_after_end();
  if (trailer.size() < 8) {
    const size_t more = 8 - trailer.size();
    auto ok = fill(more);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return std::unexpected(std::string(kTruncated));
    trailer.append(buffer_.data() + begin_, more);
    begin_ += more;
  }
  const char* p = trailer.data();
  if (le32(p) != crc_) return std::unexpected(std::string("gzip checksum mismatch"));
  // The stored length is the output size modulo 2^32, hence the truncation.
  if (le32(p + 4) != static_cast<uint32_t>(total_out_))
    return std::unexpected(std::string("gzip length mismatch"));
  return {};
}

std::expected<size_t, std::string> GzipDecoder::read(std::span<char> out) {
  if (!error_.empty()) return std::unexpected(error_);
  if (!header_done_) {
    if (auto r = read_header(); !r) return fail(std::move(r.error()));
    header_done_ = true;
  }
  // Zero both at the end of the stream and for an empty output span.
  if (finished_ || out.empty()) return 0;
  // The inflater runs on what is buffered before more input is read, so that a fault it keeps
  // for the next call is given before anything the input might report after it.
  for (;;) {
    auto step = inflater_->run(std::span<const char>(buffer_.data() + begin_, end_ - begin_), out);
    if (!step) return fail(std::move(step.error()));
    begin_ += step->consumed;
    if (step->produced > 0) {
      crc_ = crc32(crc_, std::span<const char>(out.data(), step->produced));
      total_out_ += step->produced;
    }
    if (step->finished) {
      finished_ = true;
      if (auto r = read_trailer(); !r) {
        // The bytes of this call come before the fault: they are given now, the error next.
        if (step->produced == 0) return fail(std::move(r.error()));
        // The error is kept and returned by the check at the top of the next call.
        error_ = std::move(r.error());
      }
      return step->produced;
    }
    if (step->produced > 0) return step->produced;
    if (begin_ != end_) {
      // Input left and none taken: the engine cannot go on.
      if (step->consumed == 0) return fail("invalid deflate data: stalled");
      continue;
    }
    // No output and the buffer used up: more input is needed. When none is left, the stream is
    // cut short.
    if (input_ended_) return fail(kTruncated);
    // The whole buffer was consumed, so it is refilled from the start.
    begin_ = end_ = 0;
    auto got = input_.read(std::span<char>(buffer_));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) input_ended_ = true;
    end_ = *got;
  }
}

}  // namespace archive_io
