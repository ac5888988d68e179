#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, QuotedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "\"\""},
      {"macos ", "\"macos \""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                  // NEL: a control character
      {"\xc2\xa0", "\"\\u{a0}\""},                  // no-break space: a separator
      {"e\xcc\x81", "\"e\\u{301}\""},               // combining acute: Grapheme_Extend
      {"\xe2\x80\x8b", "\"\\u{200b}\""},            // zero-width space: a format character
      {"\xc3\xa9t\xc3\xa9 '", "\"\xc3\xa9t\xc3\xa9 '\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (auto [in, expected] : cases) EXPECT_EQ(expected, text::quoted(in)) << in;
  EXPECT_EQ("\"\\0\"", text::quoted(std::string_view("\0", 1)));
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                           // truncated sequence: one U+FFFD
      {"\xe2\x82\x41", "\xef\xbf\xbd\x41"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (auto [in, expected] : cases) EXPECT_EQ(expected, text::from_utf8_lossy(in));
  EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ("a b", text::trim_unicode(" \t\n\xc2\xa0" "a b\xe3\x80\x80\r\n"));
  EXPECT_EQ("", text::trim_unicode(" \xc2\x85 "));
  EXPECT_EQ("\xe2\x80\x8b" "x", text::trim_unicode("\xe2\x80\x8b" "x"));  // not White_Space
}

TEST(Text, FullLowerCase) {
  EXPECT_EQ("data/a.bin", text::to_lower_unicode("Data/A.BIN"));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9", text::to_lower_unicode("\xc3\x89T\xc3\x89"));
  // Final sigma, and U+0130 which lower-cases to two code points.
  EXPECT_EQ("\xcf\x83\xce\xbf\xcf\x82", text::to_lower_unicode("\xce\xa3\xce\x9f\xce\xa3"));
  EXPECT_EQ("i\xcc\x87", text::to_lower_unicode("\xc4\xb0"));
}

}  // namespace

namespace {

TEST(Text, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(text::ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(text::ascii_iequals("", ""));
  EXPECT_FALSE(text::ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(text::ascii_iequals("[", "{"));                      // not letters: no folding
  EXPECT_FALSE(text::ascii_iequals("\xc3\x89", "\xc3\xa9"));        // É and é: ASCII only
}

}  // namespace
