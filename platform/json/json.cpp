/*
 * Holds JSON values, reads them from text and writes them back as text. A Value keeps one
 * alternative of the variant v_, whose index is its Kind, and an object is a sequence of key and
 * value pairs searched in order. The Reader walks the text s_ with the index i_: each typed read
 * skips whitespace, looks at the next byte and consumes one value. On failure it stores in err_ a
 * message with its line and column and returns false, so callers just return false too. Arrays and
 * objects are read through seq_next or map_next_key, then map_colon, then end_seq or end_map, and
 * skip walks any value without recursion. The Writer appends to out_ and keeps a stack of open
 * containers so that commas, newlines and indentation are placed right; write drives it over a
 * Value.
 */
#include "platform/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/text/text.h"

namespace json {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

// Exactly the three numeric alternatives count; a string of digits is not a number.
bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::UInt || k == Kind::Int || k == Kind::Float;
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// A negative Int gives nothing rather than wrapping, so Int -1 is refused while Int 5 gives 5.
std::optional<uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

// A UInt above INT64_MAX, such as 2^63, gives nothing instead of turning negative.
std::optional<int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_);
      u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(*u);
  return std::nullopt;
}

// Integers convert to double, so those above 2^53 may be rounded to the nearest double.
std::optional<double> Value::as_f64() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Object* Value::as_object() const { return std::get_if<Object>(&v_); }
Object* Value::as_object() { return std::get_if<Object>(&v_); }

// Linear search that returns the first pair with this key; anything but an object gives nullptr,
// as does a missing key.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const auto& [k, v] : *o)
    if (k == key) return &v;
  return nullptr;
}

// Null turns into an empty object first; any other non-object kind throws std::bad_variant_access
// from std::get. An existing key has its value replaced where it stands, so each key appears at
// most once and keeps its first position.
Value& Value::set(std::string_view key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  for (auto& [k, old] : o) {
    if (k == key) {
      old = std::move(v);
      return old;
    }
  }
  o.emplace_back(std::string(key), std::move(v));
  return o.back().second;
}

bool Value::operator==(const Value& other) const {
  // Numbers are compared by value across kinds, so UInt 5 equals Int 5, but a Float never equals
  // an integer: 1.0 and 1 differ.
  if (is_number() && other.is_number()) {
    if (kind() == Kind::Float || other.kind() == Kind::Float)
      return kind() == other.kind() && *as_f64() == *other.as_f64();
    if (auto a = as_u64(), b = other.as_u64(); a && b) return *a == *b;
    if (auto a = as_i64(), b = other.as_i64(); a && b) return *a == *b;
    // One side is a negative Int and the other a UInt above INT64_MAX, as with -1 and 2^63, so
    // they cannot be equal.
    return false;
  }
  // Non-numbers compare by alternative and then by the contained value, so arrays and objects
  // compare their elements through this same operator.
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------------------------
// Reader: positions and errors

namespace {

struct Position {
  size_t line, column;
};

// The line is 1 plus the newlines before the current line; the column is the count of bytes since
// the last newline. For "a\nbc" at index 3, start is 2, so the line is 2 and the column 1.
Position position_of(std::string_view s, size_t index) {
  std::string_view before = s.substr(0, index);
  size_t nl = before.rfind('\n');
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  // Counts only up to start, which is the same as counting all of before, since no newline comes
  // after start.
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + start, '\n'));
  return {line, index - start};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for any byte that is not a hex digit, in either case; parse_hex4 turns that into
// "invalid escape".
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the plain run that starts at `i`: the first quote, backslash or control character,
// or the end of `s`. Bit 0x80 of `high` is set when the run held anything but ASCII. Eight
// bytes are looked at per step.
size_t scan_plain(std::string_view s, size_t i, uint64_t& high) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t tops = 0x8080808080808080u;
  const char* p = s.data();
  uint64_t words = 0;
  // Whole words are read only while eight bytes remain; the word that tripped stop and the tail
  // are left to the byte loop, starting from that word's first byte.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (ones * '"');
    const uint64_t slash = w ^ (ones * '\\');
    // Any byte below 0x20 in `w`, any zero byte in `quote` or `slash` (these tests are exact
    // for "some byte"; only which byte it is may be misjudged, and the byte loop finds that).
    const uint64_t stop = (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & tops;
    if (stop != 0) break;
    words |= w;
    i += 8;
  }
  // Only the words passed whole are folded into `words`; the byte loop adds the bytes it passes
  // itself.
  if ((words & tops) != 0) high |= 0x80;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
  }
  return i;
}

