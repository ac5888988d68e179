// Property-list reader: the binary form, the XML form and the old text form, read into one small
// value type.
//
// plist::parse(bytes) detects the form by itself:
//   - "bplist00" at the start: the binary form (other "bplist" versions are refused);
//   - otherwise the bytes are text: UTF-8 (an initial byte-order mark is skipped) or UTF-16 of
//     either byte order when it starts with a byte-order mark. Text whose first token is an XML
//     declaration, comment, DOCTYPE or element is the XML form, anything else the text form
//     ({ key = value; }, ( a, b ), "quoted", unquoted, <hex data>).
//
// Promises: every input gives a value or an error text, never a crash. Nesting is limited to
// 256 containers, so the reader's recursion is bounded; memory stays proportional to the input
// (a binary file that shares one object from many places is refused once its expansion passes
// a budget proportional to its size). Strings are always well-formed UTF-8: invalid UTF-8 and
// unpaired UTF-16 surrogates are replaced by U+FFFD.
//
// Refuses: truncated or inconsistent binary files (every offset, count and reference is checked),
// reference cycles, unknown elements and entities, malformed numbers, dates, base64 and hex data,
// dictionary keys that are not strings, and anything after the top-level value. A key given
// twice in one dictionary keeps its later value at the place of its first appearance.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plist {

// A point in time: seconds since 2001-01-01T00:00:00Z (negative before it).
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

// An object-reference number of the binary form (written by archivers).
struct Uid {
  uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

class Value;
using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
// Members in the order the file gives them; keys are unique.
using Dictionary = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary, Uid };

  Value() = default;  // the empty string
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  // Integers keep their exact value: negative ones and those up to 2^63-1 as signed, larger ones
  // (up to 2^64-1, which the binary form can hold) as unsigned.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else if (static_cast<uint64_t>(n) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(Date d) : v_(d) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}

  Kind kind() const;

  // Accessors give nullptr / nullopt when the value is of another kind.
  const std::string* as_string() const;
  std::optional<int64_t> as_i64() const;   // an integer that fits in 64 signed bits
  std::optional<uint64_t> as_u64() const;  // a non-negative integer
  std::optional<double> as_real() const;   // a real (integers are not converted)
  std::optional<bool> as_bool() const;
  std::optional<Date> as_date() const;
  const Data* as_data() const;
  const Array* as_array() const;
  const Dictionary* as_dictionary() const;
  std::optional<Uid> as_uid() const;

  // The member of a dictionary with exactly this key, or nullptr (also when not a dictionary).
  const Value* find(std::string_view key) const;

  // Same kind and value; reals compare as doubles (NaN differs from itself).
  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, Date, Data, Array, Dictionary, Uid>
      v_;
};

// Nesting deeper than this many containers is refused.
inline constexpr int kMaxDepth = 256;

// Reads a whole property list of any of the three forms. The error text names the form and
// what is wrong ("invalid XML property list: unknown element <foo> at line 3").
std::expected<Value, std::string> parse(std::string_view bytes);

}  // namespace plist
