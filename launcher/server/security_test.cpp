/*
 * Table-driven checks of the URL policy. Each test builds inputs from the compiled-in host and
 * runs them through parse_base, test_base, base_url, is_allowed, check_url or
 * is_safe_external_link. Test bases are always produced by parse_base, as the launcher produces
 * them. The environment variable is set per case by a scoped guard that restores it afterwards.
 */
#include "launcher/server/security.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

namespace {

std::string host() { return std::string(security::server_host()); }

url::Url parse(const std::string& text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Sets NORVA_LAUNCH_BASE (or unsets it) for one test and restores the previous value.
class ScopedBaseVariable {
 public:
  // The old value is copied before setenv or unsetenv runs, because getenv's pointer may not
  // survive a change to the environment.
  explicit ScopedBaseVariable(const char* value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value)
      ::setenv(kName, value, 1);
    else
      ::unsetenv(kName);
  }
  // Puts back the value seen at construction, or removes the variable if it was unset, so no case
  // leaks into the next test.
  ~ScopedBaseVariable() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "NORVA_LAUNCH_BASE";
  // Empty when the variable was unset at construction, which tells the destructor to unset it
  // rather than set an empty value.
  std::optional<std::string> old_;
};

TEST(Security, ParseBase) {
  struct Case {
    const char* text;
    // A null href means parse_base must return nullopt: an empty text, a scheme other than http or
    // https, no host, or a text the parser rejects.
    const char* href;  // nullptr: no base
  };
  const Case cases[] = {
      {"", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"https://test.example/base", "https://test.example/base/"},
      {"https://test.example/a/b/", "https://test.example/a/b/"},
      {"HTTP://Test.EXAMPLE:80/x", "http://test.example/x/"},
      {"https://test.example:443", "https://test.example/"},
      {"ftp://test.example/", nullptr},
      {"file:///tmp/base", nullptr},
      {"ws://test.example/", nullptr},
      {"not a url", nullptr},
      {"http://", nullptr},
      {"https://exa mple/", nullptr},
      {"http://127.0.0.1:99999", nullptr},
  };
  for (const Case& c : cases) {
    auto base = security::parse_base(c.text);
    if (c.href == nullptr) {
      EXPECT_FALSE(base.has_value()) << c.text << " gave " << base->href();
    } else {
      ASSERT_TRUE(base.has_value()) << c.text;
      EXPECT_EQ(c.href, base->href()) << c.text;
    }
  }
}

TEST(Security, TestBaseFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* href;   // nullptr: no test base
  };
  // Whitespace-only and empty values give no base, because trimming leaves an empty text for
  // parse_base. A leading invalid UTF-8 byte rejects the value before any trimming.
  const Case cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {" \t\n ", nullptr},
      // U+3000 and U+00A0 are Unicode white space, trimmed like the ASCII blanks.
      {"\xE3\x80\x80 http://127.0.0.1:9/t/x\xC2\xA0", "http://127.0.0.1:9/t/x/"},
      {"https://staging.example", "https://staging.example/"},
      {"ftp://staging.example/", nullptr},
      {"http://[::1", nullptr},
      {"\xFF"
       "http://127.0.0.1:9/",
       nullptr},  // not valid UTF-8
  };
  for (const Case& c : cases) {
    // Constructed inside the loop, so each case sees only its own value and the previous value
    // returns at the end of the iteration.
    ScopedBaseVariable env(c.value);
    auto base = security::test_base();
    if (c.href == nullptr) {
      EXPECT_FALSE(base.has_value()) << (c.value ? c.value : "(unset)");
    } else {
      ASSERT_TRUE(base.has_value()) << c.value;
      EXPECT_EQ(c.href, base->href());
    }
  }
}

TEST(Security, BaseUrl) {
  EXPECT_EQ("https://" + host() + "/", security::base_url(std::nullopt).href());
  auto test = security::parse_base("http://127.0.0.1:8080/t");
  // The test base gained its trailing slash in parse_base, and base_url returns it unchanged.
  EXPECT_EQ("http://127.0.0.1:8080/t/", security::base_url(test).href());
}

