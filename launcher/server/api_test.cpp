/*
 * Checks the api functions in two groups. The first drives the pure functions from tables of
 * cases, with a fixed counting key so that signatures can be compared with values computed
 * independently. The second starts a loopback server in each test, which records the requests it
 * receives and, as configured, checks the signature, the time, the launcher version and the known
 * downloads. Real fetches through net::fetch_bytes then show which requests carry the signing
 * headers and how refusals become error keys. signed_setup builds the base and client that every
 * server test uses.
 */
#include "launcher/server/api.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/server/security.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

namespace {

using std::chrono::system_clock;

url::Url parse(const std::string& text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// The key 00 01 02 ... 1f.
std::array<uint8_t, 32> counting_key() {
  // A fixed, readable key, so the expected signatures below do not depend on the build's key.
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

TEST(Api, DownloadUrl) {
  struct Case {
    const char* base;
    const char* platform;
    const char* version;
    const char* file;
    const char* href;
  };
  // Cases cover a base with a path, "+" sent as %2B and a blank as "+", "~" and "!"
  // percent-encoded, each UTF-8 byte escaped on its own, reserved characters inside a value, and
  // empty values that still leave their pairs in the query.
  const Case cases[] = {
      {"https://updates.example/", "macos", "1.2.3", "archive",
       "https://updates.example/launch/api/download.php?platform=macos&version=1.2.3"},
      {"https://updates.example/", "macos", "1.2.3", "integrity",
       "https://updates.example/launch/api/"
       "download.php?platform=macos&version=1.2.3&file=integrity"},
      {"http://127.0.0.1:8080/t/x", "macos", "1.0", "archive",
       "http://127.0.0.1:8080/t/x/launch/api/download.php?platform=macos&version=1.0"},
      {"https://updates.example/", "macos", "1.0+build 7", "integrity",
       "https://updates.example/launch/api/download.php?platform=macos&version=1.0%2Bbuild+7"
       "&file=integrity"},
      {"https://updates.example/", "mac/os \xC3\xA9", "*-._~!", "a&b=c",
       "https://updates.example/launch/api/download.php?platform=mac%2Fos+%C3%A9"
       "&version=*-._%7E%21&file=a%26b%3Dc"},
      // Only the exact word "archive" leaves the file out.
      {"https://updates.example/", "macos", "1", "Archive",
       "https://updates.example/launch/api/download.php?platform=macos&version=1&file=Archive"},
      {"https://updates.example/", "", "", "",
       "https://updates.example/launch/api/download.php?platform=&version=&file="},
  };
  for (const Case& c : cases) {
    auto base = security::parse_base(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    EXPECT_EQ(c.href, api::download_url(*base, c.platform, c.version, c.file).href());
  }
}

// The other endpoints keep the base's path "/t/x" as well.
TEST(Api, Endpoint) {
  auto base = security::parse_base("http://127.0.0.1:8080/t/x");
  EXPECT_EQ("http://127.0.0.1:8080/t/x/launch/api/manifest.php",
            api::endpoint(*base, api::kManifestPath).href());
  EXPECT_EQ("http://127.0.0.1:8080/t/x/launch/news.json",
            api::endpoint(*base, api::kNewsPath).href());
}

TEST(Api, QueryParam) {
  struct Case {
    const char* url;
    const char* name;
    const char* value;
  };
  // Cases: the first of two pairs wins; escapes in names are decoded before comparing; a pair
  // without "=" has an empty value; empty pairs are skipped and only the first "=" splits; names
  // are case-sensitive; an invalid byte becomes the replacement character.
  const Case cases[] = {
      {"https://h/p?platform=macos&platform=windows", "platform", "macos"},
      {"https://h/p?version=1.0%2Bb+c", "version", "1.0+b c"},
      {"https://h/p?pl%61tform=x", "platform", "x"},
      {"https://h/p?platform", "platform", ""},
      {"https://h/p?&&platform=a=b&", "platform", "a=b"},
      {"https://h/p?Platform=x", "platform", ""},
      {"https://h/p?version=1", "platform", ""},
      {"https://h/p", "platform", ""},
      {"https://h/p?", "platform", ""},
      {"https://h/p?platform=%C3%A9%FF", "platform", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, api::query_param(parse(c.url), c.name)) << c.url;
}

// In the cases below, the second shows that only the first platform pair is signed and the third
// and fourth that missing parameters sign as empty; the last six get nothing: other endpoints, an
// added extension, a leading letter, letter case or a percent-escaped dot.
TEST(Api, AuthHeaders) {
  struct Case {
    const char* url;
    uint64_t time;
    const char* sig;  // nullptr: no headers
  };
  // Signatures computed with an independent HMAC-SHA256 over "time|platform|version".
  const Case cases[] = {
      {"https://h/launch/api/download.php?platform=macos&version=1.0%2Bb+c&file=integrity",
       1700000000, "63c0c958bbcac1c1bace9b7f8664f2c49f8e9578d201ac2df192a7cc965b20a8"},
      {"http://127.0.0.1:8080/t/x/launch/api/download.php?platform=macos&platform=windows"
       "&version=1",
       0, "b1f3941bc9139c12acfff6c055dedfb7503122aad12ccc7e8cc69a47276da2e4"},
      {"https://h/launch/api/download.php", 42,
       "0fb901dcd0edef66ac0150694b389ae335d7da941c2482168007e4075628cf09"},
      {"https://h/launch/api/download.php?platform=macos", 1700000000,
       "3ff0e9ffe99d795cd1a8523e9b50eb53e1054183607f62521a6b1e1fb91f095c"},
      {"https://h/launch/api/manifest.php?platform=macos&version=1", 1, nullptr},
      {"https://h/launch/news.json", 1, nullptr},
      {"https://h/launch/api/download.php.bak?platform=macos", 1, nullptr},
      {"https://h/xlaunch/api/download.php?platform=macos", 1, nullptr},
      {"https://h/launch/api/Download.php", 1, nullptr},
      {"https://h/launch/api/download%2Ephp", 1, nullptr},
  };
  const auto key = counting_key();
  for (const Case& c : cases) {
    net::Headers headers = api::auth_headers(parse(c.url), c.time, key);
    if (c.sig == nullptr) {
      EXPECT_TRUE(headers.empty()) << c.url;
      continue;
    }
    // Compared as a whole vector, so the names, the values and their order must all match.
    const net::Headers expected{{"X-Norva-Launcher", "0.3.0"},
                                {"X-Norva-Time", std::to_string(c.time)},
                                {"X-Norva-Sig", c.sig}};
    EXPECT_EQ(expected, headers) << c.url;
  }
}

TEST(Api, SignAppendsAfterTheRequestsHeaders) {
  net::Request download{.url = parse("https://h/launch/api/download.php?platform=macos&version=1"),
                        .headers = {{"Accept", "*/*"}},
                        .range_from = 10,
                        .timeout = {}};
  net::Request signed_request = api::sign(download);
  ASSERT_EQ(4u, signed_request.headers.size());
  EXPECT_EQ("Accept", signed_request.headers[0].name);
  EXPECT_EQ("X-Norva-Launcher", signed_request.headers[1].name);
  EXPECT_EQ("X-Norva-Time", signed_request.headers[2].name);
  EXPECT_EQ("X-Norva-Sig", signed_request.headers[3].name);
  // Checked to show that sign leaves the request's other fields as they were.
  EXPECT_EQ(std::optional<uint64_t>(10), signed_request.range_from);

  net::Request manifest{.url = parse("https://h/launch/api/manifest.php"),
                        .headers = {{"Accept", "*/*"}},
                        .range_from = {},
                        .timeout = {}};
  // A path other than the download endpoint comes back with its headers unchanged.
  EXPECT_EQ(manifest.headers, api::sign(manifest).headers);
}

TEST(Api, UnixSeconds) {
  using namespace std::chrono_literals;
  struct Case {
    system_clock::duration since_epoch;
    uint64_t secs;
  };
  // Negative times, whole or fractional, give 0; a positive fraction is dropped.
  const Case cases[] = {
      {0s, 0}, {-1s, 0}, {-500ms, 0}, {-86400s * 365, 0}, {1900ms, 1}, {1700000000s, 1700000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.secs, api::unix_seconds(system_clock::time_point(c.since_epoch)))
        << c.since_epoch.count();
  // Only a lower bound, since this reads the real clock.
  EXPECT_LT(1700000000u, api::now_unix());
}

TEST(Api, ErrorKey) {
  struct Case {
    std::optional<std::string_view> code;
    const char* key;
  };
  // Matching is exact: another letter case, a trailing blank and the empty string all fall to the
  // generic key.
  const Case cases[] = {
      {"clock", "err.clock"},           {"launcher", "err.api_refused"},
      {"signature", "err.api_refused"}, {"not_found", "err.no_download"},
      {"Signature", "err.http_status"}, {"CLOCK", "err.http_status"},
      {"clock ", "err.http_status"},    {"", "err.http_status"},
      {"other", "err.http_status"},     {std::nullopt, "err.http_status"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, api::error_key(c.code)) << c.code.value_or("(none)");
}

TEST(Api, ServerCode) {
  struct Case {
    net::Headers headers;
    std::optional<std::string_view> code;
  };
  // The first case shows the header name matched without regard to case; a UTF-8 value, DEL, an
  // empty value or a longer header name each give none.
  const Case cases[] = {
      {{{"X-Norva-Error", "signature"}}, "signature"},
      {{{"x-norva-error", "not\tfound"}}, "not\tfound"},
      {{{"x-norva-error", "sign\xC3\xA9"}}, std::nullopt},
      {{{"x-norva-error", "a\x7F"}}, std::nullopt},
      {{{"x-norva-error", ""}}, std::nullopt},
      // Only the first header counts, even when it is unusable.
      {{{"x-norva-error", "\x01"}, {"x-norva-error", "clock"}}, std::nullopt},
      {{{"x-norva-error", "clock"}, {"x-norva-error", "launcher"}}, "clock"},
      {{{"x-norva-errors", "clock"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // server_code reads only the headers; the status and URL just complete the head.
    net::ResponseHead head{.status = 403, .url = parse("https://h/"), .headers = c.headers};
    EXPECT_EQ(c.code, api::server_code(head)) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(Api, SigningKeyIsTheBuildsKey) {
  // Passes only if the two compiled tables combine to the key that test support derives from the
  // build.
  EXPECT_EQ(test_support::build_signing_key(), api::signing_key());
}

}  // namespace

namespace {

using test_support::LoopbackServer;

struct Signed {
  std::optional<url::Url> base;
  net::ClientHandle client;
};

Signed signed_setup(const LoopbackServer& server) {
  Signed s;
  s.base = security::parse_base(server.base());
  // Every timeout is the tests' patience, and the proxy configuration is left at its defaults.
  auto client =
      net::build_client(s.base, net::ClientOptions{.connect_timeout = test_support::kPatience,
                                                   .read_timeout = test_support::kPatience,
                                                   .json_timeout = test_support::kPatience,
                                                   .proxies = net::ProxyConfig{}});
  EXPECT_TRUE(client.has_value());
  s.client = *client;
  return s;
}

size_t index_of(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // A missing header records a failure and returns the size, so the order checks that use it fail
  // as well.
  ADD_FAILURE() << "no header " << name;
  return names.size();
}

TEST(ApiServer, DownloadRequestsCarryTheSigningHeadersInOrder) {
  LoopbackServer server(LoopbackServer::Options{.prefix = "/t/x/"});
  server.set_download("macos", "1.0+b c", "integrity", R"({"ok":1})");
  Signed s = signed_setup(server);

  // A base with a path: the endpoint sits below it and is still signed.
  url::Url url = api::download_url(*s.base, "macos", "1.0+b c", "integrity");
  auto body = net::fetch_bytes(url, s.base, *s.client);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(R"({"ok":1})", *body);

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  const auto& r = requests[0];
  // The server sees the base's path prefix, and the query exactly as download_url encoded it.
  EXPECT_EQ("/t/x/launch/api/download.php", r.path);
  EXPECT_EQ("platform=macos&version=1.0%2Bb+c&file=integrity", r.query);
  auto names = r.header_names();
  // The three signing headers are consecutive, with Accept and Cache-Control straight after them
  // in the request the server received.
  size_t launcher = index_of(names, "X-Norva-Launcher");
  EXPECT_EQ(launcher + 1, index_of(names, "X-Norva-Time"));
  EXPECT_EQ(launcher + 2, index_of(names, "X-Norva-Sig"));
  EXPECT_EQ(launcher + 3, index_of(names, "Accept"));
  EXPECT_EQ(launcher + 4, index_of(names, "Cache-Control"));
  EXPECT_EQ(std::optional<std::string>("0.3.0"), r.header("X-Norva-Launcher"));
}

// Manifest and news go through the same fetch but lie outside the download path, so the server
// must see none of the signing headers.
TEST(ApiServer, DocumentRequestsAreNotSigned) {
  LoopbackServer server(LoopbackServer::Options{.prefix = "/t/x/"});
  server.set_manifest("{}");
  server.set_news("[]");
  Signed s = signed_setup(server);
  for (std::string_view path : {api::kManifestPath, api::kNewsPath}) {
    auto body = net::fetch_bytes(api::endpoint(*s.base, path), s.base, *s.client);
    ASSERT_TRUE(body.has_value()) << path << ": " << body.error().text();
  }
  auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  for (const auto& r : requests) {
    EXPECT_EQ(std::nullopt, r.header("X-Norva-Launcher")) << r.path;
    EXPECT_EQ(std::nullopt, r.header("X-Norva-Time")) << r.path;
    EXPECT_EQ(std::nullopt, r.header("X-Norva-Sig")) << r.path;
  }
}

// With two platform pairs the server, like the signer, reads the first.
TEST(ApiServer, TheFirstPairIsSigned) {
  LoopbackServer server;
  server.set_download("macos", "2", "integrity", "{}");
  Signed s = signed_setup(server);
  // The server answers only when the signature over the first platform, "macos", matches its own
  // reading of the query.
  auto url = url::Url::parse(server.url(
      "launch/api/download.php?platform=macos&platform=windows&version=2&file=integrity"));
  auto body = net::fetch_bytes(*url, s.base, *s.client);
  ASSERT_TRUE(body.has_value()) << body.error().text();
}

TEST(ApiServer, ServerRefusalsBecomeKeys) {
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> configure;
    const char* version;
    const char* key;
    int status;
  };
  // A key other than the build's, so the server rejects the signature.
  std::array<uint8_t, 32> other_key{};
  other_key.fill(0x5a);
  // Each case sets up one refusal: a server clock far behind or an hour ahead, a launcher list
  // without this launcher's version, a different signing key, or a version the server has no
  // download for.
  const Case cases[] = {
      {"clock behind", [](LoopbackServer& s) { s.set_server_time(int64_t{1}); }, "1", "err.clock",
       403},
      {"clock ahead",
       [](LoopbackServer& s) { s.set_server_time(static_cast<int64_t>(api::now_unix()) + 3600); },
       "1", "err.clock", 403},
      {"launcher", [](LoopbackServer& s) { s.set_accepted_launchers({"9.9.9"}); }, "1",
       "err.api_refused", 403},
      {"signature", [&](LoopbackServer& s) { s.set_signing_key(other_key); }, "1",
       "err.api_refused", 403},
      {"unknown version", [](LoopbackServer&) {}, "7", "err.no_download", 404},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, so no configuration carries over to the next.
    LoopbackServer server;
    server.set_download("macos", "1", "integrity", "{}");
    c.configure(server);
    Signed s = signed_setup(server);
    url::Url url = api::download_url(*s.base, "macos", c.version, "integrity");
    auto body = net::fetch_bytes(url, s.base, *s.client);
    ASSERT_FALSE(body.has_value()) << c.name;
    // The key comes from the server's code through error_key; the detail is the URL and the HTTP
    // status.
    EXPECT_EQ((LError{c.key, fmt::format("{}: HTTP {}", url.href(), c.status)}), body.error())
        << c.name;
  }
}

}  // namespace
