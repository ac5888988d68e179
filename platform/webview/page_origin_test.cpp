#include "platform/webview/page_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PageOrigin, OriginOf) {
  EXPECT_EQ("norva://localhost", webview::origin_of("norva://localhost/index.html"));
  EXPECT_EQ("http://localhost:1522", webview::origin_of("http://localhost:1522?x"));
  EXPECT_EQ("http://localhost:1522", webview::origin_of("http://localhost:1522"));
  EXPECT_EQ("", webview::origin_of("about:blank"));
}

TEST(PageOrigin, TheViewShowsOnlyThePageOwnOrigin) {
  struct Case {
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"norva://localhost/index.html", true},
      {"norva://localhost/", true},
      {"norva://localhost", true},
      {"norva://localhost/assets/x.js?v=1#top", true},
      {"norva://localhost?x", true},
      {"norva://localhost#x", true},
      {"about:blank", true},
      {"norva://localhost.example/index.html", false},
      {"norva://localhost:8080/index.html", false},
      {"norva://localhostx/", false},
      {"norva://user@localhost/", false},
      {"norva://evil/norva://localhost/", false},
      {"http://localhost/index.html", false},
      {"https://example.org/", false},
      {"http://127.0.0.1:8080/evil.html", false},
      {"about:srcdoc", false},
      {"about:blank#x", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"blob:norva://localhost/1234", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.allowed, webview::navigation_allowed("norva://localhost", c.target)) << c.target;
  }
  // A development server's origin is compared with its port.
  EXPECT_TRUE(webview::navigation_allowed("http://localhost:1522", "http://localhost:1522/src/main.jsx"));
  EXPECT_FALSE(webview::navigation_allowed("http://localhost:1522", "http://localhost:15220/"));
  EXPECT_FALSE(webview::navigation_allowed("http://localhost:1522", "http://localhost/"));
}

}  // namespace
