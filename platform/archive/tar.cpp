#include "platform/archive/tar.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace archive_io {

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxRecord = 1 << 20;
constexpr uint64_t kMaxNumber = (uint64_t{1} << 63) - 1;
constexpr char kTruncated[] = "unexpected end of archive";

// Field offsets and lengths of a header block.
struct Field {
  size_t offset, length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeFlag = 156;
constexpr Field kMagic{257, 6};
constexpr Field kPrefix{345, 155};

std::string_view field(const char* block, Field f) { return std::string_view(block + f.offset, f.length); }

// The bytes of a text field up to its first NUL.
std::string_view text_field(const char* block, Field f) {
  std::string_view v = field(block, f);
  return v.substr(0, std::min(v.find('\0'), v.size()));
}

uint64_t padding_of(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

bool all_zero(const char* block) {
  return block[0] == '\0' && std::memcmp(block, block + 1, kBlock - 1) == 0;
}

// The stored checksum may match the sum of the bytes read as unsigned (the standard) or as
// signed (what some old writers computed).
bool checksum_ok(const char* block) {
  auto stored = parse_tar_number(field(block, kChecksum));
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Records "{length} {key}={value}\n", the length counting the whole record. Trailing NULs are
// tolerated; anything else malformed refuses the header.
bool parse_pax(std::string_view data, PaxValues& out) {
  while (!data.empty()) {
    if (data.find_first_not_of('\0') == std::string_view::npos) return true;
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    auto length = parse_decimal(data.substr(0, space));
    if (!length || *length <= space + 1 || *length > data.size()) return false;
    std::string_view record = data.substr(0, static_cast<size_t>(*length));
    data.remove_prefix(static_cast<size_t>(*length));
    if (record.back() != '\n') return false;
    std::string_view kv = record.substr(space + 1, record.size() - space - 2);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      auto v = parse_decimal(value);
      if (!v || *v > kMaxNumber) return false;
      out.size = v;
    }
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_tar_number(std::string_view f) {
  if (f.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    if (first == 0xff) return std::nullopt;  // negative
    uint64_t v = first & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v > (kMaxNumber >> 8)) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  const size_t digits_start = i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (kMaxNumber >> 3)) return std::nullopt;
    v = v << 3 | static_cast<uint64_t>(f[i] - '0');
  }
  if (i == digits_start) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return v;
}

std::expected<bool, std::string> TarReader::fail(std::string text) {
  error_ = std::move(text);
  return std::unexpected(error_);
}

std::expected<bool, std::string> TarReader::read_block(char* block) {
  auto n = read_full(input_, std::span<char>(block, kBlock));
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return false;
  if (*n < kBlock) return std::unexpected(std::string(kTruncated));
  offset_ += kBlock;
  return true;
}

std::expected<std::string, std::string> TarReader::read_record(uint64_t size, uint64_t header_offset) {
  if (size > kMaxRecord)
    return std::unexpected(fmt::format("extended header at byte {} is too large", header_offset));
  std::string data(static_cast<size_t>(size), '\0');
  auto n = read_full(input_, std::span<char>(data));
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n < data.size()) return std::unexpected(std::string(kTruncated));
  if (auto r = skip_exact(input_, padding_of(size), kTruncated); !r) return std::unexpected(std::move(r.error()));
  offset_ += size + padding_of(size);
  return data;
}

std::expected<bool, std::string> TarReader::next() {
  if (!error_.empty()) return std::unexpected(error_);
  if (done_) return false;
  if (data_left_ + padding_left_ > 0) {
    if (auto r = skip_exact(input_, data_left_ + padding_left_, kTruncated); !r)
      return fail(std::move(r.error()));
    offset_ += data_left_ + padding_left_;
    data_left_ = padding_left_ = 0;
  }

  std::optional<std::string> long_name;
  PaxValues pax;
  bool pending = false;  // an extended record waits for its entry
  char block[kBlock];
  for (;;) {
    const uint64_t header_offset = offset_;
    auto got = read_block(block);
    if (!got) return fail(std::move(got.error()));
    if (!*got || all_zero(block)) {
      if (pending) return fail("archive ends after an extended header");
      if (*got) {
        // Read what follows the end marker to the end, so that the stream beneath is checked.
        if (auto r = drain(input_); !r) return fail(std::move(r.error()));
      }
      done_ = true;
      return false;
    }
    if (!checksum_ok(block)) return fail(fmt::format("tar header at byte {} has a bad checksum", header_offset));
    auto size = parse_tar_number(field(block, kSize));
    if (!size) return fail(fmt::format("tar header at byte {} has an invalid size field", header_offset));
    const char type = block[kTypeFlag];

    if (type == 'L') {
      auto data = read_record(*size, header_offset);
      if (!data) return fail(std::move(data.error()));
      // The record holds the name and a terminating NUL.
      std::string name = std::move(*data);
      name.resize(std::min(name.find('\0'), name.size()));
      long_name = std::move(name);
      pending = true;
      continue;
    }
    if (type == 'x') {
      auto data = read_record(*size, header_offset);
      if (!data) return fail(std::move(data.error()));
      if (!parse_pax(*data, pax))
        return fail(fmt::format("invalid pax extended header at byte {}", header_offset));
      pending = true;
      continue;
    }

    entry_ = TarEntry{};
    entry_.type_flag = type;
    if (long_name) {
      entry_.name = std::move(*long_name);
    } else if (pax.path) {
      entry_.name = std::move(*pax.path);
    } else {
      std::string_view name = text_field(block, kName);
      std::string_view prefix = field(block, kMagic) == std::string_view("ustar\0", 6)
                                    ? text_field(block, kPrefix)
                                    : std::string_view();
      entry_.name = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    }
    if (auto mode = parse_tar_number(field(block, kMode)); mode && *mode <= UINT32_MAX)
      entry_.mode = static_cast<uint32_t>(*mode);
    entry_.size = pax.size ? *pax.size : *size;
    data_left_ = entry_.size;
    padding_left_ = padding_of(entry_.size);
    return true;
  }
}

std::expected<size_t, std::string> TarReader::DataSource::read(std::span<char> out) {
  TarReader& r = reader_;
  if (!r.error_.empty()) return std::unexpected(r.error_);
  if (r.data_left_ == 0 || out.empty()) return 0;
  if (out.size() > r.data_left_) out = out.first(static_cast<size_t>(r.data_left_));
  auto n = r.input_.read(out);
  if (!n) {
    r.error_ = n.error();
    return n;
  }
  if (*n == 0) {
    r.error_ = kTruncated;
    return std::unexpected(r.error_);
  }
  r.data_left_ -= *n;
  r.offset_ += *n;
  return *n;
}

}  // namespace archive_io
