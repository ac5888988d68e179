#include "platform/url/form_urlencoded.h"

#include <gtest/gtest.h>

namespace url::form_urlencoded {
namespace {

struct RoundTrip {
  std::vector<Pair> pairs;
  std::string encoded;
};

TEST(FormUrlencodedTest, EncodesAndDecodesBack) {
  const RoundTrip cases[] = {
      {{}, ""},
      {{{"a", "b"}}, "a=b"},
      {{{"c d", "e+f"}, {"g", ""}}, "c+d=e%2Bf&g="},
      {{{"", "v"}}, "=v"},
      {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
      {{{"a&b=c", "%20#?"}}, "a%26b%3Dc=%2520%23%3F"},
      {{{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}}, "%C3%A9t%C3%A9=%F0%9F%98%80"},
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(c.encoded, encode(c.pairs));
    EXPECT_EQ(c.pairs, decode(c.encoded)) << c.encoded;
  }
}

TEST(FormUrlencodedTest, DecodeIsLenient) {
  const std::pair<std::string, std::vector<Pair>> cases[] = {
      {"a=1&&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
      {"&", {}},
      {"a+b=c%20d+", {{"a b", "c d "}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // each invalid byte becomes U+FFFD
      {"%2B=%2b", {{"+", "+"}}},
  };
  for (const auto& [input, pairs] : cases) EXPECT_EQ(pairs, decode(input)) << input;
}

TEST(FormUrlencodedTest, InvalidUtf8IsEncodedLossily) {
  EXPECT_EQ("a=%EF%BF%BD", encode(std::vector<Pair>{{"a", "\xFF"}}));
}

}  // namespace
}  // namespace url::form_urlencoded
