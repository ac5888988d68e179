#include "tests/support/archive_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace test_support {

namespace {

constexpr uint64_t kZeroChunk = 1 << 20;

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

void put_field(char* block, size_t offset, size_t length, std::string_view value) {
  std::memcpy(block + offset, value.data(), std::min(length, value.size()));
}

// A raw deflate stream that is fed one part at a time.
class RawDeflate {
 public:
  explicit RawDeflate(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~RawDeflate() { deflateEnd(&z_); }
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;

  // Feeds `data` with `flush` and gives the output made.
  std::string feed(std::string_view data, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buf, sizeof buf - z_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return out;
  }

 private:
  z_stream z_{};
};

// 1 MiB of zeros as a run of non-final, byte-aligned deflate blocks that refer to nothing before
// them: it can be pasted any number of times between other such runs of a raw stream.
const std::string& zero_chunk() {
  static const std::string chunk = [] {
    RawDeflate d(9);
    return d.feed(std::string(kZeroChunk, '\0'), Z_FULL_FLUSH);
  }();
  return chunk;
}

}  // namespace

std::string tar_header(const TarHeader& h) {
  char b[512] = {};
  put_field(b, 0, 100, h.name);
  if (h.raw_mode) put_field(b, 100, 8, *h.raw_mode);
  else put_field(b, 100, 8, fmt::format("{:07o}", h.mode));
  put_field(b, 108, 8, "0000000");
  put_field(b, 116, 8, "0000000");
  if (h.base256_size || h.size >= (uint64_t{1} << 33)) {
    b[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>(h.size >> (8 * i) & 0xff);
  } else {
    put_field(b, 124, 12, fmt::format("{:011o}", h.size));
  }
  put_field(b, 136, 12, "00000000000");
  b[156] = h.type;
  switch (h.format) {
    case TarFormat::ustar:
      put_field(b, 257, 6, std::string_view("ustar\0", 6));
      put_field(b, 263, 2, "00");
      put_field(b, 345, 155, h.prefix);
      break;
    case TarFormat::gnu:
      put_field(b, 257, 8, std::string_view("ustar  \0", 8));
      break;
    case TarFormat::v7:
      break;
  }
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.bad_checksum) ++sum;
  put_field(b, 148, 8, fmt::format("{:06o}", sum));
  b[154] = '\0';
  b[155] = ' ';
  return std::string(b, sizeof b);
}

std::string tar_padding(uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts its own digits.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

TarBuilder& TarBuilder::file(std::string_view name, std::string_view data, uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.mode = mode;
  return entry(h, data);
}

TarBuilder& TarBuilder::dir(std::string_view name, uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.mode = mode;
  h.type = '5';
  return entry(h);
}

TarBuilder& TarBuilder::entry(TarHeader header, std::string_view data, bool keep_size) {
  if (!keep_size) header.size = data.size();
  bytes_ += tar_header(header);
  bytes_ += data;
  bytes_ += tar_padding(data.size());
  return *this;
}

TarBuilder& TarBuilder::long_name(std::string_view name) {
  TarHeader h;
  h.name = "././@LongLink";
  h.type = 'L';
  h.format = TarFormat::gnu;
  std::string data(name);
  data.push_back('\0');
  return entry(h, data);
}

TarBuilder& TarBuilder::pax(std::string_view records, char type) {
  TarHeader h;
  h.name = "PaxHeaders/x";
  h.type = type;
  return entry(h, records);
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

std::string TarBuilder::finish(bool end_blocks) const {
  return end_blocks ? bytes_ + std::string(1024, '\0') : bytes_;
}

std::string deflate_raw(std::string_view data, int level) {
  RawDeflate d(level);
  return d.feed(data, Z_FINISH);
}

std::string deflate_zeros(uint64_t count) {
  std::string out;
  const std::string& chunk = zero_chunk();
  out.reserve(static_cast<size_t>(count / kZeroChunk * chunk.size() + 64));
  for (uint64_t i = 0; i < count / kZeroChunk; ++i) out += chunk;
  RawDeflate tail(9);
  out += tail.feed(std::string(static_cast<size_t>(count % kZeroChunk), '\0'), Z_FINISH);
  return out;
}

uint32_t crc32_zeros(uint64_t count) {
  uLong result = crc32(0, Z_NULL, 0);
  const unsigned char zero = 0;
  uLong run = crc32(0, &zero, 1);
  uint64_t run_len = 1;
  for (; count > 0; count >>= 1) {
    if (count & 1) result = crc32_combine(result, run, static_cast<z_off_t>(run_len));
    run = crc32_combine(run, run, static_cast<z_off_t>(run_len));
    run_len *= 2;
  }
  return static_cast<uint32_t>(result);
}

std::string gzip(std::string_view data, int level) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += deflate_raw(data, level);
  put_le(out, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
  put_le(out, data.size(), 4);
  return out;
}

GzipFileWriter::GzipFileWriter(const std::filesystem::path& path, int level) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot create " + path.string());
  if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  put(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
}

GzipFileWriter::~GzipFileWriter() {
  if (!finished_) deflateEnd(&z_);
  if (file_) std::fclose(file_);
}

void GzipFileWriter::put(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    throw std::runtime_error("cannot write the gzip file");
}

void GzipFileWriter::pump(int flush) {
  char buf[65536];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    put(std::string_view(buf, sizeof buf - z_.avail_out));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
  }
}

void GzipFileWriter::write(std::string_view data) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  pump(Z_NO_FLUSH);
  crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  total_ += data.size();
}

void GzipFileWriter::zeros(uint64_t count) {
  const uint64_t chunks = count / kZeroChunk;
  if (chunks > 0) {
    // After a full flush nothing later refers back, so the ready-made chunks fit in between.
    z_.avail_in = 0;
    pump(Z_FULL_FLUSH);
    for (uint64_t i = 0; i < chunks; ++i) put(zero_chunk());
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, crc32_zeros(chunks * kZeroChunk),
                                               static_cast<z_off_t>(chunks * kZeroChunk)));
    total_ += chunks * kZeroChunk;
  }
  if (count % kZeroChunk) write(std::string(static_cast<size_t>(count % kZeroChunk), '\0'));
}

