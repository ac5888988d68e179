// The program's one strict JSON reader and writer.
//
// Reading is typed: json::parse<T>(bytes) reads a whole document into T and refuses anything
// after it. Every error message ends with " at line L column C": lines count from 1, the column
// is the number of bytes consumed on that line when the error was found (an error found after a
// token points just after it; an empty document is column 0). A value that is read nests at most
// 127 levels deep ("recursion limit exceeded"); a skipped one, to any depth.
//
// A record is read from its object form or its array form (members in declaration order). A
// record type declares its name and members once:
//
//   struct FileEntry {
//     std::string path;
//     std::string sha256;
//     uint64_t size = 0;
//     static constexpr std::string_view json_name = "FileEntry";
//     static constexpr auto json_fields = std::make_tuple(
//         json::field("path", &FileEntry::path), json::field("sha256", &FileEntry::sha256),
//         json::field("size", &FileEntry::size));
//   };
//
// Members are required unless declared with json::optional (absent in the object form: keeps
// its default; the array form must still give it) or json::defaulted (may be left out in both
// forms). Unknown object keys are skipped with their value; a key given twice is an error.
// Member types: bool, uint32_t, uint64_t, json::u128, int64_t, double, std::string,
// std::optional<T> (JSON null is absent), std::vector<T>, std::map<std::string, T> (a key given
// twice: the later value wins), json::Value and other records. A type with its own rule
// provides `bool json_read(json::Reader&, T&)` (found by argument-dependent lookup).
//
// A record that comes in long lists may declare `static constexpr bool json_long_lists = true`:
// a full std::vector of it then grows to the length that the average length of the elements
// read so far gives for the rest of the document (at least an eighth more and at most eight
// times its size) rather than doubling, so that a long list is mostly allocated once. What is
// read and every error are the same either way.
//
// Writing: json::to_string / json::to_string_pretty of a record or a Value. Records write every
// member in declaration order; an empty std::optional is null.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

__extension__ using u128 = unsigned __int128;

// A reading error: the message and the position where it was found.
struct Error {
  std::string message;  // e.g. "missing field `schema`"
  size_t line = 0;      // from 1; 0 while the position is not known yet
  size_t column = 0;
  // The message with its position: "missing field `schema` at line 1 column 2".
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// The dynamic value.

class Value;
using Array = std::vector<Value>;
// Members in the order they were read or added; reading a key twice keeps the later value.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are stored as unsigned, negative ones as signed.
  Value(int n) : Value(static_cast<long long>(n)) {}
  Value(long n) : Value(static_cast<long long>(n)) {}
  Value(long long n) {
    if (n >= 0) v_ = static_cast<uint64_t>(n); else v_ = static_cast<int64_t>(n);
  }
  Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors return nullptr / nullopt when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<uint64_t> as_u64() const;  // a non-negative integer
  std::optional<int64_t> as_i64() const;   // an integer that fits
  std::optional<double> as_f64() const;    // any number
  const std::string* as_string() const;
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // The member of an object with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // Sets a member of an object (a null value becomes an empty object first).
  Value& set(std::string_view key, Value v);

  bool operator==(const Value& other) const;

 private:
  friend class Reader;
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// ---------------------------------------------------------------------------------------------
// Record declarations.

enum class Presence {
  Required,   // missing in either form fails with "missing field `x`" / "invalid length"
  Optional,   // may be absent in the object form (keeps the default); the array form gives it
  Defaulted,  // may be absent in the object form and left out at the end of the array form
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view name, M C::*member) {
  return {name, member, Presence::Optional};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Presence::Defaulted};
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields;
};

