#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace url {
namespace {

struct ErrorCase {
  std::string input;
  const char* base;  // nullptr: none
  std::string_view message;
};

TEST(UrlTest, RefusalsCarryTheirMessage) {
  const ErrorCase cases[] = {
      {"launch/news.json", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"news.json", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
      {"/news.json", "data:text/plain,x", "relative URL with a cannot-be-a-base base"},
      {"http://user@/news.json", nullptr, "empty host"},
      {"https://:443/news.json", nullptr, "empty host"},
      {"https://?x", nullptr, "empty host"},
      {"https://\xC2\xAD/", nullptr, "empty host"},  // U+00AD maps to nothing
      {"https://example.com:65536/", nullptr, "invalid port number"},
      {"https://example.com:44x/", nullptr, "invalid port number"},
      {"https://example.com:-1/", nullptr, "invalid port number"},
      {"https://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"https://0x100000000/", nullptr, "invalid IPv4 address"},
      {"https://example.1.2.3.4/", nullptr, "invalid IPv4 address"},
      {"https://[::1/", nullptr, "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"https://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"https://exa<mple.com/", nullptr, "invalid domain character"},
      {"https://exa%25mple.com/", nullptr, "invalid domain character"},
      {"sc://a^b/", nullptr, "invalid domain character"},
      {"https://look\xE2\x80\xAEout.net/", nullptr, "invalid international domain name"},
      {"https://xn--a.\xC3\x9F/", nullptr, "invalid international domain name"},
      {"https://example.com%80/", nullptr, "invalid international domain name"},
  };
  for (const ErrorCase& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) base = Url::parse(c.base).value();
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_EQ(c.message, u.error().message()) << c.input;
  }
}

TEST(UrlTest, SerialisationAtTheSizeLimitIsRefused) {
  // 4 GiB cannot be allocated in a test; the same check runs with a smaller limit.
  auto u = detail::parse_with_limit("https://example.com/launch/", nullptr, 27);
  ASSERT_FALSE(u);
  EXPECT_EQ("URLs more than 4 GB are not supported", u.error().message());
  EXPECT_TRUE(detail::parse_with_limit("https://example.com/launch/", nullptr, 28));
}

struct HrefCase {
  std::string input;
  std::string href;
};

TEST(UrlTest, ParsingNormalises) {
  const HrefCase cases[] = {
      {"HTTPS://Update.EXAMPLE.com:443/a/./b/../c", "https://update.example.com/a/c"},
      {"https://example.com", "https://example.com/"},
      {" \thttps://exa\nmple.com/x\r\n ", "https://example.com/x"},
      {"http://example.com:0080/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://example.com:80/", "ws://example.com/"},
      {"ftp://example.com:21/", "ftp://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]:8080/", "http://[::ffff:c0a8:1]:8080/"},
      {"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://example.com/%2e%2E/a/%2e/b/..", "http://example.com/a/"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"file:///C|/x/../../y", "file:///C:/y"},
      {"file://localhost/etc", "file:///etc"},
      {"http://u:p@h/ q?a b'#c d", "http://u:p@h/%20q?a%20b%27#c%20d"},
      {"sc://h/ q?a b'#c d", "sc://h/%20q?a%20b'#c%20d"},
      {"http://h/\xC3\xA9^{}", "http://h/%C3%A9%5E%7B%7D"},
      {"http://h/\xFF", "http://h/%EF%BF%BD"},  // invalid UTF-8 is read lossily
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/"},
      {"https://u:@h/", "https://u@h/"},
      {"mailto:Someone@Example.com?Subject=Hi", "mailto:Someone@Example.com?Subject=Hi"},
      {"sc://H%41/", "sc://H%41/"},
      {"web+x:/.//p", "web+x:/.//p"},
      {"sc:a ?q", "sc:a%20?q"},
  };
  for (const HrefCase& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error().message();
    EXPECT_EQ(c.href, u->href()) << c.input;
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(u->href(), again->href());
  }
}

TEST(UrlTest, ComponentsOfAFullUrl) {
  auto u = Url::parse("https://user:pa%20ss@Example.com:8443/p/a?q=1#frag").value();
  EXPECT_EQ("https", u.scheme());
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ("user", u.username());
  EXPECT_EQ("pa%20ss", u.password());
  EXPECT_TRUE(u.has_host());
  EXPECT_EQ(HostType::Domain, u.host_type());
  EXPECT_EQ("example.com", u.host());
  EXPECT_EQ(8443, u.port());
  EXPECT_EQ(8443, u.port_or_known_default());
  EXPECT_EQ("/p/a", u.path());
  EXPECT_EQ("q=1", u.query());
  EXPECT_EQ("frag", u.fragment());
  EXPECT_FALSE(u.cannot_be_a_base());
}

TEST(UrlTest, AbsentComponentsAreNone) {
  auto u = Url::parse("https://example.com/").value();
  EXPECT_EQ("", u.username());
  EXPECT_EQ(std::nullopt, u.password());
  EXPECT_EQ(std::nullopt, u.port());
  EXPECT_EQ(443, u.port_or_known_default());
  EXPECT_EQ(std::nullopt, u.query());
  EXPECT_EQ(std::nullopt, u.fragment());

  auto empty = Url::parse("https://example.com/?#").value();
  EXPECT_EQ("", empty.query());
  EXPECT_EQ("", empty.fragment());

  // Only a password: the user name is empty.
  auto pass = Url::parse("https://:secret@example.com/").value();
  EXPECT_EQ("", pass.username());
  EXPECT_EQ("secret", pass.password());
}

struct HostCase {
  std::string input;
  HostType type;
  std::optional<std::string_view> host;
  std::string_view path;
};

TEST(UrlTest, HostKindsAndPaths) {
  const HostCase cases[] = {
      {"mailto:a@b.c", HostType::None, std::nullopt, "a@b.c"},
      {"sc:/x/y", HostType::None, std::nullopt, "/x/y"},
      {"web+x:/.//p", HostType::None, std::nullopt, "//p"},
      {"file:///tmp/x", HostType::Empty, "", "/tmp/x"},
      {"sc:///x", HostType::Empty, "", "/x"},
      {"sc://h", HostType::Opaque, "h", ""},
      {"http://10.0.0.1/", HostType::Ipv4, "10.0.0.1", "/"},
      {"http://[::1]:81/", HostType::Ipv6, "[::1]", "/"},
  };
  for (const HostCase& c : cases) {
    auto u = Url::parse(c.input).value();
    EXPECT_EQ(c.type, u.host_type()) << c.input;
    EXPECT_EQ(c.host, u.host()) << c.input;
    EXPECT_EQ(c.host.has_value(), u.has_host()) << c.input;
    EXPECT_EQ(c.path, u.path()) << c.input;
  }
  EXPECT_TRUE(Url::parse("mailto:a@b.c").value().cannot_be_a_base());
  EXPECT_FALSE(Url::parse("sc:/x").value().cannot_be_a_base());
}

TEST(UrlTest, KnownDefaultPorts) {
  const std::pair<std::string, std::optional<uint16_t>> cases[] = {
      {"http://h/", 80},  {"https://h/", 443},   {"ws://h/", 80},        {"wss://h/", 443},
      {"ftp://h/", 21},   {"file:///x", {}},     {"sc://h/", {}},        {"https://h:8443/", 8443},
      {"sc://h:7/", 7},   {"http://h:443/", 443}};
  for (const auto& [input, port] : cases)
    EXPECT_EQ(port, Url::parse(input).value().port_or_known_default()) << input;
}

TEST(UrlTest, JoinResolvesAgainstTheBase) {
  auto base = Url::parse("https://cdn.example.com/launch/v1/index.json?x=1#top").value();
  const HrefCase cases[] = {
      {"news.json", "https://cdn.example.com/launch/v1/news.json"},
      {"../v2/", "https://cdn.example.com/launch/v2/"},
      {"../../../../x", "https://cdn.example.com/x"},
      {"/abs", "https://cdn.example.com/abs"},
      {"//other.example.com/y", "https://other.example.com/y"},
      {"?q=2", "https://cdn.example.com/launch/v1/index.json?q=2"},
      {"#f", "https://cdn.example.com/launch/v1/index.json?x=1#f"},
      {"", "https://cdn.example.com/launch/v1/index.json?x=1"},
      {"http://example.org/", "http://example.org/"},
      {"https:rel", "https://cdn.example.com/launch/v1/rel"},
  };
  for (const HrefCase& c : cases) {
    auto u = base.join(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error().message();
    EXPECT_EQ(c.href, u->href()) << c.input;
  }
  // A base given with a trailing slash keeps its last segment as a folder.
  auto folder = Url::parse("http://127.0.0.1:8080/prefix/").value();
  EXPECT_EQ("http://127.0.0.1:8080/prefix/launch/news.json",
            folder.join("launch/news.json").value().href());
  // Only a fragment may be resolved against a base with an opaque path.
  auto opaque = Url::parse("mailto:a@b.c").value();
  EXPECT_EQ("mailto:a@b.c#x", opaque.join("#x").value().href());
}

TEST(UrlTest, EqualityIsByHref) {
  EXPECT_EQ(Url::parse("HTTPS://example.com:443").value(),
            Url::parse("https://example.com/").value());
  EXPECT_NE(Url::parse("https://example.com/").value(),
            Url::parse("https://example.com/#").value());
}

}  // namespace
}  // namespace url