void GzipFileWriter::finish() {
  z_.avail_in = 0;
  pump(Z_FINISH);
  deflateEnd(&z_);
  finished_ = true;
  std::string trailer;
  put_le(trailer, crc_, 4);
  put_le(trailer, total_, 4);
  put(trailer);
  if (std::fclose(file_) != 0) throw std::runtime_error("cannot close the gzip file");
  file_ = nullptr;
}

ZipItem zip_file(std::string_view name, std::string_view data, uint32_t mode) {
  ZipItem item;
  item.name = name;
  item.data = data;
  item.external_attributes = mode << 16;
  return item;
}

std::string build_zip(const std::vector<ZipItem>& items, bool zip64_end, std::string_view comment) {
  std::string out, central;
  for (const ZipItem& it : items) {
    const uint64_t size = it.zeros ? it.zeros : it.data.size();
    const uint32_t real_crc =
        it.zeros ? crc32_zeros(it.zeros)
                 : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()),
                                               static_cast<uInt>(it.data.size())));
    std::string stored = it.zeros ? std::string() : it.data;
    std::string body = it.method == 8 ? (it.zeros ? deflate_zeros(it.zeros) : deflate_raw(it.data))
                                      : (it.zeros ? std::string(static_cast<size_t>(it.zeros), '\0') : stored);
    const uint32_t crc = it.crc.value_or(real_crc);
    const uint64_t usize = it.declared_size.value_or(size);
    const uint64_t offset = out.size();
    const uint16_t needed = it.zip64 ? 45 : 20;

    std::string local_extra;
    if (it.zip64) {
      put_le(local_extra, 0x0001, 2);
      put_le(local_extra, 16, 2);
      put_le(local_extra, usize, 8);
      put_le(local_extra, body.size(), 8);
    }
    put_le(out, 0x04034b50, 4);
    put_le(out, needed, 2);
    put_le(out, it.flags, 2);
    put_le(out, it.method, 2);
    put_le(out, 0, 4);  // time, date
    put_le(out, crc, 4);
    put_le(out, it.zip64 ? 0xffffffff : body.size(), 4);
    put_le(out, it.zip64 ? 0xffffffff : usize, 4);
    put_le(out, it.name.size(), 2);
    put_le(out, local_extra.size(), 2);
    out += it.name;
    out += local_extra;
    out += body;

    std::string extra;
    if (it.zip64) {
      put_le(extra, 0x0001, 2);
      put_le(extra, 24, 2);
      put_le(extra, usize, 8);
      put_le(extra, body.size(), 8);
      put_le(extra, offset, 8);
    }
    extra += it.central_extra;
    put_le(central, 0x02014b50, 4);
    put_le(central, uint16_t{it.host} << 8 | 30, 2);
    put_le(central, needed, 2);
    put_le(central, it.flags, 2);
    put_le(central, it.method, 2);
    put_le(central, 0, 4);
    put_le(central, crc, 4);
    put_le(central, it.zip64 ? 0xffffffff : body.size(), 4);
    put_le(central, it.zip64 ? 0xffffffff : usize, 4);
    put_le(central, it.name.size(), 2);
    put_le(central, extra.size(), 2);
    put_le(central, 0, 2);  // comment
    put_le(central, 0, 2);  // disk
    put_le(central, 0, 2);  // internal attributes
    put_le(central, it.external_attributes, 4);
    put_le(central, it.zip64 ? 0xffffffff : offset, 4);
    central += it.name;
    central += extra;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  if (zip64_end) {
    const uint64_t end64 = out.size();
    put_le(out, 0x06064b50, 4);
    put_le(out, 44, 8);
    put_le(out, 45, 2);
    put_le(out, 45, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, items.size(), 8);
    put_le(out, items.size(), 8);
    put_le(out, central.size(), 8);
    put_le(out, cd_offset, 8);
    put_le(out, 0x07064b50, 4);
    put_le(out, 0, 4);
    put_le(out, end64, 8);
    put_le(out, 1, 4);
  }
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);  // disks
  put_le(out, zip64_end ? 0xffff : items.size(), 2);
  put_le(out, zip64_end ? 0xffff : items.size(), 2);
  put_le(out, zip64_end ? 0xffffffff : central.size(), 4);
  put_le(out, zip64_end ? 0xffffffff : cd_offset, 4);
  put_le(out, comment.size(), 2);
  out += comment;
  return out;
}

}  // namespace test_support
