// The zip reader: the central directory (zip64 included), entry names, attributes and the host
// system that made each entry, and readers of stored and deflated entry data with the CRC-32
// checked. Nothing of the archive is held in memory beyond one entry's record and the buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/inflate.h"
#include "platform/archive/source.h"

namespace archive_io {

struct ZipError {
  enum class Kind { io, invalid, unsupported };
  Kind kind;
  std::string description;

  // "i/o error", "invalid Zip archive: {description}" or "unsupported Zip archive: {description}".
  std::string text() const;
};

// The system that made an entry, from the upper byte of its version-made-by field.
enum class ZipHost { msdos, unix, other };

struct ZipEntry {
  // The name decoded as text: UTF-8 (invalid sequences replaced by U+FFFD) when the entry's
  // language-encoding flag is set, else the Unicode path extra field when it matches the raw
  // name, else the raw name when it is valid UTF-8 (what tools on Unix write unflagged), else
  // code page 437.
  std::string name;
  uint32_t external_attributes = 0;
  ZipHost host = ZipHost::other;
  uint16_t method = 0;  // 0 stored, 8 deflated (the only two accepted)
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t data_offset = 0;  // where the entry's data begins in the file
};

class ZipReader {
 public:
  // Reads the end-of-central-directory record (and its zip64 form) of the file open on `fd`,
  // which the caller keeps open while the reader and its data readers are used. Entries are
  // not read yet. Refuses archives split over several disks (unsupported) and directories that
  // lie outside the file or are too small for their entry count (invalid).
  static std::expected<ZipReader, ZipError> open(int fd, InflateEngine engine = kDefaultInflateEngine);

  // The number of entries the central directory declares.
  uint64_t size() const { return count_; }

  // Reads entry `index` (< size()): its central-directory record and its local header. Reading
  // in index order is cheap; going back rereads the directory from its start. Refuses encrypted
  // entries and methods other than stored and deflated (unsupported), malformed records, data
  // outside the file and stored entries whose two sizes differ (invalid).
  std::expected<ZipEntry, ZipError> entry(uint64_t index);

  // A reader of the decompressed data of `entry`. At its end the data must have exactly the
  // declared size and CRC-32, else the read fails ("invalid checksum", "entry data is longer
  // than declared", "entry data is shorter than declared"). Only one data reader may be in use
  // at a time: the next call to data() invalidates the previous one.
  std::unique_ptr<ByteSource> data(const ZipEntry& entry);

  ZipReader(ZipReader&&) noexcept = default;
  ZipReader& operator=(ZipReader&&) noexcept = default;

 private:
  ZipReader() = default;

  int fd_ = -1;
  uint64_t file_size_ = 0;
  uint64_t count_ = 0;
  uint64_t cd_offset_ = 0;
  uint64_t cd_size_ = 0;
  std::unique_ptr<RangeSource> cursor_;  // over the central directory
  uint64_t next_index_ = 0;              // index of the record the cursor stands at
  std::unique_ptr<Inflater> inflater_;
};

// Decodes code page 437 bytes as UTF-8 (bytes below 0x80 as ASCII).
std::string decode_cp437(std::string_view bytes);

}  // namespace archive_io