// ---------------------------------------------------------------------------------------------
// The reader. Types with their own rule use it through json_read; everything else goes through
// json::parse.

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}

  // Typed reads: each consumes one value and returns false with error() set on failure.
  bool read(bool& out);
  bool read(uint32_t& out);
  bool read(uint64_t& out);
  bool read(u128& out);
  bool read(int64_t& out);
  bool read(double& out);
  bool read(std::string& out);
  bool read(Value& out);
  template <class T>
  bool read(std::optional<T>& out);
  template <class T>
  bool read(std::vector<T>& out);
  template <class T>
  bool read(std::map<std::string, T>& out);
  template <Record T>
  bool read(T& out);
  template <class T>
    requires(!Record<T>) && requires(Reader& r, T& t) { json_read(r, t); }
  bool read(T& out) {
    return json_read(*this, out);
  }

  // Skips one value of any kind, checking its syntax only: nothing is built, so a valid value
  // that no member could hold (a lone surrogate escape, a number beyond the range of a double)
  // passes, and so does nesting of any depth (the walk keeps a bit per open level, not a stack
  // frame). Syntax errors are reported exactly as a typed read reports them.
  bool skip();
  // Walks an object: for each member, member(key) is called with the reader before the member's
  // value, which it must consume (read or skip); false from it stops the walk. Anything but an
  // object fails with "invalid type: …, expected a map".
  template <class F>
  bool read_members(F&& member);
  // After the document: only white space may follow ("trailing characters").
  bool end();

  // Raises an error whose position is fixed by the enclosing typed read (invalid value, ...).
  bool fail_unpositioned(std::string message);
  // "invalid type: {unexpected}, expected {exp}" for the value that starts here; consumes it.
  bool fail_invalid_type(std::string_view expected);

  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

  // The next byte after white space (consumed white space), or -1 at the end.
  int peek_token();

 private:
  template <class T>
  friend bool read_record(Reader& r, T& out);

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  void skip_ws();
  bool fail_here(std::string message);  // position: bytes consumed so far
  bool fail_peek(std::string message);  // position: just after the peeked byte
  void fix_position();                  // gives an unpositioned error the current position
  bool enter();                         // one more nesting level ("recursion limit exceeded")
  void leave() { ++depth_left_; }

  bool parse_ident(std::string_view rest);
  bool parse_string(std::string& out);
  bool skip_string();  // at the byte after the opening quote; checks escapes and UTF-8 only
  bool parse_hex4(uint16_t& out);
  struct Number {
    enum Kind { UInt, Int, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  // At '-' or a digit. With `build` false only the syntax is checked and `out` is left as it is.
  bool parse_number(Number& out, bool build = true);
  bool parse_integer_u128(u128& out);
  bool end_seq();
  bool end_map();
  // The capacity for a full list of `elements` elements read since `start` (see
  // json_long_lists).
  size_t list_capacity(size_t elements, size_t start) const;
  // Object and array walking shared by records, vectors, maps and values.
  // The next key of an object, or has_key false at its end. A null `key` checks its syntax only.
  bool map_next_key(bool& first, std::string* key, bool& has_key);
  bool map_colon();
  bool seq_next(bool& first, bool& has_elem);
  template <class F>
  bool read_composite(char open, F&& body);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);

  std::string_view s_;
  size_t i_ = 0;
  int depth_left_ = 128;
  Error err_;
};

// Reads a whole document as T.
template <class T>
Result<T> parse(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Writing.

// A JSON string literal with the standard escapes (quote, backslash, \b \t \n \f \r, other
// control characters as \u00xx); every other character as its UTF-8 bytes.
void write_string(std::string& out, std::string_view s);
// Shortest text that reads back as the same double, with ".0" for integral values and an
// exponent for very large or small ones ("12.0", "0.5", "1e16", "1.5e-7"); null when not finite.
std::string format_f64(double d);
std::string format_u128(u128 v);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}
  void null();
  void boolean(bool b);
  void number(uint64_t n);
  void number(int64_t n);
  void number(double d);
  void number(u128 n);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // Inserts already-serialised JSON as the next value.
  void raw(std::string_view json);
  // Room for `bytes` of output, so a large document is not copied as it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }
  const std::string& str() const { return out_; }

 private:
  void before_value();
  void newline_indent();
  struct Level {
    bool object;
    bool empty = true;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

void write(Writer& w, const Value& v);
inline void write(Writer& w, bool b) { w.boolean(b); }
inline void write(Writer& w, uint32_t n) { w.number(static_cast<uint64_t>(n)); }
inline void write(Writer& w, uint64_t n) { w.number(n); }
inline void write(Writer& w, u128 n) { w.number(n); }
inline void write(Writer& w, int64_t n) { w.number(n); }
inline void write(Writer& w, int n) { w.number(static_cast<int64_t>(n)); }
inline void write(Writer& w, double d) { w.number(d); }
inline void write(Writer& w, std::string_view s) { w.string(s); }
inline void write(Writer& w, const std::string& s) { w.string(s); }
inline void write(Writer& w, const char* s) { w.string(s); }
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);
template <class T>
void write(Writer& w, const std::map<std::string, T>& v);
template <Record T>
void write(Writer& w, const T& v);

template <class T>
std::string to_string(const T& v) {
  Writer w(false);
  write(w, v);
  return w.take();
}
// Indented by two blanks per level, members one per line ("{\n  \"a\": 1\n}").
template <class T>
std::string to_string_pretty(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

}  // namespace json

#include "platform/json/json_impl.h"
