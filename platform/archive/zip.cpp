#include "platform/archive/zip.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/bytes.h"
#include "platform/text/text.h"

namespace archive_io {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;

ZipError invalid(std::string d) { return ZipError{ZipError::Kind::invalid, std::move(d)}; }
ZipError unsupported(std::string d) { return ZipError{ZipError::Kind::unsupported, std::move(d)}; }
ZipError io_error(std::string d) { return ZipError{ZipError::Kind::io, std::move(d)}; }

// Reads exactly out.size() bytes at `offset`; a file that ends first is an invalid archive.
std::expected<void, ZipError> pread_exact(int fd, std::span<char> out, uint64_t offset, const char* what) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(os_error_text(errno)));
    }
    if (n == 0) return std::unexpected(invalid(fmt::format("{} beyond the end of the file", what)));
    done += static_cast<size_t>(n);
  }
  return {};
}

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Walks the (id, size, data) fields of an extra block; false when a field overruns the block.
template <class F>
bool for_each_extra(std::string_view extra, F&& visit) {
  while (extra.size() >= 4) {
    const uint16_t id = le16(extra.data());
    const uint16_t len = le16(extra.data() + 2);
    if (extra.size() - 4 < len) return false;
    visit(id, extra.substr(4, len));
    extra.remove_prefix(4 + size_t{len});
  }
  return true;
}

// Reads data of an entry: stored bytes straight from the file, or inflated; checks the size and
// CRC-32 when the data ends.
class EntryData final : public ByteSource {
 public:
  EntryData(int fd, const ZipEntry& e, Inflater* inflater)
      : raw_(fd, e.data_offset, e.compressed_size), inflater_(inflater), size_(e.size), crc_expected_(e.crc32) {
    if (inflater_) {
      inflater_->reset();
      in_.resize(kFileBufferSize);
    }
  }

  std::expected<size_t, std::string> read(std::span<char> out) override {
    if (!error_.empty()) return std::unexpected(error_);
    if (ended_ || out.empty()) return 0;
    auto n = inflater_ ? inflate_some(out) : raw_.read(out);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) {
      if (produced_ < size_) return fail("entry data is shorter than declared");
      if (crc_ != crc_expected_) return fail("invalid checksum");
      ended_ = true;
      return 0;
    }
    produced_ += *n;
    if (produced_ > size_) return fail("entry data is longer than declared");
    crc_ = crc32(crc_, std::span<const char>(out.data(), *n));
    return *n;
  }

 private:
  std::expected<size_t, std::string> fail(std::string text) {
    error_ = std::move(text);
    return std::unexpected(error_);
  }

  // Inflates into at most one byte more than the declared size still allows, so that an entry
  // that runs over is noticed without unpacking it whole.
  std::expected<size_t, std::string> inflate_some(std::span<char> out) {
    if (finished_) return 0;
    const uint64_t room = size_ - std::min(size_, produced_) + 1;
    out = out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), room)));
    for (;;) {
      if (begin_ == end_ && raw_.remaining() > 0) {
        auto got = raw_.read(std::span<char>(in_));
        if (!got) return got;
        begin_ = 0;
        end_ = *got;
      }
      auto step = inflater_->run(std::span<const char>(in_.data() + begin_, end_ - begin_), out);
      if (!step) return std::unexpected(std::move(step.error()));
      begin_ += step->consumed;
      if (step->finished) finished_ = true;
      if (step->produced > 0 || finished_) return step->produced;
      if (begin_ == end_ && raw_.remaining() == 0) return std::unexpected(std::string("unexpected end of entry data"));
      if (step->consumed == 0 && begin_ != end_) return std::unexpected(std::string("invalid deflate data: stalled"));
    }
  }

  RangeSource raw_;
  Inflater* inflater_;
  std::vector<char> in_;
  size_t begin_ = 0, end_ = 0;
  uint64_t size_;
  uint32_t crc_expected_;
  uint32_t crc_ = 0;
  uint64_t produced_ = 0;
  bool finished_ = false;
  bool ended_ = false;
  std::string error_;
};

}  // namespace

std::string ZipError::text() const {
  switch (kind) {
    case Kind::io: return "i/o error";
    case Kind::invalid: return "invalid Zip archive: " + description;
    case Kind::unsupported: return "unsupported Zip archive: " + description;
  }
  return description;
}

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else text::append_utf8(out, kCp437High[b - 0x80]);
  }
  return out;
}

