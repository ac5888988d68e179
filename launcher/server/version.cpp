/*
 * Reads version texts and orders them. parse trims the text and drops leading v letters, then
 * tries parse_strict, a semantic version with pre-release and build identifiers. It falls back to
 * parse_lenient, which reads dot-separated numbers cut at the first '-' or '+'. compare orders
 * major, minor and patch, then compare_pre, then compare_build; the text overload parses both
 * sides and ranks unparsable texts lowest. to_string writes the canonical form that the tests
 * compare against.
 */
#include "launcher/server/version.h"

#include <algorithm>

#include "platform/text/text.h"

namespace version {
namespace {

// ASCII only: a full-width digit is not a digit here, so such a text names no version.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  // An empty string is never all digits, so empty identifiers and empty numbers fail every check
  // built on this.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number of one or more ASCII digits whose value fits in 64 bits.
std::optional<uint64_t> to_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before v * 10 + d can pass UINT64_MAX. With v = 1844674407370955161, d = 5 gives
    // (UINT64_MAX - 5) / 10 = v and is accepted, giving 18446744073709551615. d = 6 gives v - 1
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always returns at least one part and keeps empty pieces: "1..2" gives "1", "", "2", and "" gives
// one empty part. Callers rely on this to reject stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // When no dot is left, substr with npos takes the rest of the string as the last part.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A dot-separated list of non-empty identifiers of letters, digits and '-'. Pre-release
// identifiers that are all digits must not have a leading zero; build identifiers may.
std::optional<std::vector<std::string>> strict_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    // A single "0" is allowed; "01" is refused, so "1.0.0-01" fails strict reading and is read
    // leniently as 1.0.0.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

std::optional<Version> parse_strict(std::string_view s) {
  // The build starts after the first '+', so "1.2.3+a+b" gives the build text "a+b", which fails
  // the identifier check.
  size_t plus = s.find('+');
  std::string_view build = plus == std::string_view::npos ? "" : s.substr(plus + 1);
  std::string_view rest = s.substr(0, plus);
  // The dash is searched only before the '+', so "1.2.3+b-1" keeps "b-1" as build metadata. Later
  // dashes stay inside the pre-release, as in "x-y".
  size_t dash = rest.find('-');
  std::string_view core = rest.substr(0, dash);

  std::vector<std::string_view> nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    // A leading zero in any core number ends strict reading, so "01.02.03" is read leniently as
    // 1.2.3.
    if (nums[i].size() > 1 && nums[i][0] == '0') return std::nullopt;
    auto n = to_u64(nums[i]);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  // A trailing "-" or "+" gives one empty identifier, which fails here, so "1.2.3-" is read
  // leniently as 1.2.3.
  if (dash != std::string_view::npos) {
    auto ids = strict_identifiers(rest.substr(dash + 1), true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = strict_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::optional<Version> parse_lenient(std::string_view s) {
  // With neither sign present, find_first_of returns npos and the whole text is the head.
  std::string_view head = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string_view> parts = split_dots(head);
  uint64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    // Every part must be a number, also those past the third that are then ignored.
    auto n = to_u64(parts[i]);
    if (!n) return std::nullopt;
    // "1.2.3.4.5" keeps 1, 2 and 3; "7" leaves minor and patch at 0.
    if (i < 3) nums[i] = *n;
  }
  Version v;
  v.major = nums[0];
  v.minor = nums[1];
  v.patch = nums[2];
  // Any pre-release or build text is dropped, so "1.2-beta" compares equal to "1.2.0".
  return v;
}

// Two all-digit identifiers of any length by numeric value; both must be free of leading zeros
// or already stripped of them.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Without leading zeros a longer digit string is the larger number, and equal lengths compare
  // byte by byte as numbers. This works beyond 64 bits: "99999999999999999999" sorts below
  // "100000000000000000000".
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() != b.empty())
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A numeric identifier ranks below an alphanumeric one; two alphanumeric ones compare as ASCII
    // bytes, so "B" sorts before "a".
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) c = compare_digits(a[i], b[i]);
    else if (an != bn) c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = compare_bytes(a[i], b[i]);
    if (c != 0) return c;
  }
  // With all shared identifiers equal, the longer list is higher: "alpha" sorts below "alpha.1".
  return a.size() <=> b.size();
}

std::string_view strip_zeros(std::string_view s) {
  size_t i = s.find_first_not_of('0');
  // An all-zero string strips to empty, so "0" and "00" tie on value and are then ordered by
  // length.
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::strong_ordering compare_build(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      // By value; at equal value fewer leading zeros first (0 < 00 < 1 < 01).
      c = compare_digits(strip_zeros(a[i]), strip_zeros(b[i]));
      // The tie is broken by the longer original ranking higher: "0" vs "00" both strip to empty,
      // and then length 1 < 2 gives less.
      if (c == 0) c = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_bytes(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  // Also makes an empty build metadata the lowest.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  std::string_view s = text::trim_unicode(text);
  // Only the prefix letters go; white space after them stays and fails both readings.
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Strict reading comes first so that pre-release and build identifiers are kept whenever the
  // text allows them.
  if (auto v = parse_strict(s)) return v;
  return parse_lenient(s);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

std::weak_ordering compare(std::string_view a, std::string_view b) {
  std::optional<Version> va = parse(a);
  std::optional<Version> vb = parse(b);
  if (va && vb) return compare(*va, *vb);
  // Only the first text parses, so it ranks above the unparsable one. Two unparsable texts fall
  // through to equivalent below.
  if (va) return std::weak_ordering::greater;
  if (vb) return std::weak_ordering::less;
  return std::weak_ordering::equivalent;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  auto append_list = [&out](char sep, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // The first identifier gets the list's own separator and later ones a dot, giving "-rc.1" or
      // "+build.5"; an empty list adds nothing.
      out += i == 0 ? sep : '.';
      out += ids[i];
    }
  };
  append_list('-', v.pre);
  append_list('+', v.build);
  return out;
}

}  // namespace version
