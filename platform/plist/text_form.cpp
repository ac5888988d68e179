// The old text form: { key = value; ... }, ( a, b, ... ), "quoted" or 'quoted' strings with
// backslash escapes, unquoted strings of [A-Za-z0-9_$/:.-], <hex data>, // and /* */ comments,
// the typed values <*I12> <*R1.5> <*BY> <*BN> <*D2001-01-01 00:00:00 +0000>, and the top level
// of a strings file: key = value; pairs without braces. Every string of this form is a string
// value; numbers exist only as typed values.
#include <array>

#include <fmt/format.h>

#include "platform/plist/plist_impl.h"
#include "platform/text/text.h"

namespace plist::detail {

namespace {

// Octal escapes above 0177 name characters of the form's old 8-bit character set, not Latin-1.
constexpr std::array<char16_t, 128> kHighOctal = {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7,  // 0200
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  //
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9,  // 0220
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7,  //
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,  // 0240
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,  //
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022,  // 0260
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF,  //
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,  // 0300
    0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD, 0x02DB, 0x02C7,  //
    0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2,  // 0320
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,  //
    0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1,  // 0340
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5,  //
    0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD,  // 0360
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF, 0xFFFD, 0xFFFD,  //
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_unquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "YYYY-MM-DD HH:MM:SS +HHMM" (the offset may be negative).
std::optional<Date> parse_typed_date(std::string_view s) {
  if (s.size() != 25) return std::nullopt;
  auto num = [&](size_t at, size_t n, unsigned& out) {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  unsigned year, month, day, hour, minute, second, zh, zm;
  if (!num(0, 4, year) || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      s[10] != ' ' || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, minute) || s[16] != ':' ||
      !num(17, 2, second) || s[19] != ' ' || (s[20] != '+' && s[20] != '-') ||
      !num(21, 2, zh) || !num(23, 2, zm)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59 || zh > 23 || zm > 59) {
    return std::nullopt;
  }
  const double offset = (s[20] == '-' ? -1.0 : 1.0) * (zh * 3600 + zm * 60);
  return Date{seconds_since_2001(year, month, day, hour, minute, second) - offset};
}

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  std::expected<Value, std::string> read() {
    Value out;
    if (!read_document(out)) {
      return std::unexpected(fmt::format("invalid text property list: {} at line {}", error_,
                                         line_of(s_, error_pos_)));
    }
    return out;
  }

 private:
  bool fail_at(size_t pos, std::string what) {
    error_ = std::move(what);
    error_pos_ = pos;
    return false;
  }
  bool fail(std::string what) { return fail_at(pos_, std::move(what)); }
  bool at_end() const { return pos_ >= s_.size(); }

  // White space and comments before the next token.
  bool skip() {
    for (;;) {
      while (!at_end() && is_space(s_[pos_])) ++pos_;
      if (s_.substr(pos_).starts_with("//")) {
        size_t end = s_.find_first_of("\n\r", pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end;
      } else if (s_.substr(pos_).starts_with("/*")) {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 2;
      } else {
        return true;
      }
    }
  }

  bool expect(char c, std::string_view what) {
    if (!skip()) return false;
    if (at_end() || s_[pos_] != c) return fail(fmt::format("expected '{}' {}", c, what));
    ++pos_;
    return true;
  }

  bool read_document(Value& out) {
    if (!skip()) return false;
    if (at_end()) return fail("no value");
    const size_t start = pos_;
    if (!read_value(0, out)) return false;
    if (!skip()) return false;
    if (at_end()) return true;
    if (s_[pos_] == '=' && out.as_string()) {
      // A strings file: the top level is a dictionary's members without the braces.
      pos_ = start;
      Dictionary members;
      if (!read_members(0, start, false, members)) return false;
      out = Value(std::move(members));
      return true;
    }
    return fail("unexpected text after the value");
  }

  bool read_value(int depth, Value& out) {
    if (!skip()) return false;
    if (at_end()) return fail("unexpected end of input, expected a value");
    const size_t start = pos_;
    const char c = s_[pos_];
    if (c == '{' || c == '(') {
      if (depth >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
      ++pos_;
      if (c == '{') {
        Dictionary members;
        if (!read_members(depth, start, true, members)) return false;
        out = Value(std::move(members));
      } else {
        Array items;
        if (!read_items(depth, start, items)) return false;
        out = Value(std::move(items));
      }
      return true;
    }
    if (c == '<') return read_data(out);
    std::string s;
    if (!read_string(s)) return false;
    out = Value(std::move(s));
    return true;
  }

  bool read_members(int depth, size_t open, bool braced, Dictionary& members) {
    for (;;) {
      if (!skip()) return false;
      if (at_end()) {
        if (braced) return fail_at(open, "unterminated dictionary");
        break;
      }
      if (braced && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::string key;
      if (!read_string(key)) return false;
      if (!expect('=', "after a dictionary key")) return false;
      Value value;
      if (!read_value(depth + 1, value)) return false;
      if (!expect(';', "after a dictionary value")) return false;
      members.emplace_back(std::move(key), std::move(value));
    }
    make_keys_unique(members);
    return true;
  }

  bool read_items(int depth, size_t open, Array& items) {
    for (;;) {
      if (!skip()) return false;
      if (at_end()) return fail_at(open, "unterminated array");
      if (s_[pos_] == ')') {
        ++pos_;
        return true;
      }
      Value value;
      if (!read_value(depth + 1, value)) return false;
      items.push_back(std::move(value));
      if (!skip()) return false;
      if (at_end()) return fail_at(open, "unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
      } else if (s_[pos_] != ')') {
        return fail("expected ',' or ')' in an array");
      }
    }
  }

  // A quoted or unquoted string at pos_.
  bool read_string(std::string& out) {
    const char c = s_[pos_];
    if (c == '"' || c == '\'') return read_quoted(out);
    if (!is_unquoted(c)) {
      return fail(fmt::format("unexpected character {}", text::quoted(next_character())));
    }
    const size_t start = pos_;
    while (!at_end() && is_unquoted(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // The (possibly multi-byte) character at pos_, for messages.
  std::string next_character() const {
    size_t p = pos_;
    char32_t cp = text::next_code_point(s_, p);
    std::string out;
    text::append_utf8(out, cp);
    return out;
  }

  bool read_quoted(std::string& result) {
    const size_t open = pos_;
    const char quote = s_[pos_++];
    std::string out;
    char16_t high = 0;  // a high surrogate from \U waiting for its low half
    auto flush = [&] {
      if (high) text::append_utf8(out, 0xFFFD);
      high = 0;
    };
    const char stops[] = {quote, '\\', '\0'};
    for (;;) {
      const size_t stop = s_.find_first_of(std::string_view(stops, 2), pos_);
      if (stop == std::string_view::npos) return fail_at(open, "unterminated quoted string");
      if (stop > pos_) {
        flush();
        out.append(s_.substr(pos_, stop - pos_));
      }
      pos_ = stop + 1;
      if (s_[stop] == quote) break;
      if (at_end()) return fail_at(open, "unterminated quoted string");
      const char e = s_[pos_++];
      if (e == 'U') {
        uint32_t unit = 0;
        int digits = 0;
        while (digits < 4 && !at_end() && hex_value(s_[pos_]) >= 0) {
          unit = unit * 16 + static_cast<uint32_t>(hex_value(s_[pos_++]));
          ++digits;
        }
        if (digits == 0) return fail_at(pos_ - 2, "\\U escape without hex digits");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          flush();
          high = static_cast<char16_t>(unit);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (high) {
            text::append_utf8(out, 0x10000 + ((high - 0xD800u) << 10) + (unit - 0xDC00));
            high = 0;
          } else {
            text::append_utf8(out, 0xFFFD);
          }
        } else {
          flush();
          text::append_utf8(out, unit);
        }
        continue;
      }
      flush();
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int i = 0; i < 2 && !at_end() && s_[pos_] >= '0' && s_[pos_] <= '7' &&
                            v * 8 + static_cast<unsigned>(s_[pos_] - '0') <= 0377;
                 ++i) {
              v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            }
            text::append_utf8(out, v < 0200 ? char32_t{v} : char32_t{kHighOctal[v - 0200]});
          } else {
            out += e;  // any other character stands for itself: \" \' \\ and the rest
          }
      }
    }
    flush();
    result = text::from_utf8_lossy(out);
    return true;
  }

  // <hex bytes> or a typed value <*T...>.
  bool read_data(Value& out) {
    const size_t open = pos_++;
    if (!at_end() && s_[pos_] == '*') {
      const size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return fail_at(open, "unterminated typed value");
      const std::string_view body = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      const std::string_view rest = body.empty() ? body : body.substr(1);
      const char type = body.empty() ? '\0' : body[0];
      if (type == 'I') {
        if (auto n = parse_integer(rest)) {
          out = std::move(*n);
          return true;
        }
      } else if (type == 'R') {
        if (auto d = parse_real(rest)) {
          out = Value(*d);
          return true;
        }
      } else if (type == 'B') {
        if (rest == "Y" || rest == "N") {
          out = Value(rest == "Y");
          return true;
        }
      } else if (type == 'D') {
        if (auto d = parse_typed_date(rest)) {
          out = Value(*d);
          return true;
        }
      }
      return fail_at(open, fmt::format("invalid typed value <*{}>",
                                       text::from_utf8_lossy(body.substr(0, 64))));
    }
    Data bytes;
    for (;;) {
      while (!at_end() && is_space(s_[pos_])) ++pos_;
      if (at_end()) return fail_at(open, "unterminated data");
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      const int hi = hex_value(s_[pos_]);
      if (hi < 0) return fail("invalid character in data");
      ++pos_;
      if (at_end()) return fail_at(open, "unterminated data");
      const int lo = hex_value(s_[pos_]);
      if (lo < 0 && (s_[pos_] == '>' || is_space(s_[pos_]))) {
        return fail("odd number of hex digits in data");
      }
      if (lo < 0) return fail("invalid character in data");
      ++pos_;
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    out = Value(std::move(bytes));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  size_t error_pos_ = 0;
};

}  // namespace

std::expected<Value, std::string> parse_text(std::string_view text) {
  return TextReader(text).read();
}

}  // namespace plist::detail
