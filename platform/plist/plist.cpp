#include "platform/plist/plist.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "platform/plist/plist_impl.h"
#include "platform/text/text.h"

namespace plist {

namespace detail {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

double seconds_since_2001(int64_t year, unsigned month, unsigned day, unsigned hour,
                          unsigned minute, unsigned second) {
  const int64_t days = days_from_civil(year, month, day) - days_from_civil(2001, 1, 1);
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<Value> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!negative) return Value(magnitude);
  if (magnitude > uint64_t{1} << 63) return std::nullopt;
  return Value(static_cast<int64_t>(0 - magnitude));
}

std::optional<double> parse_real(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    text::append_utf8(out, u);
  }
  return out;
}

void make_keys_unique(Dictionary& dict) {
  const size_t n = dict.size();
  std::vector<bool> drop(n);
  bool any = false;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (!drop[j] && dict[j].first == dict[i].first) {
          dict[j].second = std::move(dict[i].second);
          drop[i] = any = true;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto [it, inserted] = first.emplace(dict[i].first, i);
      if (!inserted) {
        dict[it->second].second = std::move(dict[i].second);
        drop[i] = any = true;
      }
    }
  }
  if (!any) return;
  Dictionary kept;
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!drop[i]) kept.push_back(std::move(dict[i]));
  }
  dict = std::move(kept);
}

size_t line_of(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
}

}  // namespace detail

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Text whose first token starts with '<' is XML when the bracket opens a declaration, comment,
// DOCTYPE, end tag or element; the text form's data holds only hex digits and white space up to
// the '>' ("<0fa1>", "<dead beef>"), or starts with '*' (a typed value). Every XML element name
// holds a letter beyond 'f' (dict, array, data, plist, ...), which tells the two apart.
bool looks_like_xml(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '<') return false;
  ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  if (c == '?' || c == '!' || c == '/') return true;
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':')) return false;
  for (; i < text.size() && text[i] != '>'; ++i) {
    if (!is_hex(text[i]) && !is_space(text[i])) return true;
  }
  return false;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty property list"));
  if (bytes.starts_with("bplist")) return detail::parse_binary(bytes);

  std::string decoded;
  std::string_view text = bytes;
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    if (bytes.size() % 2 != 0) {
      return std::unexpected(std::string("invalid property list: UTF-16 text of odd length"));
    }
    decoded = detail::utf16_to_utf8(bytes.substr(2), bytes[0] == '\xFE');
    text = decoded;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  if (looks_like_xml(text)) return detail::parse_xml(text);
  return detail::parse_text(text);
}

}  // namespace plist
