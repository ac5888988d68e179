/*
 * Tests version parsing and ordering through the public functions only. Parse results are compared
 * as canonical strings from to_string, with "absent" standing for a text that names no version.
 * The compare table checks every pair in both directions, and a stable sort checks that the text
 * comparison serves as a sort order.
 */
#include "launcher/server/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reduces a parse result to one string so a single table can check both success and failure.
std::string parsed(std::string_view text) {
  auto v = version::parse(text);
  return v ? version::to_string(*v) : "absent";
}

TEST(Version, ParseTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Cases where strict reading fails but lenient reading succeeds show the dropped pre-release or
  // build part. "1.0.0-a_b" and "1.2.3+a+b" are examples: they lose everything after the first
  // sign. Numbers up to 2^64 - 1 pass, even with leading zeros, while 18446744073709551616 is
  // absent.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {" v1.2.3-beta.1 ", "1.2.3-beta.1"},
      {"1.2.3-rc.1+build.007", "1.2.3-rc.1+build.007"},
      {"1.2.3+b-1", "1.2.3+b-1"},
      {"1.2.3-x-y.0.a", "1.2.3-x-y.0.a"},
      {"vV2", "2.0.0"},
      {"VvV1.0.0", "1.0.0"},
      {"1.4", "1.4.0"},
      {"7", "7.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"1.2.3.4.5", "1.2.3"},
      {"1.2.3.x", "absent"},
      {"01.02.03", "1.2.3"},
      {"1.2-beta", "1.2.0"},
      {"1.2+build", "1.2.0"},
      {"1.0.0-01", "1.0.0"},
      {"1.0.0-alpha..1", "1.0.0"},
      {"1.0.0-a_b", "1.0.0"},
      {"1.2.3-", "1.2.3"},
      {"1.2.3+", "1.2.3"},
      {"1.2.3+a+b", "1.2.3"},
      {"18446744073709551615", "18446744073709551615.0.0"},
      {"18446744073709551615.18446744073709551615.18446744073709551615",
       "18446744073709551615.18446744073709551615.18446744073709551615"},
      {"0018446744073709551615", "18446744073709551615.0.0"},
      {"18446744073709551616", "absent"},
      {"1.18446744073709551616", "absent"},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999999"},
      {"", "absent"},
      {"   ", "absent"},
      {"v", "absent"},
      {"vv", "absent"},
      {"-1", "absent"},
      {"+5", "absent"},
      {"1..2", "absent"},
      {"1.", "absent"},
      {".1", "absent"},
      {"v 1.0", "absent"},
      {"1.0 ", "1.0.0"},
      {"1 .0", "absent"},
      {"x1.0", "absent"},
      // Unicode white space is trimmed: NBSP, ideographic space, line separator, NEL.
      {"\u00a01.2.3\u3000", "1.2.3"},
      {"\u20281.2.3\u0085", "1.2.3"},
      {"\t\r\n\v\f1.2\n", "1.2.0"},
      // A zero-width space is no white space.
      {"\u200b1.2.3", "absent"},
      {"\uff11.2.3", "absent"},  // full-width digit one
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, parsed(c.text)) << "text: " << c.text;
}

TEST(Version, ParseKeepsPreReleaseAndBuildIdentifiers) {
  // The 'v' prefix is stripped, and "10" stays a string identifier rather than a number.
  auto v = version::parse("v1.2.3-alpha.10+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ((std::vector<std::string>{"alpha", "10"}), v->pre);
  EXPECT_EQ((std::vector<std::string>{"exp", "sha", "5114f85"}), v->build);
}

TEST(Version, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // -1 less, 0 equal, 1 greater
  };
  // Mixed cases pair lenient and strict readings. "1.2-beta" is the release 1.2.0, so it equals
  // "1.2.0" and ranks above "1.2.0-rc.1".
  const Case cases[] = {
      {"1.2-beta", "1.2.0", 0},
      {"1.2-beta", "1.2.0-rc.1", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0", "1.0.0+build", -1},
      {"1.0.0+01", "1.0.0+1", 1},
      {"V1.0", "1.0.0", 0},
      {"garbage", "0.0.1", -1},
      {"garbage", "1..2", 0},
      {"", "x", 0},
      {"0.0.0", "not a version", 1},
      // The precedence chain of the semantic-versioning rules, one link at a time.
      {"1.0.0", "2.0.0", -1},
      {"2.0.0", "2.1.0", -1},
      {"2.1.0", "2.1.1", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      // Numbers compare as numbers, also past 64 bits in a pre-release.
      {"10.0.0", "9.0.0", 1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-B", "1.0.0-a", -1},  // ASCII order: upper case first
      {"1.0.0-a-b", "1.0.0-a", 1},
      {"1.0.0-1a", "1.0.0-2", 1},  // "1a" is alphanumeric
      // Build metadata as the last tie-break.
      {"1.0.0+0", "1.0.0+00", -1},
      {"1.0.0+00", "1.0.0+1", -1},
      {"1.0.0+1", "1.0.0+01", -1},
      {"1.0.0+0010", "1.0.0+9", 1},
      {"1.0.0+1", "1.0.0+a", -1},
      {"1.0.0+Z", "1.0.0+a", -1},
      {"1.0.0+a", "1.0.0+a.0", -1},
      {"1.0.0+build", "1.0.0+build", 0},
      {"1.0.0-rc.1+zzz", "1.0.0", -1},  // pre-release decides before build metadata
      {"1.0.0+zzz", "1.0.1", -1},
      // Lenient readings meet strict ones.
      {"01.02.03", "1.2.3", 0},
      {"1.2.3.9", "1.2.3", 0},
      {"v2", "1.99.99", 1},
      {" 1.0.0 ", "1.0.0", 0},
      {"1.0.0-01", "1.0.0-0", 1},  // the first is read leniently as the release 1.0.0
  };
  // Reduces any ordering to -1, 0 or 1 so it can be compared with the table's expected value.
  auto sign = [](std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, sign(version::compare(c.a, c.b))) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result; this checks that compare is antisymmetric for
    // every case.
    EXPECT_EQ(-c.expected, sign(version::compare(c.b, c.a))) << c.b << " vs " << c.a;
  }
}

TEST(Version, SortPutsUnparsableTextsFirst) {
  // "v1.0" is read leniently as 1.0.0 with no build metadata, so it sorts below "1.0.0+b".
  std::vector<std::string> texts = {"2.0.0", "nope", "1.0.0-rc.1", "", "v1.0", "1..2",
                                    "1.0.0+b", "0.9"};
  // Unparsable texts compare equivalent to each other, so stable_sort keeps them in input order:
  // "nope", "", "1..2".
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return version::compare(a, b) < 0;
  });
  const std::vector<std::string> expected = {"nope",   "",        "1..2",  "0.9",
                                             "1.0.0-rc.1", "v1.0", "1.0.0+b", "2.0.0"};
  EXPECT_EQ(expected, texts);
}

}  // namespace