// Makes the "integer `…`" part of type and value errors, such as "integer `-3`".
std::string integer_unexpected(std::string_view digits) {
  return "integer `" + std::string(digits) + "`";
}

}  // namespace

// The position is taken at i_, which most callers have already moved past the offending byte, so
// the column counts that byte.
bool Reader::fail_here(std::string message) {
  Position p = position_of(s_, i_);
  err_ = Error{std::move(message), p.line, p.column};
  return false;
}

// Takes the position one byte ahead, as if the byte at i_ had been consumed, so it matches what
// fail_here reports for the same byte; it is clamped to the end of the text.
bool Reader::fail_peek(std::string message) {
  Position p = position_of(s_, std::min(s_.size(), i_ + 1));
  err_ = Error{std::move(message), p.line, p.column};
  return false;
}

bool Reader::fail_unpositioned(std::string message) {
  err_ = Error{std::move(message), 0, 0};
  return false;
}

// Does nothing when the error already has a position, so a syntax error found while reading the
// offending value keeps its own place.
void Reader::fix_position() {
  if (err_.line != 0) return;
  Position p = position_of(s_, i_);
  err_.line = p.line;
  err_.column = p.column;
}

// Each call uses up one level; the call that brings depth_left_ to zero fails, so with N levels
// left, N-1 calls succeed.
bool Reader::enter() {
  if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// Only JSON's four whitespace bytes are skipped; a form feed or a non-ASCII space stops here and
// is then seen as an unexpected byte.
void Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
}

// Returns what peek returns, which the callers treat as the end of the text when it is negative.
int Reader::peek_token() {
  skip_ws();
  return peek();
}