std::expected<ZipReader, ZipError> ZipReader::open(int fd, InflateEngine engine) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(os_error_text(errno)));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment. Prefer a record
  // whose comment ends exactly at the end of the file, so that a signature inside a comment is
  // not taken for it.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + kMaxComment));
  std::vector<char> tail(tail_size);
  if (auto r = pread_exact(fd, tail, file_size - tail_size, "end record"); !r) return std::unexpected(r.error());
  std::optional<size_t> found, fitting;
  for (size_t p = tail_size >= kEndSize ? tail_size - kEndSize + 1 : 0; p-- > 0;) {
    if (le32(tail.data() + p) != kEndSignature) continue;
    const size_t comment = le16(tail.data() + p + 20);
    if (p + kEndSize + comment == tail_size) {
      found = p;
      break;
    }
    if (!fitting && p + kEndSize + comment <= tail_size) fitting = p;
  }
  if (!found) found = fitting;
  if (!found) return std::unexpected(invalid("could not find the end of the central directory"));
  const char* end = tail.data() + *found;
  const uint64_t end_offset = file_size - tail_size + *found;

  ZipReader r;
  r.fd_ = fd;
  r.file_size_ = file_size;
  uint64_t directory_end = end_offset;
  uint32_t disk = le16(end + 4), cd_disk = le16(end + 6);
  uint64_t entries_here = le16(end + 8);
  r.count_ = le16(end + 10);
  r.cd_size_ = le32(end + 12);
  r.cd_offset_ = le32(end + 16);

  if (end_offset >= kLocatorSize) {
    char locator[kLocatorSize];
    if (auto e = pread_exact(fd, locator, end_offset - kLocatorSize, "zip64 locator"); !e)
      return std::unexpected(e.error());
    if (le32(locator) == kEnd64LocatorSignature) {
      if (le32(locator + 4) != 0 || le32(locator + 16) > 1)
        return std::unexpected(unsupported("archives split over several disks are not supported"));
      const uint64_t end64_offset = le64(locator + 8);
      if (end64_offset > end_offset - kLocatorSize || end_offset - kLocatorSize - end64_offset < kEnd64Size)
        return std::unexpected(invalid("zip64 end record outside the file"));
      char end64[kEnd64Size];
      if (auto e = pread_exact(fd, end64, end64_offset, "zip64 end record"); !e) return std::unexpected(e.error());
      if (le32(end64) != kEnd64Signature) return std::unexpected(invalid("invalid zip64 end record"));
      disk = le32(end64 + 16);
      cd_disk = le32(end64 + 20);
      entries_here = le64(end64 + 24);
      r.count_ = le64(end64 + 32);
      r.cd_size_ = le64(end64 + 40);
      r.cd_offset_ = le64(end64 + 48);
      directory_end = end64_offset;
    }
  }
  if (disk != 0 || cd_disk != 0 || entries_here != r.count_)
    return std::unexpected(unsupported("archives split over several disks are not supported"));
  if (r.cd_offset_ > directory_end || r.cd_size_ > directory_end - r.cd_offset_)
    return std::unexpected(invalid("central directory outside the file"));
  if (r.count_ > r.cd_size_ / kCentralSize)
    return std::unexpected(invalid("central directory too small for its entry count"));
  r.inflater_ = Inflater::create(engine);
  return r;
}

