// The XML form: an optional <plist> root around one value of the elements dict (key/value
// pairs), array, string, integer, real, true, false, date and data. Only what such files use of
// XML is read: elements with attributes (ignored), character data with the predefined entities
// and character references, CDATA sections, comments and processing instructions; the DOCTYPE
// is skipped with its internal subset, never interpreted.
#include <algorithm>

#include <fmt/format.h>

#include "platform/plist/plist_impl.h"
#include "platform/text/text.h"

namespace plist::detail {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with white space anywhere; the '=' padding may be left out.
std::optional<Data> decode_base64(std::string_view s) {
  Data out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0;
  bool padding = false;
  for (char c : s) {
    if (is_xml_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int d = base64_digit(c);
    if (d < 0 || padding) return std::nullopt;
    ++digits;
    acc = (acc << 6 | static_cast<uint32_t>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (digits % 4 == 1) return std::nullopt;  // a lone sixth of a byte
  return out;
}

// "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z", UTC.
std::optional<Date> parse_xml_date(std::string_view s) {
  if (s.empty() || s.back() != 'Z') return std::nullopt;
  s.remove_suffix(1);
  size_t pos = 0;
  auto number = [&](size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return true;
  };
  unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!number(4, year)) return std::nullopt;
  const struct {
    char sep;
    unsigned* field;
  } rest[] = {{'-', &month}, {'-', &day}, {'T', &hour}, {':', &minute}, {':', &second}};
  for (const auto& [sep, field] : rest) {
    if (pos == s.size()) break;
    if (s[pos] != sep) return std::nullopt;
    ++pos;
    if (!number(2, *field)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return Date{seconds_since_2001(year, month, day, hour, minute, second)};
}

struct Tag {
  std::string_view name;
  bool closing = false;  // </name>
  bool empty = false;    // <name/>
  size_t pos = 0;        // of the '<'
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  std::expected<Value, std::string> read() {
    Value out;
    if (!read_document(out)) {
      return std::unexpected(fmt::format("invalid XML property list: {} at line {}", error_,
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
  bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  // Skips past the next `terminator`, or fails with `what` when there is none.
  bool skip_past(std::string_view terminator, std::string_view what) {
    size_t end = s_.find(terminator, pos_);
    if (end == std::string_view::npos) return fail(fmt::format("unterminated {}", what));
    pos_ = end + terminator.size();
    return true;
  }

  // The DOCTYPE with any internal subset in brackets; quoted texts and comments inside it may
  // hold '>' and brackets.
  bool skip_doctype() {
    const size_t start = pos_;
    pos_ += 9;  // "<!DOCTYPE"
    int brackets = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        size_t end = s_.find(c, pos_ + 1);
        if (end == std::string_view::npos) break;
        pos_ = end + 1;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (c == '[') {
        ++brackets, ++pos_;
      } else if (c == ']') {
        --brackets, ++pos_;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return fail_at(start, "unterminated DOCTYPE");
  }

  // White space, comments and processing instructions (and the DOCTYPE before the root).
  bool skip_misc(bool prolog) {
    for (;;) {
      while (!at_end() && is_xml_space(s_[pos_])) ++pos_;
      if (starts("<?")) {
        if (!skip_past("?>", "processing instruction")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (prolog && starts("<!DOCTYPE")) {
        if (!skip_doctype()) return false;
      } else {
        return true;
      }
    }
  }

  // Reads the tag at `pos_` (a '<' that opens neither a comment nor a CDATA section).
  bool read_tag(Tag& tag, std::string_view context) {
    tag = Tag{};
    tag.pos = pos_;
    if (at_end()) return fail(fmt::format("unexpected end of input in {}", context));
    if (s_[pos_] != '<') return fail(fmt::format("unexpected text in {}", context));
    ++pos_;
    if (!at_end() && s_[pos_] == '/') {
      tag.closing = true;
      ++pos_;
    }
    const size_t name_start = pos_;
    while (!at_end() && is_name_char(s_[pos_])) ++pos_;
    tag.name = s_.substr(name_start, pos_ - name_start);
    if (tag.name.empty()) return fail_at(tag.pos, "malformed tag");
    for (;;) {
      while (!at_end() && is_xml_space(s_[pos_])) ++pos_;
      if (at_end()) return fail_at(tag.pos, "unterminated tag");
      if (s_[pos_] == '>') {
        ++pos_;
        return true;
      }
      if (!tag.closing && starts("/>")) {
        tag.empty = true;
        pos_ += 2;
        return true;
      }
      if (tag.closing) return fail_at(tag.pos, "malformed end tag");
      // An attribute: name = "value" or 'value'.
      const size_t attr = pos_;
      while (!at_end() && is_name_char(s_[pos_])) ++pos_;
      if (pos_ == attr) return fail_at(pos_, "malformed attribute");
      while (!at_end() && is_xml_space(s_[pos_])) ++pos_;
      if (at_end() || s_[pos_] != '=') return fail_at(attr, "malformed attribute");
      ++pos_;
      while (!at_end() && is_xml_space(s_[pos_])) ++pos_;
      if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return fail_at(attr, "malformed attribute");
      }
      size_t end = s_.find(s_[pos_], pos_ + 1);
      if (end == std::string_view::npos) return fail_at(attr, "unterminated attribute value");
      pos_ = end + 1;
    }
  }

  // An entity or character reference at '&', appended as UTF-8.
  bool read_reference(std::string& out) {
    const size_t start = pos_;
    // The longest reference read here is "&#x10FFFF;"; a longer search would only cost time.
    const size_t semi = s_.substr(0, pos_ + 16).find(';', pos_);
    if (semi == std::string_view::npos) {
      return fail_at(start, "malformed entity reference");
    }
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#')) {
      name.remove_prefix(1);
      unsigned base = 10;
      if (!name.empty() && name[0] == 'x') {
        base = 16;
        name.remove_prefix(1);
      }
      uint32_t cp = 0;
      bool ok = !name.empty();
      for (char c : name) {
        int d = (c >= '0' && c <= '9')                ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * base + static_cast<uint32_t>(d);
      }
      if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        const std::string_view ref = s_.substr(start + 1, semi - start - 1);
        return fail_at(start, fmt::format("invalid character reference &{};",
                                          text::from_utf8_lossy(ref)));
      }
      text::append_utf8(out, cp);
    } else {
      return fail_at(start, fmt::format("unknown entity &{};", text::from_utf8_lossy(name)));
    }
    return true;
  }

  // Appends character data, turning CR LF and lone CR into LF as XML does.
  static void append_chars(std::string& out, std::string_view chars) {
    for (size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] != '\r') {
        out += chars[i];
      } else {
        out += '\n';
        if (i + 1 < chars.size() && chars[i + 1] == '\n') ++i;
      }
    }
  }

  // The character content of an element up to its end tag; child elements are refused.
  bool read_text(const Tag& open, std::string& out) {
    if (open.empty) return true;
    for (;;) {
      if (at_end()) return fail_at(open.pos, fmt::format("unterminated <{}>", open.name));
      const size_t stop = std::min(s_.find_first_of("<&", pos_), s_.size());
      append_chars(out, s_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (at_end()) continue;
      if (s_[pos_] == '&') {
        if (!read_reference(out)) return false;
      } else if (starts("<![CDATA[")) {
        const size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        append_chars(out, s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (starts("<?")) {
        if (!skip_past("?>", "processing instruction")) return false;
      } else if (starts("</")) {
        Tag close;
        if (!read_tag(close, open.name)) return false;
        if (close.name != open.name) {
          return fail_at(close.pos, fmt::format("expected </{}>, found </{}>", open.name,
                                                text::from_utf8_lossy(close.name)));
        }
        return true;
      } else {
        return fail(fmt::format("unexpected element inside <{}>", open.name));
      }
    }
  }

  // Reads the next start tag of a container's content; false at its end tag (`done` set).
  bool next_child(const Tag& container, Tag& child, bool& done) {
    done = false;
    if (!skip_misc(false)) return false;
    if (at_end()) return fail_at(container.pos, fmt::format("unterminated <{}>", container.name));
    if (starts("<![CDATA[") || s_[pos_] != '<') {
      return fail(fmt::format("unexpected text in <{}>", container.name));
    }
    if (!read_tag(child, container.name)) return false;
    if (child.closing) {
      if (child.name != container.name) {
        return fail_at(child.pos, fmt::format("expected </{}>, found </{}>", container.name,
                                              text::from_utf8_lossy(child.name)));
      }
      done = true;
    }
    return true;
  }

  bool read_value(const Tag& tag, int depth, Value& out) {
    if (tag.closing) {
      return fail_at(tag.pos, fmt::format("unexpected </{}>", text::from_utf8_lossy(tag.name)));
    }
    const std::string_view name = tag.name;
    if (name == "dict" || name == "array") {
      if (depth >= kMaxDepth) {
        return fail_at(tag.pos, fmt::format("nesting deeper than {} levels", kMaxDepth));
      }
      return name == "dict" ? read_dict(tag, depth, out) : read_array(tag, depth, out);
    }
    std::string content;
    if (name == "string") {
      if (!read_text(tag, content)) return false;
      out = Value(text::from_utf8_lossy(content));
      return true;
    }
    if (name == "integer" || name == "real" || name == "date" || name == "data" ||
        name == "true" || name == "false") {
      if (!read_text(tag, content)) return false;
      std::string_view v = name == "data" ? std::string_view(content) : trim_xml_space(content);
      auto bad = [&] {
        return fail_at(tag.pos,
                       fmt::format("invalid <{}> {}", name, text::quoted(v.substr(0, 64))));
      };
      if (name == "integer") {
        auto n = parse_integer(v);
        if (!n) return bad();
        out = std::move(*n);
      } else if (name == "real") {
        auto d = parse_real(v);
        if (!d) return bad();
        out = Value(*d);
      } else if (name == "date") {
        auto d = parse_xml_date(v);
        if (!d) return bad();
        out = Value(*d);
      } else if (name == "data") {
        auto d = decode_base64(v);
        if (!d) return fail_at(tag.pos, "invalid base64 in <data>");
        out = Value(std::move(*d));
      } else {
        if (!v.empty()) return bad();
        out = Value(name == "true");
      }
      return true;
    }
    if (name == "key") return fail_at(tag.pos, "<key> outside a <dict>");
    return fail_at(tag.pos, fmt::format("unknown element <{}>", text::from_utf8_lossy(name)));
  }

  bool read_dict(const Tag& tag, int depth, Value& out) {
    Dictionary members;
    if (!tag.empty) {
      for (;;) {
        Tag key_tag;
        bool done;
        if (!next_child(tag, key_tag, done)) return false;
        if (done) break;
        if (key_tag.name != "key") {
          return fail_at(key_tag.pos, fmt::format("expected <key> in <dict>, found <{}>",
                                                  text::from_utf8_lossy(key_tag.name)));
        }
        std::string key;
        if (!read_text(key_tag, key)) return false;
        Tag value_tag;
        if (!next_child(tag, value_tag, done)) return false;
        if (done) return fail_at(key_tag.pos, "<key> without a value");
        Value value;
        if (!read_value(value_tag, depth + 1, value)) return false;
        members.emplace_back(text::from_utf8_lossy(key), std::move(value));
      }
    }
    make_keys_unique(members);
    out = Value(std::move(members));
    return true;
  }

  bool read_array(const Tag& tag, int depth, Value& out) {
    Array items;
    if (!tag.empty) {
      for (;;) {
        Tag item;
        bool done;
        if (!next_child(tag, item, done)) return false;
        if (done) break;
        Value value;
        if (!read_value(item, depth + 1, value)) return false;
        items.push_back(std::move(value));
      }
    }
    out = Value(std::move(items));
    return true;
  }

  bool read_document(Value& out) {
    if (!skip_misc(true)) return false;
    if (at_end()) return fail("no root element");
    Tag root;
    if (!read_tag(root, "the document")) return false;
    if (root.name == "plist" && !root.closing) {
      if (root.empty) return fail_at(root.pos, "empty <plist>");
      Tag inner;
      bool done;
      if (!next_child(root, inner, done)) return false;
      if (done) return fail_at(root.pos, "empty <plist>");
      if (!read_value(inner, 0, out)) return false;
      Tag end;
      if (!next_child(root, end, done)) return false;
      if (!done) return fail_at(end.pos, "more than one value in <plist>");
    } else if (!read_value(root, 0, out)) {
      return false;
    }
    if (!skip_misc(false)) return false;
    if (!at_end()) return fail("content after the root element");
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  size_t error_pos_ = 0;
};

}  // namespace

std::expected<Value, std::string> parse_xml(std::string_view text) {
  return XmlReader(text).read();
}

}  // namespace plist::detail
