// The binary form: "bplist00", the objects, an offset table giving each object's position, and a
// 32-byte trailer (sizes of offsets and references, object count, top object, table position).
// Objects refer to each other by number. Nothing in the file is trusted: every number is checked
// against the file before it is used, and a container that (directly or not) contains itself is
// refused.
#include <algorithm>
#include <bit>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/plist_impl.h"
#include "platform/text/text.h"

namespace plist::detail {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view b) : b_(b) {}

  std::expected<Value, std::string> read() {
    if (!b_.starts_with("bplist00")) {
      return fail(fmt::format("unsupported version \"{}\"",
                              text::from_utf8_lossy(b_.substr(0, kHeaderSize))));
    }
    if (b_.size() < kHeaderSize + kTrailerSize + 2) return fail("file too short");
    const size_t t = b_.size() - kTrailerSize;
    offset_size_ = byte(t + 6);
    ref_size_ = byte(t + 7);
    const uint64_t count = uint_at(t + 8, 8);
    const uint64_t top = uint_at(t + 16, 8);
    const uint64_t table = uint_at(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8) {
      return fail(fmt::format("offset size {} out of range", offset_size_));
    }
    if (ref_size_ < 1 || ref_size_ > 8) {
      return fail(fmt::format("reference size {} out of range", ref_size_));
    }
    if (count == 0) return fail("no objects");
    // The table lies between the first object and the trailer.
    if (table <= kHeaderSize || table >= t || count > (t - table) / offset_size_) {
      return fail("offset table out of bounds");
    }
    if (top >= count) return fail(fmt::format("top object {} out of range", top));
    table_ = table;
    count_ = count;
    // Each value the file makes costs one reference (at least a byte) unless objects are shared;
    // sharing may multiply the output, so the expansion is capped in proportion to the input.
    max_values_ = b_.size() + (1u << 16);
    max_content_ = 4 * static_cast<uint64_t>(b_.size()) + (16u << 20);
    open_.assign(count, false);
    Value out;
    if (!read_object(top, 0, out)) return std::unexpected(std::move(error_));
    return out;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) {
    return std::unexpected(fmt::format("invalid binary property list: {}", what));
  }
  bool error(std::string what) {
    error_ = fmt::format("invalid binary property list: {}", what);
    return false;
  }

  uint8_t byte(size_t at) const { return static_cast<uint8_t>(b_[at]); }

  // Big-endian unsigned integer of n (1..8) bytes; the caller has checked the bounds.
  uint64_t uint_at(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | byte(at + i);
    return v;
  }

  // True when [start, start + len) lies inside the object area (before the offset table).
  bool fits(uint64_t start, uint64_t len) const {
    return start <= table_ && len <= table_ - start;
  }

  bool charge_value() {
    if (++values_ > max_values_) return error("too many values for the file's size");
    return true;
  }
  bool charge_content(uint64_t n) {
    content_ += n;
    if (content_ > max_content_) return error("too much content for the file's size");
    return true;
  }

  // The element count of a string, data or container object whose marker is at `at`: the low
  // nibble, or 0xF followed by an integer object. Sets `start` to the first content byte.
  bool read_count(size_t at, uint64_t& count, uint64_t& start) {
    const unsigned low = byte(at) & 0x0F;
    if (low != 0x0F) {
      count = low;
      start = at + 1;
      return true;
    }
    if (!fits(at + 1, 1)) return error(fmt::format("count of the object at {} truncated", at));
    const uint8_t marker = byte(at + 1);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      return error(fmt::format("bad count marker 0x{:02x} at {}", marker, at + 1));
    }
    const size_t n = size_t{1} << (marker & 0x0F);
    if (!fits(at + 2, n)) return error(fmt::format("count of the object at {} truncated", at));
    count = uint_at(at + 2, n);
    start = at + 2 + n;
    return true;
  }

  uint64_t ref_at(uint64_t at) const { return uint_at(at, ref_size_); }

  bool read_object(uint64_t ref, int depth, Value& out) {
    if (ref >= count_) return error(fmt::format("object reference {} out of range", ref));
    if (!charge_value()) return false;
    const uint64_t off = uint_at(table_ + ref * offset_size_, offset_size_);
    if (off < kHeaderSize || off >= table_) {
      return error(fmt::format("offset {} of object {} out of bounds", off, ref));
    }
    const size_t at = off;
    const uint8_t marker = byte(at);
    const unsigned low = marker & 0x0F;
    auto truncated = [&] { return error(fmt::format("object {} at {} truncated", ref, at)); };
    auto unsupported = [&] {
      return error(fmt::format("unsupported object marker 0x{:02x} at {}", marker, at));
    };

    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          out = Value(marker == 0x09);
          return true;
        }
        return unsupported();
      case 0x1: {
        if (low > 4) return unsupported();
        const size_t n = size_t{1} << low;
        if (!fits(at + 1, n)) return truncated();
        if (n < 8) {
          out = Value(uint_at(at + 1, n));  // the short sizes are unsigned
        } else if (n == 8) {
          out = Value(static_cast<int64_t>(uint_at(at + 1, 8)));
        } else {
          // 128 bits: the writer uses them for unsigned values above 2^63-1; anything beyond
          // 64 bits is refused.
          const uint64_t high = uint_at(at + 1, 8);
          const uint64_t lowbits = uint_at(at + 9, 8);
          if (high == 0) {
            out = Value(lowbits);
          } else if (high == ~uint64_t{0} && (lowbits >> 63) != 0) {
            out = Value(static_cast<int64_t>(lowbits));
          } else {
            return error(fmt::format("integer at {} does not fit in 64 bits", at));
          }
        }
        return true;
      }
      case 0x2: {
        if (low == 2) {
          if (!fits(at + 1, 4)) return truncated();
          out = Value(static_cast<double>(std::bit_cast<float>(
              static_cast<uint32_t>(uint_at(at + 1, 4)))));
        } else if (low == 3) {
          if (!fits(at + 1, 8)) return truncated();
          out = Value(std::bit_cast<double>(uint_at(at + 1, 8)));
        } else {
          return unsupported();
        }
        return true;
      }
      case 0x3: {
        if (low != 3) return unsupported();
        if (!fits(at + 1, 8)) return truncated();
        out = Value(Date{std::bit_cast<double>(uint_at(at + 1, 8))});
        return true;
      }
      case 0x4: {
        uint64_t n, start;
        if (!read_count(at, n, start)) return false;
        if (!fits(start, n)) return truncated();
        if (!charge_content(n)) return false;
        auto* p = reinterpret_cast<const uint8_t*>(b_.data() + start);
        out = Value(Data(p, p + n));
        return true;
      }
      case 0x5: {
        uint64_t n, start;
        if (!read_count(at, n, start)) return false;
        if (!fits(start, n)) return truncated();
        if (!charge_content(n)) return false;
        std::string_view s = b_.substr(start, n);
        for (char c : s) {
          if (static_cast<unsigned char>(c) >= 0x80) {
            return error(fmt::format("non-ASCII byte in the ASCII string at {}", at));
          }
        }
        out = Value(s);
        return true;
      }
      case 0x6: {
        uint64_t n, start;
        if (!read_count(at, n, start)) return false;
        if (n > (table_ - std::min<uint64_t>(start, table_)) / 2 || !fits(start, 2 * n)) {
          return truncated();
        }
        if (!charge_content(3 * n)) return false;
        out = Value(utf16_to_utf8(b_.substr(start, 2 * n), true));
        return true;
      }
      case 0x8: {
        if (low > 7) return unsupported();
        if (!fits(at + 1, low + 1)) return truncated();
        out = Value(Uid{uint_at(at + 1, low + 1)});
        return true;
      }
      case 0xA:
      case 0xB:    // ordered set
      case 0xC: {  // set: both read as arrays
        uint64_t n, start;
        if (!read_count(at, n, start)) return false;
        if (n > (table_ - std::min<uint64_t>(start, table_)) / ref_size_) return truncated();
        if (!enter(ref, depth)) return false;
        Array items;
        items.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          Value v;
          if (!read_object(ref_at(start + i * ref_size_), depth + 1, v)) return false;
          items.push_back(std::move(v));
        }
        open_[ref] = false;
        out = Value(std::move(items));
        return true;
      }
      case 0xD: {
        uint64_t n, start;
        if (!read_count(at, n, start)) return false;
        if (n > (table_ - std::min<uint64_t>(start, table_)) / ref_size_ / 2) return truncated();
        if (!enter(ref, depth)) return false;
        Dictionary members;
        members.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          Value key, value;
          if (!read_object(ref_at(start + i * ref_size_), depth + 1, key)) return false;
          const std::string* name = key.as_string();
          if (!name) {
            return error(fmt::format("key {} of the dictionary at {} is not a string", i, at));
          }
          if (!read_object(ref_at(start + (n + i) * ref_size_), depth + 1, value)) return false;
          members.emplace_back(*name, std::move(value));
        }
        open_[ref] = false;
        make_keys_unique(members);
        out = Value(std::move(members));
        return true;
      }
      default:
        return unsupported();
    }
  }

  // Marks a container as being read; refuses one that is already open (a cycle) and nesting
  // beyond the limit.
  bool enter(uint64_t ref, int depth) {
    if (depth >= kMaxDepth) return error(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (open_[ref]) return error(fmt::format("object {} contains itself", ref));
    open_[ref] = true;
    return true;
  }

  std::string_view b_;
  uint8_t offset_size_ = 0;
  uint8_t ref_size_ = 0;
  uint64_t table_ = 0;
  uint64_t count_ = 0;
  uint64_t values_ = 0;
  uint64_t max_values_ = 0;
  uint64_t content_ = 0;
  uint64_t max_content_ = 0;
  std::vector<bool> open_;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_binary(std::string_view bytes) {
  return BinaryReader(bytes).read();
}

}  // namespace plist::detail