TEST(Security, IsAllowed) {
  struct Case {
    std::string url;
    const char* base;  // nullptr: no test base
    bool allowed;
  };
  const std::string h = host();
  // The cases without a base cover the build host: any path, query or fragment, and an upper-case
  // scheme pass. A non-443 port, plain http, a sub-domain or suffix host, any user information and
  // other schemes fail. The cases with a base add exact scheme, host and effective-port matching,
  // with hosts compared in their canonical form.
  const Case cases[] = {
      {"https://" + h + "/launch/api/manifest.php?x=1#f", nullptr, true},
      {"https://" + h + ":443/any/path", nullptr, true},
      {"HTTPS://" + h + "/", nullptr, true},
      {"https://" + h + ":8443/", nullptr, false},
      {"http://" + h + "/", nullptr, false},
      {"http://" + h + ":443/", nullptr, false},
      {"https://sub." + h + "/", nullptr, false},
      {"https://" + h + ".evil.example/", nullptr, false},
      {"https://user@" + h + "/", nullptr, false},
      {"https://:secret@" + h + "/", nullptr, false},
      {"https://user:secret@" + h + "/", nullptr, false},
      {"https://user@" + h + "/", "http://127.0.0.1:8080/", false},
      {"wss://" + h + "/", nullptr, false},
      // A test base allows its own scheme, host and port, whatever the path and query.
      {"http://127.0.0.1:8080/any/path?q=1", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/t/x/", true},
      {"http://127.0.0.1/x", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8081/x", "http://127.0.0.1:8080/", false},
      {"https://127.0.0.1:8080/x", "http://127.0.0.1:8080/", false},
      {"http://localhost:8080/x", "http://127.0.0.1:8080/", false},
      {"http://u@127.0.0.1:8080/x", "http://127.0.0.1:8080/", false},
      {"http://u:p@127.0.0.1:8080/x", "http://127.0.0.1:8080/", false},
      {"https://" + h + "/", "http://127.0.0.1:8080/", true},
      {"http://test.example:80/x", "http://test.example/", true},
      {"http://test.example:8080/x", "http://test.example/", false},
      {"https://test.example:443/q", "https://test.example/p/", true},
      {"http://test.example/q", "https://test.example/p/", false},
      {"http://[::1]:8080/", "http://[0:0::1]:8080/", true},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080/", true},
  };
  for (const Case& c : cases) {
    std::optional<url::Url> base;
    if (c.base) base = security::parse_base(c.base);
    EXPECT_EQ(c.allowed, security::is_allowed(parse(c.url), base))
        << c.url << " under " << (c.base ? c.base : "(none)");
  }
}

TEST(Security, CheckUrl) {
  struct Case {
    std::string text;
    const char* base;
    std::optional<std::string> detail;  // none: allowed
  };
  const std::string h = host();
  const Case cases[] = {
      {"launch/news.json", nullptr, "launch/news.json: relative URL without a base"},
      {"http://[::1", nullptr, "http://[::1: invalid IPv6 address"},
      {"https://" + h + ":99999/", nullptr, "https://" + h + ":99999/: invalid port number"},
      {"https://", nullptr, "https://: empty host"},
      {"https://evil.example/x", nullptr, "https://evil.example/x"},
      // The detail is the text as given, not its serialisation.
      {" https://Evil.Example", nullptr, " https://Evil.Example"},
      {"http://127.0.0.1:8080/x", nullptr, "http://127.0.0.1:8080/x"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/", std::nullopt},
      {"https://" + h + "/launch/news.json", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<url::Url> base;
    if (c.base) base = security::parse_base(c.base);
    auto checked = security::check_url(c.text, base);
    if (!c.detail) {
      ASSERT_TRUE(checked.has_value()) << c.text << ": " << checked.error().text();
      // An allowed URL comes back as the parser's own result, so its href equals a plain parse of
      // the same text.
      EXPECT_EQ(parse(c.text).href(), checked->href());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.text;
      // LError equality covers both the key and the detail, so a wrong message fails the case even
      // when the key is right.
      EXPECT_EQ((LError{"err.url_rejected", *c.detail}), checked.error()) << c.text;
    }
  }
}

TEST(Security, IsSafeExternalLink) {
  struct Case {
    const char* text;
    bool safe;
  };
  // Any host and port are accepted, including an IP address. Every scheme but https fails, a
  // relative text fails, and any user name or password fails, even a password with an empty user.
  const Case cases[] = {
      {"https://news.example/article?id=3#top", true},
      {"https://news.example:8443/", true},
      {"HTTPS://NEWS.EXAMPLE", true},
      {"https://127.0.0.1/", true},
      {"http://news.example/", false},
      {"mailto:press@news.example", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://user@news.example/", false},
      {"https://:pw@news.example/", false},
      {"news.example/article", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.safe, security::is_safe_external_link(c.text)) << c.text;
}

}  // namespace
