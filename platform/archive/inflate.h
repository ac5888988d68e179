// Raw deflate decompression behind one small interface, with two engines: zlib's inflate and
// ISA-L's igzip (several times faster on this class of machine). The gzip and zip readers sit on
// top of it and handle their own wrappers and checksums, so both engines give the same results
// and the same texts apart from the reason that follows "invalid deflate data: ".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace archive_io {

enum class InflateEngine { zlib, isal };

// The engine the readers use unless told otherwise: igzip.
inline constexpr InflateEngine kDefaultInflateEngine = InflateEngine::isal;

// The CRC-32 of gzip and zip (reflected IEEE polynomial), continued from `crc` (0 to start).
uint32_t crc32(uint32_t crc, std::span<const char> bytes);

// One raw deflate stream (no zlib or gzip wrapper). Not copyable; reset() starts a new stream
// and keeps the memory.
class Inflater {
 public:
  struct Step {
    size_t consumed = 0;    // bytes taken from `in`
    size_t produced = 0;    // bytes written to `out`
    bool finished = false;  // the final block has ended; later input is not part of the stream
  };

  static std::unique_ptr<Inflater> create(InflateEngine engine);
  virtual ~Inflater() = default;

  // Decompresses from `in` into `out` until `in` is used up, `out` is full or the stream ends.
  // A corrupt stream gives "invalid deflate data: {reason}"; the inflater must then be reset
  // before it is used again. The bytes decoded before the fault are always given first: when
  // the fault is found in a call that has already decoded some, that call gives what fits in
  // `out`, the next calls give the rest (reading nothing), then the error; so the output before
  // the error does not depend on the sizes of `out`.
  virtual std::expected<Step, std::string> run(std::span<const char> in, std::span<char> out) = 0;

  // Once finished: the input bytes that were counted as consumed (in this call or an earlier
  // one) but lie after the end of the stream, in order; at most 8. igzip reads ahead into a bit
  // buffer; zlib never does, so it always gives nothing.
  virtual std::string bytes_after_end() const { return {}; }

  virtual void reset() = 0;
};

}  // namespace archive_io
