// Version texts from the release manifest and from older game bundles found on disk: whether a
// text names a version, and which of two texts names the later one.
//
// Neither operation rewrites a text: callers keep the text as written (untrimmed, with its v
// prefix) and use these only to test and to order it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

// A semantic version. `pre` is empty for a release; `build` may be empty. Identifiers are kept
// as written (numeric ones are compared by value, so they may exceed 64 bits).
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// Reads a version text. The text is first trimmed of Unicode white space and stripped of every
// leading 'v' or 'V'; what is left is read as a strict semantic version (numbers without
// leading zeros, pre-release and build metadata), else leniently: cut at the first '-' or '+',
// then one to any number of dot-separated decimal numbers (leading zeros allowed, each at most
// 2^64 - 1) of which the first three count and missing ones are 0. Returns nullopt when the
// text names no version (empty, an empty or non-numeric part, a number too large). Pure.
std::optional<Version> parse(std::string_view text);

// Orders two parsed versions: major, minor, patch, then pre-release precedence (a release is
// above its pre-releases), then build metadata as a last tie-break (none is lowest). Equal only
// when every part, build metadata included, is equal.
std::strong_ordering compare(const Version& a, const Version& b);

// Orders two version texts by their parsed values. A text that does not parse sorts below
// every text that does; two such texts are equivalent. Total, so usable as a sort comparison.
std::weak_ordering compare(std::string_view a, std::string_view b);

// The canonical text: "1.2.3", "1.2.3-beta.1", "1.2.3-rc+build.5".
std::string to_string(const Version& v);

}  // namespace version
