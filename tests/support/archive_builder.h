// Builders of tar, gzip and zip bytes for tests, including the malformed and hostile archives
// that no ordinary tool writes: any type flag, raw header fields, bad checksums, declared sizes
// that lie, and gigabytes of zeros that cost megabytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// ---- tar ----

enum class TarFormat { ustar, gnu, v7 };

struct TarHeader {
  std::string name;    // the name field (at most 100 bytes kept)
  std::string prefix;  // the ustar prefix (at most 155 bytes); ignored by the other formats
  char type = '0';
  uint32_t mode = 0644;
  std::optional<std::string> raw_mode;  // 8 bytes written as given instead of `mode`
  uint64_t size = 0;
  bool base256_size = false;  // write the size in base-256 even when octal would do
  TarFormat format = TarFormat::ustar;
  bool bad_checksum = false;
};

// One 512-byte header block.
std::string tar_header(const TarHeader& header);
// The zero bytes that pad `size` bytes of data to a whole block.
std::string tar_padding(uint64_t size);
// One pax record "{len} {key}={value}\n".
std::string pax_record(std::string_view key, std::string_view value);

// A tar archive built in memory, entry by entry.
class TarBuilder {
 public:
  TarBuilder& file(std::string_view name, std::string_view data, uint32_t mode = 0644);
  TarBuilder& dir(std::string_view name, uint32_t mode = 0755);
  // Any header with its data (the header's size is set to data.size() unless `keep_size`).
  TarBuilder& entry(TarHeader header, std::string_view data = {}, bool keep_size = false);
  // A GNU long-name record ('L') for the entry that follows.
  TarBuilder& long_name(std::string_view name);
  // A pax extended header ('x', or 'g' for a global one) holding `records`.
  TarBuilder& pax(std::string_view records, char type = 'x');
  TarBuilder& raw(std::string_view bytes);
  // The archive, ended by two zero blocks unless `end_blocks` is false.
  std::string finish(bool end_blocks = true) const;

 private:
  std::string bytes_;
};

// ---- gzip ----

// A whole gzip member of `data`.
std::string gzip(std::string_view data, int level = 6);

// Raw deflate of `data` (no wrapper).
std::string deflate_raw(std::string_view data, int level = 6);
// Raw deflate of `count` zero bytes: about 1 KiB per MiB, made in milliseconds for any count.
std::string deflate_zeros(uint64_t count);
// CRC-32 of `count` zero bytes.
uint32_t crc32_zeros(uint64_t count);

// Writes a gzip file as a stream. zeros() appends runs of zero bytes at almost no cost, so that
// archives that unpack to several GiB stay a few MiB on disk.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::filesystem::path& path, int level = 6);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(std::string_view data);
  void zeros(uint64_t count);
  // Ends the member and closes the file.
  void finish();

 private:
  void pump(int flush);
  void put(std::string_view bytes);

  FILE* file_ = nullptr;
  z_stream z_{};
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  bool finished_ = false;
};

// ---- zip ----

struct ZipItem {
  std::string name;  // raw name bytes
  std::string data;
  uint64_t zeros = 0;   // when non-zero, the data is this many zero bytes (deflated cheaply)
  uint16_t method = 8;  // 0 stored, 8 deflated; other values are written with the data stored
  uint8_t host = 3;     // upper byte of version-made-by: 0 MS-DOS, 3 Unix
  uint32_t external_attributes = 0100644u << 16;
  uint16_t flags = 0;
  std::optional<uint32_t> crc;          // written instead of the real CRC-32
  std::optional<uint64_t> declared_size;  // written instead of the real uncompressed size
  bool zip64 = false;  // sizes and offset in a zip64 extra field
  std::string central_extra;  // appended to the central record's extra field
};

// A zip archive of `items` in order. `zip64_end` adds the zip64 end record and locator.
std::string build_zip(const std::vector<ZipItem>& items, bool zip64_end = false, std::string_view comment = {});

// A Unix file entry with `mode` in the external attributes.
ZipItem zip_file(std::string_view name, std::string_view data, uint32_t mode = 0100644);

}  // namespace test_support
