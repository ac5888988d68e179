// The tar reader: entries of a tar stream in archive order, with their raw type flag, name bytes
// and mode, and a reader of exactly each entry's data. Reads ustar, GNU and pax archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/archive/source.h"

namespace archive_io {

struct TarEntry {
  // The raw type flag byte of the header ('0', '\0', '5', '2', 'g', ...), never reinterpreted:
  // a regular-file entry whose name ends in "/" stays a regular file.
  char type_flag = '0';
  // The name bytes: the path of a GNU long-name record ('L') or of a pax extended header ('x')
  // before this entry when there is one (the long name wins), otherwise the header's name field
  // with the ustar prefix and "/" ahead of it when the prefix is set. Never decoded.
  std::string name;
  // The mode field, read as octal (or base-256); nothing when it does not parse.
  std::optional<uint32_t> mode;
  // Data size in bytes (a pax "size" record overrides the header's field).
  uint64_t size = 0;
};

// Reads the tar stream of `input`, which must outlive the reader.
//
// GNU long-name records and pax extended headers are folded into the entry that follows them and
// are not given out on their own; every other header is given out as an entry, pax global
// headers ('g') and GNU long-link records ('K') included. The archive ends at the first all-zero
// header block or when the input ends exactly on a header boundary; the rest of the input is then
// read and dropped so that the checksum of a compressed stream under the tar stream is still
// checked. Header checksums are verified. Numbers are read in octal or in base-256; negative and
// oversized values are refused. Extended records are limited to 1 MiB each.
class TarReader {
 public:
  explicit TarReader(ByteSource& input) : input_(input), data_(*this) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next entry, first skipping whatever is left of the current entry's data and
  // padding. Gives true with entry() set, false at the end of the archive, or the error text.
  // After an error or the end, the reader stays there.
  std::expected<bool, std::string> next();

  // The entry that next() gave last.
  const TarEntry& entry() const { return entry_; }

  // Exactly entry().size bytes of the current entry; a stream that ends sooner is a read error.
  ByteSource& data() { return data_; }

 private:
  class DataSource final : public ByteSource {
   public:
    explicit DataSource(TarReader& reader) : reader_(reader) {}
    std::expected<size_t, std::string> read(std::span<char> out) override;

   private:
    TarReader& reader_;
  };

  // Reads one 512-byte block; false when the input ends before its first byte.
  std::expected<bool, std::string> read_block(char* block);
  std::expected<std::string, std::string> read_record(uint64_t size, uint64_t header_offset);
  std::expected<bool, std::string> fail(std::string text);

  ByteSource& input_;
  DataSource data_;
  TarEntry entry_;
  uint64_t offset_ = 0;          // bytes of the tar stream consumed so far
  uint64_t data_left_ = 0;       // unread data bytes of the current entry
  uint64_t padding_left_ = 0;    // padding after them
  bool done_ = false;
  std::string error_;
};

// Reads a numeric header field: octal digits, optionally surrounded by spaces and ended by NUL or
// space, or base-256 (first byte 0x80 for a positive number). Nothing when the field is empty,
// malformed, negative or above 2^63 - 1.
std::optional<uint64_t> parse_tar_number(std::string_view field);

}  // namespace archive_io