std::expected<ZipEntry, ZipError> ZipReader::entry(uint64_t index) {
  if (index >= count_) return std::unexpected(invalid("entry index out of range"));
  if (!cursor_ || index < next_index_) {
    cursor_ = std::make_unique<RangeSource>(fd_, cd_offset_, cd_size_);
    next_index_ = 0;
  }
  // A record that cannot be read leaves the cursor in the middle of the directory: start again
  // on the next call.
  auto read_exact = [&](std::span<char> out) -> std::expected<void, ZipError> {
    auto n = read_full(*cursor_, out);
    if (!n) {
      cursor_.reset();
      return std::unexpected(io_error(std::move(n.error())));
    }
    if (*n < out.size()) {
      cursor_.reset();
      return std::unexpected(invalid("central directory ends in the middle of a record"));
    }
    return {};
  };

  for (;;) {
    char fixed[kCentralSize];
    if (auto e = read_exact(fixed); !e) return std::unexpected(e.error());
    if (le32(fixed) != kCentralSignature) {
      cursor_.reset();
      return std::unexpected(invalid("invalid central directory header"));
    }
    const size_t name_len = le16(fixed + 28), extra_len = le16(fixed + 30), comment_len = le16(fixed + 32);
    std::string variable(name_len + extra_len + comment_len, '\0');
    if (auto e = read_exact(variable); !e) return std::unexpected(e.error());
    if (next_index_++ != index) continue;

    ZipEntry e;
    const uint16_t made_by = le16(fixed + 4);
    const uint16_t flags = le16(fixed + 8);
    e.method = le16(fixed + 10);
    e.crc32 = le32(fixed + 16);
    e.compressed_size = le32(fixed + 20);
    e.size = le32(fixed + 24);
    uint64_t local_offset = le32(fixed + 42);
    uint32_t disk_start = le16(fixed + 34);
    e.external_attributes = le32(fixed + 38);
    switch (made_by >> 8) {
      case 0: e.host = ZipHost::msdos; break;
      case 3: e.host = ZipHost::unix; break;
      default: e.host = ZipHost::other;
    }
    const std::string_view raw_name(variable.data(), name_len);
    const std::string_view extra(variable.data() + name_len, extra_len);

    // Zip64 values replace the 32-bit fields that are saturated, in this order.
    bool zip64_ok = true;
    std::optional<std::string> unicode_name;
    bool extra_ok = for_each_extra(extra, [&](uint16_t id, std::string_view d) {
      if (id == 0x0001) {
        auto take = [&](uint64_t& v) {
          if (d.size() < 8) {
            zip64_ok = false;
            return;
          }
          v = le64(d.data());
          d.remove_prefix(8);
        };
        if (e.size == 0xffffffff) take(e.size);
        if (e.compressed_size == 0xffffffff) take(e.compressed_size);
        if (local_offset == 0xffffffff) take(local_offset);
        if (disk_start == 0xffff) {
          if (d.size() < 4) zip64_ok = false;
          else disk_start = le32(d.data());
        }
      } else if (id == 0x7075 && d.size() >= 5 && d[0] == 1) {
        if (le32(d.data() + 1) == crc32(0, raw_name)) unicode_name = std::string(d.substr(5));
      }
    });
    if (!extra_ok || !zip64_ok) return std::unexpected(invalid("invalid extra field"));
    if (disk_start != 0) return std::unexpected(unsupported("archives split over several disks are not supported"));

    // Without the flag, the name is code page 437 by the format's rules; but common tools on
    // Unix write UTF-8 names without saying so, and a CP437 name is almost never valid UTF-8.
    if (flags & kFlagUtf8) e.name = text::from_utf8_lossy(raw_name);
    else if (unicode_name) e.name = text::from_utf8_lossy(*unicode_name);
    else if (text::is_valid_utf8(raw_name)) e.name = std::string(raw_name);
    else e.name = decode_cp437(raw_name);

    if (flags & (kFlagEncrypted | kFlagStrongEncryption))
      return std::unexpected(unsupported("encrypted entries are not supported"));
    if (e.method != 0 && e.method != 8)
      return std::unexpected(unsupported(fmt::format("compression method {} is not supported", e.method)));
    if (e.method == 0 && e.compressed_size != e.size)
      return std::unexpected(invalid("stored entry with two different sizes"));

    char local[kLocalSize];
    if (local_offset > file_size_ || file_size_ - local_offset < kLocalSize)
      return std::unexpected(invalid("local file header outside the file"));
    if (auto r = pread_exact(fd_, local, local_offset, "local file header"); !r) return std::unexpected(r.error());
    if (le32(local) != kLocalSignature) return std::unexpected(invalid("invalid local file header"));
    e.data_offset = local_offset + kLocalSize + le16(local + 26) + le16(local + 28);
    if (e.data_offset > file_size_ || file_size_ - e.data_offset < e.compressed_size)
      return std::unexpected(invalid("entry data outside the file"));
    return e;
  }
}

std::unique_ptr<ByteSource> ZipReader::data(const ZipEntry& entry) {
  return std::make_unique<EntryData>(fd_, entry, entry.method == 8 ? inflater_.get() : nullptr);
}

}  // namespace archive_io