// After the top value only whitespace may follow; anything else is reported as trailing
// characters.
bool Reader::end() {
  if (peek_token() >= 0) return fail_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader: tokens

bool Reader::parse_ident(std::string_view rest) {
  // The first byte of the literal was already eaten by the caller, so `rest` is, for example,
  // "ull" for null. The mismatching byte is consumed before failing, so the error points past it.
  for (char expected : rest) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    char c = s_[i_++];
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

bool Reader::parse_hex4(uint16_t& out) {
  // With fewer than four bytes left, i_ moves to the end so that the EOF error points at the end
  // of the text.
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    return fail_here("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(s_[i_++]));
    if (v < 0) return fail_here("invalid escape");
    // Builds the value most significant digit first: "00e9" gives 0xE9.
    out = static_cast<uint16_t>((out << 4) | v);
  }
  return true;
}

// At the byte after the opening quote.
bool Reader::parse_string(std::string& out) {
  // `run` marks where the pending plain bytes start; they are copied in one piece when an escape
  // or the closing quote is reached.
  out.clear();
  size_t run = i_;
  // Bits of every byte written to `out`: without 0x80 the text is ASCII, so valid UTF-8.
  uint64_t high = 0;
  for (;;) {
    // Copy plain runs in one go: most strings have no escapes.
    i_ = scan_plain(s_, i_, high);
    out.append(s_.substr(run, i_ - run));
    // The scan reached the end of the text with no closing quote.
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char c = s_[i_++];
    if (c == '"') break;
    // scan_plain stops only at a quote, a backslash or a byte below 0x20, so this byte is a raw
    // control character.
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint16_t n1;
        if (!parse_hex4(n1)) return false;
        char32_t cp = n1;
        // A low surrogate with no high surrogate before it is refused.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
          if (s_[i_] != '\\') {
            // The wrong byte is consumed before failing so that the error points past it, as with
            // parse_ident.
            ++i_;
            return fail_here("unexpected end of hex escape");
          }
          ++i_;
          if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
          if (s_[i_] != 'u') {
            ++i_;
            return fail_here("unexpected end of hex escape");
          }
          ++i_;
          uint16_t n2;
          if (!parse_hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00);
        }
        text::append_utf8(out, cp);
        high |= cp;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
    // The next plain run starts just after the escape.
    run = i_;
  }
  // The UTF-8 check runs only when some byte had its top bit set; text that is all ASCII cannot be
  // invalid.
  if ((high & 0x80) != 0 && !text::is_valid_utf8(out)) return fail_here("invalid unicode code point");
  return true;
}

// At the byte after the opening quote. The same checks and error positions as parse_string,
// except that a \u escape is not decoded, so a lone surrogate is no error here.
bool Reader::skip_string() {
  const size_t start = i_;
  uint64_t high = 0;
  for (;;) {
    i_ = scan_plain(s_, i_, high);
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char c = s_[i_++];
    if (c == '"') break;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char e = s_[i_++];
    if (e == 'u') {
      uint16_t ignored;
      if (!parse_hex4(ignored)) return false;
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return fail_here("invalid escape");
    }
  }
  // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the decoded text would be.
  if ((high & 0x80) != 0 && !text::is_valid_utf8(s_.substr(start, i_ - 1 - start)))
    return fail_here("invalid unicode code point");
  return true;
}

namespace {

// For a number that the double conversion found out of range: true when it is too large (the
// reader refuses it), false when it is too small (it reads as zero). The decimal exponent of the
// first significant digit decides; the lexeme is already known to be well formed.
bool too_large(std::string_view lexeme) {
  // The sign does not change the magnitude. For "123e400" the magnitude is 3 and the exponent 400,
  // so the sum is 403 and the number is refused; for "0.05e-400" it is -1 - 400, so it reads as
  // zero.
  if (lexeme.starts_with('-')) lexeme.remove_prefix(1);
  const size_t e = lexeme.find_first_of("eE");
  const std::string_view mantissa = lexeme.substr(0, e);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The power of ten just above the mantissa: the count of integer digits after leading zeros,
  // or minus the count of zeros that follow the point when the integer part is zero.
  const size_t first = mantissa.find_first_not_of("0.");
  // A mantissa of only zeros, like "0.000e999", is zero whatever its exponent.
  if (first == std::string_view::npos) return false;
  int64_t magnitude = first < point ? static_cast<int64_t>(point - first)
                                    : -static_cast<int64_t>(first - point - 1);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    for (char d : lexeme.substr(e + 1))
      if (is_digit(d)) exponent = std::min<int64_t>(exponent * 10 + (d - '0'), 1'000'000);
    // Safe to index: a well-formed exponent has at least a sign or a digit after the e.
    if (lexeme[e + 1] == '-') exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// At '-' or a digit. Integers that fit 64 bits stay integers; "-0" is a float, as is every
// number with a fraction or an exponent, and an integer too large for 64 bits.
bool Reader::parse_number(Number& out, bool build) {
  size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  // A lone "-" at the end of the text.
  if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
  int first = static_cast<unsigned char>(s_[i_++]);
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by digits: "01" is refused with the position past the 1.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (is_digit(first)) {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      uint64_t d = static_cast<uint64_t>(peek() - '0');
      // significand * 10 + d would pass UINT64_MAX exactly when significand > (UINT64_MAX - d) /
      // 10. So "18446744073709551615" still fits, while "18446744073709551616" overflows and is
      // read as a float.
      if (!overflow && (significand > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      eat();
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    // "1." with nothing after the point is refused; at the end of the text it is reported as EOF
    // instead.
    if (!digits) return fail_peek(peek() < 0 ? "EOF while parsing a value" : "invalid number");
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    // The exponent needs at least one digit: "1e" and "1e+" are refused.
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail_here("invalid number");
    while (is_digit(peek())) eat();
  }
  // With build false, as skip calls it, only the syntax is checked and nothing is converted.
  if (!build) return true;
  if (!is_float) {
    if (!negative) {
      out = Number{Number::UInt, significand, 0, 0};
      return true;
    }
    // The bound 2^63 lets INT64_MIN through: 0 - 2^63 in unsigned arithmetic is 2^63, which
    // converts to -2^63. "-9223372036854775809" and "-0" fall through and become floats.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out = Number{Number::Int, 0, static_cast<int64_t>(0 - significand), 0};
      return true;
    }
  }
  // Read in the "C" form whatever the process locale is (the window toolkit switches to the
  // user's, where the decimal separator may be a comma).
  const std::string_view lexeme = s_.substr(start, i_ - start);
  double d = 0;
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (too_large(lexeme)) return fail_here("number out of range");
    // A number too small for double keeps its sign, so "-1e-400" reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != lexeme.data() + lexeme.size()) {
    return fail_here("invalid number");
  }
  out = Number{Number::Float, 0, 0, d};
  return true;
}

// The offending scalar is read whole so that its text can appear in the message and the error
// points past it. Reading a boolean from 12 gives "invalid type: integer `12`, expected a
// boolean". For an array or object nothing is consumed, so the position is at the bracket.
bool Reader::fail_invalid_type(std::string_view expected) {
  int c = peek_token();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      unexpected = "string " + text::quoted(s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Number::UInt) unexpected = integer_unexpected(std::to_string(n.u));
        else if (n.kind == Number::Int) unexpected = integer_unexpected(std::to_string(n.i));
        else unexpected = "floating point `" + format_f64(n.f) + "`";
        break;
      }
      // A byte that can start no value at all.
      return fail_peek("expected value");
  }
  fail_unpositioned("invalid type: " + unexpected + ", expected " + std::string(expected));
  fix_position();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reader: composite values

bool Reader::seq_next(bool& first, bool& has_elem) {
  // `first` must be true before the first element. On success, has_elem true means a value is to
  // be read next, while false means ']' is next and is left for end_seq to consume.
  int c = peek_token();
  has_elem = false;
  if (c == ']') return true;
  if (c == ',' && !first) {
    eat();
    c = peek_token();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `]`");
    first = false;
  } else {
    return fail_peek("EOF while parsing a list");
  }
  // "[1,]" is refused as a trailing comma.
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  has_elem = true;
  return true;
}

// The same protocol as seq_next for objects, also reading the key. With a null `key` the key is
// only checked by skip_string, as skip does.
bool Reader::map_next_key(bool& first, std::string* key, bool& has_key) {
  int c = peek_token();
  has_key = false;
  if (c == '}') return true;
  if (c == ',' && !first) {
    eat();
    c = peek_token();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    if (!(key ? parse_string(*key) : skip_string())) return false;
    has_key = true;
    return true;
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  // An unquoted key, such as {a:1}, is refused.
  return fail_peek("key must be a string");
}

// Required between every key and its value.
bool Reader::map_colon() {
  int c = peek_token();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Consumes the ']' that seq_next left in place. A comma here means another element followed where
// the array was to end; it is a trailing comma when ']' comes next.
bool Reader::end_seq() {
  int c = peek_token();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_token() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// The object counterpart of end_seq.
bool Reader::end_map() {
  int c = peek_token();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_token() == '}' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// ---------------------------------------------------------------------------------------------
// Reader: typed reads

bool Reader::read(bool& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  // Only the first letter is checked here; parse_ident checks the rest, so "tru" fails at the end
  // of the text.
  if (c == 't' || c == 'f') {
    eat();
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return fail_invalid_type("a boolean");
}

// `max` bounds the result and `expected` names the type in messages. A float gives "invalid type",
// a negative integer or one above max gives "invalid value". For u32, 4294967296 gives "invalid
// value: integer `4294967296`, expected u32", with the position past the number.
bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  std::string unexpected;
  if (n.kind == Number::UInt && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::Float) {
    fail_unpositioned("invalid type: floating point `" + format_f64(n.f) + "`, expected " +
                      std::string(expected));
  } else {
    // A negative integer prints with its minus sign because it comes from n.i.
    std::string digits = n.kind == Number::UInt ? std::to_string(n.u) : std::to_string(n.i);
    fail_unpositioned("invalid value: " + integer_unexpected(digits) + ", expected " +
                      std::string(expected));
  }
  fix_position();
  return false;
}

bool Reader::read(uint32_t& out) {
  uint64_t v = 0;
  if (!read_unsigned(v, UINT32_MAX, "u32")) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::read(uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }

bool Reader::read(int64_t& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type("i64");
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Int) {
    out = n.i;
    return true;
  }
  // A non-negative integer arrives as UInt and is accepted up to INT64_MAX.
  if (n.kind == Number::UInt && n.u <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Float)
    fail_unpositioned("invalid type: floating point `" + format_f64(n.f) + "`, expected i64");
  else
    fail_unpositioned("invalid value: " + integer_unexpected(std::to_string(n.u)) + ", expected i64");
  fix_position();
  return false;
}

bool Reader::read(double& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  // Integers are accepted as doubles; those above 2^53 may be rounded.
  out = n.kind == Number::UInt ? static_cast<double>(n.u)
        : n.kind == Number::Int ? static_cast<double>(n.i)
                                : n.f;
  return true;
}

// 128-bit integers are read digit by digit: no sign, fraction or exponent.
bool Reader::parse_integer_u128(u128& out) {
  if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
  int first = static_cast<unsigned char>(s_[i_++]);
  if (first == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
    out = 0;
    return true;
  }
  if (!is_digit(first)) return fail_here("invalid number");
  u128 v = static_cast<u128>(first - '0');
  bool overflow = false;
  // v * 10 + d exceeds the largest value exactly when v > max / 10, or v == max / 10 and d is
  // above the last digit of max.
  constexpr u128 max = ~u128{0};
  constexpr u128 tenth = max / 10;
  // 2^128 - 1 ends in 5, so when v equals tenth a final 5 still fits and a 6 overflows.
  constexpr unsigned last = static_cast<unsigned>(max % 10);
  while (is_digit(peek())) {
    unsigned d = static_cast<unsigned>(peek() - '0');
    if (v > tenth || (v == tenth && d > last)) overflow = true;
    if (!overflow) v = v * 10 + d;
    eat();
  }
  // The digits are all consumed before failing, so the error points past the whole number.
  if (overflow) return fail_here("number out of range");
  out = v;
  return true;
}

bool Reader::read(u128& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  // Any minus sign is refused at once, even before "-0".
  if (c == '-') return fail_peek("number out of range");
  return parse_integer_u128(out);
}

bool Reader::read(std::string& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return fail_invalid_type("a string");
  eat();
  return parse_string(out);
}

bool Reader::read(Value& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      eat();
      out = Value();
      return parse_ident("ull");
    case 't':
    case 'f':
      eat();
      out = Value(c == 't');
      return parse_ident(c == 't' ? "rue" : "alse");
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      Array a;
      // Each element is read in place into a new slot at the back of `a`, so nothing is copied.
      if (!read_composite('[', [&] {
            bool first = true;
            for (;;) {
              bool has = false;
              if (!seq_next(first, has)) return false;
              if (!has) return true;
              if (!read(a.emplace_back())) return false;
            }
          }))
        return false;
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      Value obj{Object{}};
      // Members go through set, so a repeated key keeps its first position with the last value:
      // {"a":1,"a":2} holds a single "a" of 2.
      if (!read_members([&](const std::string& key) {
            Value v;
            if (!read(v)) return false;
            obj.set(key, std::move(v));
            return true;
          }))
        return false;
      out = std::move(obj);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        // A non-negative integer becomes UInt, a negative one Int and anything else Float, as
        // parse_number chose.
        if (!parse_number(n)) return false;
        if (n.kind == Number::UInt) out = Value(n.u);
        else if (n.kind == Number::Int) out.v_ = n.i;
        else out = Value(n.f);
        return true;
      }
      return fail_peek("expected value");
  }
}

// Guesses how many elements a list will hold by scaling the count read so far by the bytes still
// unread. With 100 elements in 1000 bytes and 3000 bytes left, 100 * 4 * 17/16 = 425. The result
// lies between an eighth more and eight times the count: 112 and 800 here.
size_t Reader::list_capacity(size_t elements, size_t start) const {
  const double read = static_cast<double>(i_ - start);
  // The divisor is at least 1 so that an empty stretch read cannot divide by zero.
  const double rest = static_cast<double>(s_.size() - i_);
  // A sixteenth more than the estimate absorbs the usual spread of the elements' lengths.
  const double estimate = static_cast<double>(elements) * (1.0 + rest / std::max(read, 1.0)) * 17.0 / 16.0;
  const double low = static_cast<double>(elements + elements / 8);
  const double high = static_cast<double>(elements) * 8.0;
  return static_cast<size_t>(std::clamp(estimate, low, high));
}

// Walks the value with a stack of one bit per open array or object instead of recursion, so a
// skipped value may nest to any depth at the cost of a bit per level. Each step is the one
// a typed read takes at that point, so every error and its position are the same.
bool Reader::skip() {
  // For "[1,{}]": the array is pushed, 1 is read, a comma leads to the object being pushed,
  // map_next_key sees '}' and end_map pops it, then seq_next sees ']' and end_seq pops the array,
  // leaving the stack empty.
  std::vector<bool> in_object;  // the open containers, innermost last
  bool first = false;           // just after an opening bracket
  for (;;) {
    // One value, or the end of the container that would hold it.
    bool has = true;
    if (!in_object.empty()) {
      // Inside an object the key and the colon come before the value; has is false when the
      // closing bracket is next.
      if (!(in_object.back() ? map_next_key(first, nullptr, has) && (!has || map_colon())
                             : seq_next(first, has)))
        return false;
    }
    if (has) {
      const int c = peek_token();
      if (c < 0) return fail_peek("EOF while parsing a value");
      bool ok = true;
      switch (c) {
        case 'n': eat(); ok = parse_ident("ull"); break;
        case 't': eat(); ok = parse_ident("rue"); break;
        case 'f': eat(); ok = parse_ident("alse"); break;
        case '"': eat(); ok = skip_string(); break;
        case '[':
        case '{':
          eat();
          in_object.push_back(c == '{');
          first = true;
          // No value was completed yet, so the loop goes straight on to the new container's first
          // element or its end.
          continue;
        default:
          if (c != '-' && !is_digit(c)) return fail_peek("expected value");
          Number unused;
          ok = parse_number(unused, false);
      }
      if (!ok) return false;
    } else {
      // has was false, so the closing bracket is next; popping returns to the parent, where
      // another element may follow.
      if (!(in_object.back() ? end_map() : end_seq())) return false;
      in_object.pop_back();
      first = false;
    }
    // Reached after a scalar at the top level or after the outermost container closes.
    if (in_object.empty()) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view s) {
  // Each loop step stops at the next byte that needs an escape and starts scanning again just past
  // it. Bytes of 0x80 and above pass through unchanged, and '/' is not escaped.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  uint64_t unused = 0;
  for (size_t k = scan_plain(s, 0, unused); k < s.size(); k = scan_plain(s, k + 1, unused)) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

std::string format_f64(double d) {
  // NaN and infinities have no JSON form and become null.
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // Zero keeps its sign: -0.0 prints as "-0.0".
  if (d == 0) return out + "0.0";
  // The shortest digits that read back as d, and the decimal exponent of the first digit.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the sign that to_chars writes, as in "+02" or "-03".
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  int len = static_cast<int>(digits.size());
  int k = exp10 - len + 1;  // d = digits * 10^k
  int kk = len + k;         // position of the decimal point
  // Integral values up to 16 digits keep all their zeros: 100.0 has digits "1" and k 2, so it
  // prints as "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {

// The decimal digits of v at `buf` (room for 40); returns the end.
char* u128_digits(char* buf, u128 v) {
  // Values that fit 64 bits (every time in nanoseconds before the year 2554) take the fast road.
  if (v <= UINT64_MAX) return std::to_chars(buf, buf + 40, static_cast<uint64_t>(v)).ptr;
  // Digits come out lowest first and are reversed afterwards. Zero never reaches this loop, since
  // it takes the 64-bit path above; the largest value has 39 digits.
  size_t n = 0;
  while (v != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(buf, buf + n);
  return buf + n;
}

}  // namespace

std::string format_u128(u128 v) {
  char buf[40];
  return std::string(buf, u128_digits(buf, v));
}

// Two spaces per open container.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// A value right after its key needs no separator, and a top-level value has no parent; otherwise
// every value but the first in its container is preceded by a comma, and in pretty output by a
// newline and indentation.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(uint64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::number(int64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::number(double d) {
  before_value();
  out_ += format_f64(d);
}

void Writer::number(u128 n) {
  before_value();
  char buf[40];
  out_.append(buf, u128_digits(buf, n));
}

void Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}

// The text goes in as it is, with only the separator in front of it; nothing checks that it is
// JSON.
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

// The key takes the separator like a value does, and after_key_ then keeps the value that follows
// from getting another one.
void Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // The state is read before the pop so that an empty container closes on the same line, as in
  // "{}".
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

// Walks the value depth first, writing each member's key before its value, in stored order.
void write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(*v.as_bool()); break;
    case Value::Kind::UInt: w.number(*v.as_u64()); break;
    case Value::Kind::Int: w.number(*v.as_i64()); break;
    case Value::Kind::Float: w.number(*v.as_f64()); break;
    case Value::Kind::String: w.string(*v.as_string()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& x : *v.as_array()) write(w, x);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, x] : *v.as_object()) {
        w.key(k);
        write(w, x);
      }
      w.end_object();
      break;
  }
}

}  // namespace json
