/*
 * Exercises the launcher's HTTP client against in-process servers: a loopback server with routes,
 * a raw socket server driven by a script, and a recording proxy. Each test builds a client through
 * setup_for, which parses the base with the security policy and hands that base to build_client.
 * fetch then passes the same base to fetch_bytes, which applies the URL policy and maps answers to
 * LError keys, while get drives the client directly and streams the body into a BodySink. The
 * cases cover sent headers, URL serialisation, status mapping, size limits, broken answers,
 * redirects, ranges, sink control, timeouts, proxy variables and use from many threads.
 */
#include "launcher/server/net.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/server/api.h"
#include "launcher/server/security.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording_proxy.h"

namespace {

using namespace std::chrono_literals;
using test_support::Connection;
using test_support::LoopbackServer;
using test_support::RawServer;
using test_support::RecordingProxy;
using test_support::Reply;

// Parses a URL literal for a test and records the text as a non-fatal failure when url::Url::parse
// yields nothing, so a bad literal in a case table names itself.
url::Url parse(const std::string& text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Limits that only a hang reaches (the tests of a limit set that one short); no proxy whatever the
// environment says.
net::ClientOptions test_options() {
  // Setting proxies to an empty ProxyConfig, rather than leaving it unset, keeps build_client from
  // reading the environment; the proxy tests reset it to get the opposite.
  return net::ClientOptions{.connect_timeout = test_support::kPatience,
                            .read_timeout = test_support::kPatience,
                            .json_timeout = test_support::kPatience,
                            .proxies = net::ProxyConfig{}};
}

// Pairs the policy base with a client built for it; fetch hands the same base to fetch_bytes, and
// that base is what decides which URLs a fetch may reach (a nullopt base refuses the loopback
// URL).
struct Wired {
  std::optional<url::Url> base;
  net::ClientHandle client;
};

// The base is parsed first because build_client takes it; failures are EXPECTs, so a broken setup
// is reported and the test goes on to fail on the empty client.
Wired setup_for(const std::string& base_text, net::ClientOptions options = test_options()) {
  Wired s;
  s.base = security::parse_base(base_text);
  EXPECT_TRUE(s.base.has_value()) << base_text;
  auto client = net::build_client(s.base, std::move(options));
  EXPECT_TRUE(client.has_value());
  s.client = *client;
  return s;
}

// Goes through fetch_bytes, so the policy check, JSON headers, size limit and status-to-key
// mapping all apply, unlike get below.
Result<std::string> fetch(const Wired& s, const std::string& url) {
  return net::fetch_bytes(parse(url), s.base, *s.client);
}

// A plain GET through the client, collecting the body.
struct Got {
  std::expected<net::Transfer, std::string> transfer;
  std::string body;
};
// Unlike fetch, get reports any HTTP status in transfer->head rather than as an error; only
// transport failures and timeouts reach transfer.error().
Got get(const Wired& s, net::Request request) {
  Got got{std::unexpected(std::string()), {}};
  net::BodySink sink;
  // Returning true keeps the transfer going; TheSinkCanStopTheTransfer shows that false stops it.
  sink.on_chunk = [&](std::string_view bytes) {
    got.body.append(bytes);
    return true;
  };
  got.transfer = s.client->get(request, sink);
  return got;
}

net::Request request_for(const std::string& url) {
  // No headers, no Range and the client's default timeout; download tests pass such a request
  // through api::sign before sending.
  return net::Request{.url = parse(url), .headers = {}, .range_from = {}, .timeout = {}};
}

// A raw answer: the head, then the body as given.
std::string raw_response(std::string_view head_lines, std::string_view body) {
  // head_lines must end each header with \r\n, and the extra \r\n here ends the head;
  // raw_response("Content-Length: 10\r\n", "abc") announces ten bytes and sends three.
  return fmt::format("HTTP/1.1 200 OK\r\n{}\r\n{}", head_lines, body);
}

// A plain fetch sends the JSON Accept and no-cache headers and the user agent, and leaves out
// Accept-Encoding (so the body arrives unencoded), the signature header and Range.
TEST(Net, FetchBytesSendsTheJsonHeadersAndReturnsTheBody) {
  LoopbackServer server;
  server.set_news(R"({"schema":1,"items":[]})");
  Wired s = setup_for(server.base());

  auto body = fetch(s, server.url("launch/news.json"));
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(R"({"schema":1,"items":[]})", *body);

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  const auto& r = requests[0];
  EXPECT_EQ("GET", r.method);
  EXPECT_EQ("/launch/news.json", r.target);
  EXPECT_EQ(std::optional<std::string>("NORVA7316-Launcher/0.3.0"), r.header("User-Agent"));
  EXPECT_EQ(std::optional<std::string>("application/json"), r.header("Accept"));
  EXPECT_EQ(std::optional<std::string>("no-cache"), r.header("Cache-Control"));
  EXPECT_EQ(std::nullopt, r.header("Accept-Encoding"));
  EXPECT_EQ(std::nullopt, r.header("X-Norva-Sig"));
  EXPECT_EQ(std::nullopt, r.header("Range"));
}

// With no base the loopback URL falls outside the policy: the error carries the URL text and the
// server sees no request at all.
TEST(Net, FetchBytesRefusesAUrlOutsideThePolicyWithoutSending) {
  LoopbackServer server;
  server.set_news("{}");
  Wired s = setup_for(server.base());
  std::string url = server.url("launch/news.json");

  auto body = net::fetch_bytes(parse(url), std::nullopt, *s.client);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ((LError{"err.url_rejected", url}), body.error());
  EXPECT_TRUE(server.requests().empty());
}

// The path sent is the serialised URL: x/.. and ./ segments are removed, %2F is kept so ..%2F is
// not a dot segment, %7e and %41 stay undecoded, the space in the query becomes %20 and the
// fragment is dropped. The route is registered at the expected path.
TEST(Net, TheUrlIsSentAsSerialised) {
  LoopbackServer server;
  server.route("/a/~b/%7e/'!/..%2F/c", Reply{.status = 200,
                                             .headers = {},
                                             .body = "ok",
                                             .content_type = "text/plain",
                                             .chunked = false});
  Wired s = setup_for(server.base());

  Got got = get(s, request_for(server.origin() + "/a/~b/%7e/'!/x/../..%2F/./c?q=a b&%41#frag"));
  ASSERT_TRUE(got.transfer.has_value()) << got.transfer.error();
  EXPECT_EQ(200, got.transfer->head.status);
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/a/~b/%7e/'!/..%2F/c?q=a%20b&%41", requests[0].target);
}

// The X-Norva-Error code is matched byte for byte and only on error statuses: "Signature", a
// non-ASCII variant and an empty code fall to err.http_status, while a 200 carrying "clock" still
// succeeds. 304 and other non-2xx answers without a known code give err.http_status, with the
// detail "url: HTTP status".
TEST(Net, ErrorStatusesMapToKeys) {
  struct Case {
    int status;
    std::optional<std::string> code;
    const char* key;  // nullptr: success
  };
  const Case cases[] = {
      {403, "signature", "err.api_refused"},  {403, "Signature", "err.http_status"},
      {403, "launcher", "err.api_refused"},   {403, "clock", "err.clock"},
      {404, "not_found", "err.no_download"},  {403, "sign\xC3\xA9", "err.http_status"},
      {403, "", "err.http_status"},           {500, std::nullopt, "err.http_status"},
      {304, std::nullopt, "err.http_status"}, {200, "clock", nullptr},
      {204, std::nullopt, nullptr},
  };
  LoopbackServer server;
  Wired s = setup_for(server.base());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each case gets its own path by index, so one server holds every route and one client serves
    // every case.
    std::string path = fmt::format("/status/{}", i);
    Reply reply{.status = c.status,
                .headers = {},
                .body = "{}",
                .content_type = "application/json",
                .chunked = false};
    if (c.code) reply.headers.emplace_back("X-Norva-Error", *c.code);
    server.route(path, reply);
    std::string url = server.origin() + path;

    auto body = fetch(s, url);
    if (c.key == nullptr) {
      EXPECT_TRUE(body.has_value()) << path << ": " << body.error().text();
    } else {
      ASSERT_FALSE(body.has_value()) << path;
      EXPECT_EQ((LError{c.key, fmt::format("{}: HTTP {}", url, c.status)}), body.error())
          << path << ": " << body.error().text();
    }
  }
}

// The limit is 2'097'152 bytes (2 MiB): exactly that many are accepted and one more is refused
// with "too large", with and without chunking, so the count does not depend on Content-Length; an
// empty body passes.
TEST(Net, SizeLimitOfJsonBodies) {
  struct Case {
    size_t size;
    bool chunked;
    bool accepted;
  };
  const Case cases[] = {
      {2'097'152, false, true}, {2'097'153, false, false}, {2'097'152, true, true},
      {2'097'153, true, false}, {0, false, true},          {0, true, true},
  };
  LoopbackServer server;
  Wired s = setup_for(server.base());
  for (const Case& c : cases) {
    std::string path = fmt::format("/doc/{}/{}", c.size, c.chunked);
    std::string bytes(c.size, 'x');
    if (!bytes.empty()) bytes.back() = 'y';
    server.route(path, Reply{.status = 200,
                             .headers = {},
                             .body = bytes,
                             .content_type = "application/json",
                             .chunked = c.chunked});
    std::string url = server.origin() + path;

    auto body = fetch(s, url);
    if (c.accepted) {
      ASSERT_TRUE(body.has_value()) << path << ": " << body.error().text();
      EXPECT_EQ(bytes, *body) << path;
    } else {
      ASSERT_FALSE(body.has_value()) << path;
      EXPECT_EQ((LError{"err.manifest_invalid", url + ": too large"}), body.error());
    }
  }
}

// A server that announces one length and sends more is cut at the announced length; one that
// sends no length and too much is cut at the limit.
TEST(Net, SizeLimitCountsTheBytesReceived) {
  // Forty blocks of 64 KiB make 2,621,440 bytes, past the 2,097,152 limit; the loop ends early
  // once send fails, as it does when the client closes after the limit.
  RawServer server([](Connection& c) {
    if (!c.read_request()) return;
    // No length, no chunking: the body runs until the connection closes.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 40 && c.send(block); ++i) {
    }
  });
  Wired s = setup_for(server.base());
  auto body = fetch(s, server.url("big"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ((LError{"err.manifest_invalid", server.url("big") + ": too large"}), body.error());
}

// Every broken answer must become err.network with a detail of "url: " followed by a non-empty
// reason: a body shorter than its length, a non-HTTP status line, a head cut mid-header, a
// non-numeric length, a non-hex chunk size and a connection closed with no bytes.
TEST(Net, BrokenAnswersAreNetworkErrors) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"short", raw_response("Content-Length: 100\r\n", std::string(50, 'x'))},
      {"garbage", "HELLO THERE\r\n\r\n"},
      {"truncated-head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"bad-length", raw_response("Content-Length: ten\r\n", "0123456789")},
      {"bad-chunk", raw_response("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n")},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    // The server lives for one loop pass, so each case gets a fresh listener and port; the lambda
    // reads c by reference while the server is alive.
    RawServer server([&](Connection& conn) {
      if (!conn.read_request()) return;
      conn.send(c.answer);
    });
    Wired s = setup_for(server.base());
    std::string url = server.url(c.name);
    auto body = fetch(s, url);
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ("err.network", body.error().key) << c.name;
    EXPECT_TRUE(body.error().detail.starts_with(url + ": ")) << body.error().detail;
    EXPECT_GT(body.error().detail.size(), url.size() + 2) << c.name;
  }
}

// The inner scope destroys the server, so its listener is closed and connecting to the remembered
// port is refused.
TEST(Net, ConnectionRefusedIsANetworkError) {
  uint16_t port;
  {
    RawServer closed([](Connection&) {});
    port = closed.port();
  }
  std::string base = fmt::format("http://127.0.0.1:{}/", port);
  Wired s = setup_for(base);
  auto body = fetch(s, base + "launch/news.json");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ("err.network", body.error().key);
  EXPECT_TRUE(body.error().detail.starts_with(base + "launch/news.json: ")) << body.error().detail;
}

// A chain of n redirects from /r/0 ends at /end; when it is followed the server sees n + 1
// requests, so 4 redirects make 5 requests. With 5 or 9 the fetch fails after the fifth redirect
// answer, leaving 5 requests.
TEST(Net, RedirectsAreFollowedAtMostFourTimes) {
  struct Case {
    int redirects;
    bool followed;
  };
  const Case cases[] = {{0, true}, {1, true}, {4, true}, {5, false}, {9, false}};
  for (const Case& c : cases) {
    LoopbackServer server;
    server.route("/end", Reply{.status = 200,
                               .headers = {},
                               .body = "end",
                               .content_type = "application/json",
                               .chunked = false});
    // Odd counts use 307 and even counts 301, so both kinds of redirect are exercised.
    server.redirect_chain("/r/", c.redirects, "/end", c.redirects % 2 ? 307 : 301);
    Wired s = setup_for(server.base());
    std::string url = server.origin() + (c.redirects ? "/r/0" : "/end");

    auto body = fetch(s, url);
    if (c.followed) {
      ASSERT_TRUE(body.has_value()) << c.redirects << ": " << body.error().text();
      EXPECT_EQ("end", *body);
      EXPECT_EQ(static_cast<size_t>(c.redirects + 1), server.requests().size());
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ((LError{"err.network", url + ": too many redirects"}), body.error());
      // The fifth redirect response ends the request: five redirects answered, none followed.
      EXPECT_EQ(5u, server.requests().size());
    }
  }
}

// Relative locations resolve against /from/i: "end" gives /from/end and "../dir/../end?x=1" gives
// /end?x=1. Only the same IP and port over http are followed; localhost by name, another port,
// userinfo, https, ftp and other hosts are refused, and the error quotes the refused URL.
TEST(Net, RedirectTargetsMustPassThePolicy) {
  LoopbackServer server;
  LoopbackServer other;
  std::string port = std::to_string(server.port());
  struct Case {
    std::string location;
    std::optional<std::string> refused;  // the refused URL's text; none: followed
  };
  const std::vector<Case> cases = {
      {"/end", std::nullopt},
      {"end", std::nullopt},  // /from/end
      {"../dir/../end?x=1", std::nullopt},
      {"http://127.0.0.1:" + port + "/end", std::nullopt},
      {"http://localhost:" + port + "/end", "http://localhost:" + port + "/end"},
      {other.url("end"), other.url("end")},
      {"http://user@127.0.0.1:" + port + "/end", "http://user@127.0.0.1:" + port + "/end"},
      {"https://127.0.0.1:" + port + "/end", "https://127.0.0.1:" + port + "/end"},
      {"ftp://127.0.0.1:" + port + "/end", "ftp://127.0.0.1:" + port + "/end"},
      {"https://evil.example/x", "https://evil.example/x"},
  };
  // /from/end is routed too because the relative location "end" resolves beside /from/i.
  for (const char* path : {"/end", "/from/end"})
    server.route(path, Reply{.status = 200,
                             .headers = {},
                             .body = "end",
                             .content_type = "text/plain",
                             .chunked = false});
  other.route("/end", Reply{.status = 200,
                            .headers = {},
                            .body = "other",
                            .content_type = "text/plain",
                            .chunked = false});
  Wired s = setup_for(server.base());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string path = fmt::format("/from/{}", i);
    server.redirect(path, c.location, 301);
    std::string url = server.origin() + path;

    auto body = fetch(s, url);
    if (!c.refused) {
      ASSERT_TRUE(body.has_value()) << c.location << ": " << body.error().text();
      EXPECT_EQ("end", *body);
    } else {
      ASSERT_FALSE(body.has_value()) << c.location;
      EXPECT_EQ((LError{"err.network", url + ": redirect to a non-allowed URL: " + *c.refused}),
                body.error());
    }
  }
  // Refused redirect targets are never contacted: the other server on its own port saw nothing.
  EXPECT_TRUE(other.requests().empty());
}

// A redirect without a usable Location is an answer like any other.
TEST(Net, ARedirectWithoutLocationIsTheAnswer) {
  LoopbackServer server;
  server.route("/moved", Reply{.status = 302,
                               .headers = {},
                               .body = "",
                               .content_type = "text/plain",
                               .chunked = false});
  Wired s = setup_for(server.base());
  auto body = fetch(s, server.origin() + "/moved");
  ASSERT_FALSE(body.has_value());
  // A 302 without Location is not followed; fetch_bytes treats it like any other non-2xx status.
  EXPECT_EQ((LError{"err.http_status", server.origin() + "/moved: HTTP 302"}), body.error());
}

// The package is 300,000 bytes with the pattern i*7, so a wrong offset shows up in the comparison.
// From 1000 the request carries "bytes=1000-" and the answer is 206 with content-range bytes
// 1000-299999/300000 and a length of 300000 - 1000 = 299000. on_head fires before any chunk, and
// the body arrives in more than one chunk.
TEST(Net, ResponseHeadAndChunksReachTheSink) {
  LoopbackServer server;
  std::string package(300'000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  server.set_download("macos", "1.0", "archive", package);
  Wired s = setup_for(server.base());

  net::Request request =
      api::sign(net::Request{.url = api::download_url(*s.base, "macos", "1.0", "archive"),
                             .headers = {},
                             .range_from = 1000,
                             .timeout = {}});
  std::optional<net::ResponseHead> seen;
  std::string body;
  size_t chunks = 0;
  net::BodySink sink;
  sink.on_head = [&](const net::ResponseHead& head) {
    seen = head;
    return true;
  };
  sink.on_chunk = [&](std::string_view bytes) {
    EXPECT_TRUE(seen.has_value());
    body.append(bytes);
    ++chunks;
    return true;
  };
  auto transfer = s.client->get(request, sink);
  ASSERT_TRUE(transfer.has_value()) << transfer.error();
  EXPECT_TRUE(transfer->complete);
  EXPECT_EQ(206, transfer->head.status);
  ASSERT_TRUE(seen.has_value());
  // The head reports the URL that was requested, here with no redirect in between.
  EXPECT_EQ(request.url, seen->url);
  EXPECT_EQ(std::optional<std::string_view>("bytes 1000-299999/300000"),
            seen->header("content-range"));
  EXPECT_EQ(std::optional<uint64_t>(299'000), seen->content_length());
  EXPECT_EQ(package.substr(1000), body);
  EXPECT_GT(chunks, 1u);

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(std::optional<std::string>("bytes=1000-"), requests[0].header("Range"));
}

// What the loopback server does with Range, which download tests rely on.
TEST(Net, LoopbackRangeAnswers) {
  struct Case {
    const char* path;
    bool honour;
    uint64_t from;
    int status;
    const char* body;
    std::optional<std::string_view> content_range;
  };
  const Case cases[] = {
      {"launch/api/download.php?platform=macos&version=1", true, 4, 206, "456789", "bytes 4-9/10"},
      {"launch/api/download.php?platform=macos&version=1", true, 0, 206, "0123456789",
       "bytes 0-9/10"},
      {"launch/api/download.php?platform=macos&version=1", true, 9, 206, "9", "bytes 9-9/10"},
      {"launch/api/download.php?platform=macos&version=1", true, 10, 416, "", "bytes */10"},
      {"launch/api/download.php?platform=macos&version=1", false, 4, 200, "0123456789",
       std::nullopt},
      // Other routes never apply Range.
      {"plain", true, 4, 200, "0123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    server.set_download("macos", "1", "archive", "0123456789");
    server.route("/plain", Reply{.status = 200,
                                 .headers = {},
                                 .body = "0123456789",
                                 .content_type = "application/octet-stream",
                                 .chunked = false});
    server.set_honour_range(c.honour);
    Wired s = setup_for(server.base());
    net::Request request = api::sign(request_for(server.url(c.path)));
    request.range_from = c.from;
    Got got = get(s, request);
    // get succeeds even for the 416 case, because statuses are reported in the head rather than as
    // errors.
    ASSERT_TRUE(got.transfer.has_value()) << got.transfer.error();
    EXPECT_EQ(c.status, got.transfer->head.status) << c.path << " " << c.from;
    EXPECT_EQ(c.body, got.body) << c.path << " " << c.from;
    EXPECT_EQ(c.content_range, got.transfer->head.header("Content-Range")) << c.path;
  }
}

// A sink that returns false ends the transfer without an error: complete is false and the head is
// still reported. Refusing in on_head stops before any chunk, as the 500 case shows.
TEST(Net, TheSinkCanStopTheTransfer) {
  LoopbackServer server;
  server.route("/big", Reply{.status = 200,
                             .headers = {},
                             .body = std::string(4 << 20, 'b'),
                             .content_type = "application/octet-stream",
                             .chunked = true});
  server.route("/refused", Reply{.status = 500,
                                 .headers = {},
                                 .body = "no",
                                 .content_type = "text/plain",
                                 .chunked = false});
  Wired s = setup_for(server.base());

  size_t received = 0;
  auto stopped =
      s.client->get(request_for(server.origin() + "/big"),
                    net::BodySink{.on_head = {}, .on_chunk = [&](std::string_view bytes) {
                                    received += bytes.size();
                                    // The chunk that carries the count past 100,000 is still
                                    // counted before false is returned.
                                    return received < 100'000;
                                  }});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_FALSE(stopped->complete);
  EXPECT_EQ(200, stopped->head.status);
  EXPECT_LT(received, size_t{4 << 20});

  bool chunk_seen = false;
  auto refused = s.client->get(
      request_for(server.origin() + "/refused"),
      net::BodySink{.on_head = [](const net::ResponseHead& head) { return head.status == 200; },
                    .on_chunk = [&](std::string_view) { return chunk_seen = true; }});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_FALSE(refused->complete);
  EXPECT_EQ(500, refused->head.status);
  EXPECT_FALSE(chunk_seen);
}

// An exception thrown by the sink propagates out of get unchanged, and a later get on the same
// client still returns the whole body.
TEST(Net, AnExceptionOfTheSinkLeavesGet) {
  LoopbackServer server;
  server.route("/doc", Reply{.status = 200,
                             .headers = {},
                             .body = "body",
                             .content_type = "text/plain",
                             .chunked = false});
  Wired s = setup_for(server.base());
  net::BodySink throwing{.on_head = {}, .on_chunk = [](std::string_view) -> bool {
                           throw std::runtime_error("disk full");
                         }};
  EXPECT_THROW(s.client->get(request_for(server.origin() + "/doc"), throwing), std::runtime_error);
  // The client stays usable.
  Got got = get(s, request_for(server.origin() + "/doc"));
  ASSERT_TRUE(got.transfer.has_value()) << got.transfer.error();
  EXPECT_EQ("body", got.body);
}

TEST(Net, ContentLength) {
  struct Case {
    net::Headers headers;
    std::optional<uint64_t> length;
  };
  // The header name is matched in any case and the full uint64 range is accepted, up to
  // UINT64_MAX. An overflowing value, non-digits, a sign, an empty value or no header give
  // nullopt, as does any length next to chunked Transfer-Encoding.
  const Case cases[] = {
      {{{"Content-Length", "0"}}, 0},
      {{{"content-length", "2097152"}}, 2097152},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", "12a"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    net::ResponseHead head{.status = 200, .url = parse("http://h/"), .headers = c.headers};
    EXPECT_EQ(c.length, head.content_length());
  }
}

// With a 300 ms read timeout, silence before the request is read, after it is read, and after 3 of
// 10 body bytes each fail with the same message from get.
TEST(Net, ReadTimeoutCoversTheHeadAndEveryWaitForTheBody) {
  struct Case {
    const char* name;
    // The script runs on the server side for the connection the client opens.
    std::function<void(Connection&)> script;
  };
  const Case cases[] = {
      {"silent", [](Connection& c) { c.hold(); }},
      {"head-then-silent",
       [](Connection& c) {
         if (!c.read_request()) return;
         c.hold();
       }},
      {"body-then-silent",
       [](Connection& c) {
         if (!c.read_request()) return;
         c.send(raw_response("Content-Length: 10\r\n", "abc"));
         c.hold();
       }},
  };
  auto options = test_options();
  options.read_timeout = 300ms;
  for (const Case& c : cases) {
    RawServer server(c.script);
    Wired s = setup_for(server.base(), options);
    Got got = get(s, request_for(server.url(c.name)));
    ASSERT_FALSE(got.transfer.has_value()) << c.name;
    EXPECT_EQ("read timed out: no data for 300 ms", got.transfer.error()) << c.name;
  }
}

TEST(Net, ABodyThatKeepsArrivingIsNotCutOff) {
  // A byte every 20 ms for longer than the read timeout: the timeout is a hundred times the gap,
  // so that only a machine that stood still for seconds could see a gap that long.
  const std::string body = std::string(100, 'x') + "-trickle-body";
  RawServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
    for (char ch : body) {
      if (!c.pause(20ms) || !c.send(std::string(1, ch))) return;
    }
  });
  auto options = test_options();
  options.read_timeout = 2s;  // shorter than the whole transfer (at least 2.2 s)
  Wired s = setup_for(server.base(), options);
  Got got = get(s, request_for(server.url("trickle")));
  ASSERT_TRUE(got.transfer.has_value()) << got.transfer.error();
  EXPECT_EQ(body, got.body);
}

// 100,000 bytes are announced but one arrives every 50 ms, so the read timeout (kPatience) never
// fires and only the 500 ms json_timeout can end the fetch.
TEST(Net, JsonRequestsHaveAnOverallLimit) {
  // A server that keeps sending a byte now and then: only the overall limit ends the request.
  RawServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (c.pause(50ms) && c.send("x")) {
    }
  });
  auto options = test_options();
  options.json_timeout = 500ms;
  Wired s = setup_for(server.base(), options);
  std::string url = server.url("slow.json");
  auto body = fetch(s, url);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ("err.network", body.error().key);
  EXPECT_TRUE(body.error().detail.starts_with(url + ": ")) << body.error().detail;
  EXPECT_NE(std::string::npos, body.error().detail.find("timed out")) << body.error().detail;
}

// The overall limit covers the whole redirect chain, not each hop.
TEST(Net, TheOverallLimitSpansRedirects) {
  // Each /hop waits 300 ms and redirects to itself; with a 500 ms overall limit the second hop's
  // wait crosses the limit, so fewer than the five requests that the redirect cap would allow
  // reach the server.
  RawServer server([](Connection& c) {
    auto request = c.read_request();
    if (!request) return;
    if (request->path == "/hop") {
      c.pause(300ms);
      c.send(
          "HTTP/1.1 302 Found\r\nLocation: /hop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  });
  auto options = test_options();
  options.json_timeout = 500ms;
  Wired s = setup_for(server.base(), options);
  auto body = fetch(s, server.url("hop"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ("err.network", body.error().key);
  EXPECT_NE(std::string::npos, body.error().detail.find("timed out")) << body.error().detail;
  EXPECT_LT(server.requests().size(), 5u);
}

// The default 15-second limit of a JSON request, in real time: a body that keeps trickling (one
// byte a second, so the read timeout never fires) is cut after 15 s. Run with the slow tests.
TEST(Net, DISABLED_SlowDefaultJsonLimit) {
  // One byte a second keeps the read timeout from firing, so only the default overall limit can
  // end the fetch.
  RawServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (c.pause(1s) && c.send("x")) {
    }
  });
  // Default options apart from an empty proxy configuration, so the test measures the built-in
  // limits and the environment cannot route the request elsewhere.
  auto options = net::ClientOptions{};
  options.proxies = net::ProxyConfig{};
  Wired s = setup_for(server.base(), options);
  const auto start = std::chrono::steady_clock::now();
  auto body = fetch(s, server.url("trickle.json"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ("err.network", body.error().key);
  EXPECT_NE(std::string::npos, body.error().detail.find("timed out")) << body.error().detail;
  // 14 s rather than 15 s leaves room for the clock measuring a little under the limit.
  EXPECT_GE(waited, 14s);  // the default limit, not a shorter one
}

// The default read timeout, in real time (about 30 s): run with `ctest -C slow -L slow`.
TEST(Net, DISABLED_SlowDefaultReadTimeout) {
  RawServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.send(raw_response("Content-Length: 10\r\n", "abc"));
    c.hold();
  });
  auto options = net::ClientOptions{};
  options.proxies = net::ProxyConfig{};
  Wired s = setup_for(server.base(), options);
  Got got = get(s, request_for(server.url("stall")));
  ASSERT_FALSE(got.transfer.has_value());
  // The message gives the default read timeout in milliseconds.
  EXPECT_EQ("read timed out: no data for 30000 ms", got.transfer.error());
}

TEST(Net, ProxyConfigFromVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    net::ProxyConfig expected;
  };
  // Each expected triple lists the http proxy, the https proxy and the no-proxy list. A non-empty
  // lowercase name wins over uppercase, while an empty lowercase one falls back to uppercase;
  // ALL_PROXY fills both proxies unless a specific variable is set; the no-proxy text is copied as
  // given.
  const Case cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "http://up:1"}}, {"http://up:1", "", ""}},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, {"http://low:1", "", ""}},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, {"http://up:1", "", ""}},
      {{{"HTTPS_PROXY", "http://s:1"}}, {"", "http://s:1", ""}},
      {{{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}}, {"", "http://s:2", ""}},
      {{{"ALL_PROXY", "socks5://all:1"}}, {"socks5://all:1", "socks5://all:1", ""}},
      {{{"all_proxy", "http://a:2"}, {"ALL_PROXY", "http://a:1"}},
       {"http://a:2", "http://a:2", ""}},
      {{{"ALL_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://h:1"}},
       {"http://h:1", "http://a:1", ""}},
      {{{"NO_PROXY", "127.0.0.1,.example"}}, {"", "", "127.0.0.1,.example"}},
      {{{"no_proxy", "*"}, {"NO_PROXY", "x"}}, {"", "", "*"}},
  };
  for (const Case& c : cases) {
    // Returns nullptr for an unset name, as getenv does, so proxy_config is checked without
    // touching the process environment.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(c.expected, net::proxy_config(lookup))
        << (c.env.empty() ? "(empty)" : c.env.begin()->first);
  }
}

// Sets the given proxy variables, clears the others, and restores them all afterwards.
class ScopedProxyEnvironment {
 public:
  // All eight names are saved and cleared before the given values are set, so a case sees only its
  // own variables; the destructor clears them again and puts back what was saved, leaving
  // variables that were unset still unset.
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* old = ::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Both spellings of each variable, since proxy_config reads lowercase and uppercase forms.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

TEST(Net, ProxiesComeFromTheEnvironment) {
  LoopbackServer server;
  server.set_news("{}");
  struct Case {
    std::map<std::string, std::string> env;  // "PROXY" stands for the proxy's address
    bool proxied;
  };
  // HTTP_PROXY, http_proxy and ALL_PROXY route a plain http fetch through the proxy; NO_PROXY
  // naming the host or "*" bypasses it, and HTTPS_PROXY does not apply to http. The lowercase
  // variable wins over an uppercase one that points at port 1.
  const Case cases[] = {
      {{{"HTTP_PROXY", "PROXY"}}, true},
      {{{"http_proxy", "PROXY"}}, true},
      {{{"ALL_PROXY", "PROXY"}}, true},
      {{{"all_proxy", "PROXY"}}, true},
      {{{"http_proxy", "PROXY"}, {"HTTP_PROXY", "http://127.0.0.1:1"}}, true},
      {{{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", "PROXY"}, {"no_proxy", "*"}}, false},
      {{{"HTTPS_PROXY", "PROXY"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    RecordingProxy proxy;
    std::map<std::string, std::string> env;
    // Swaps the "PROXY" marker for this case's recording proxy, which exists only for this pass.
    for (const auto& [name, value] : c.env) env[name] = value == "PROXY" ? proxy.address() : value;
    ScopedProxyEnvironment scoped(env);
    auto options = test_options();
    options.proxies.reset();  // read the environment
    Wired s = setup_for(server.base(), options);
    // The server is shared by every case, so its log is cleared before each fetch is counted.
    server.clear_requests();

    std::string url = server.url("launch/news.json");
    auto body = fetch(s, url);
    ASSERT_TRUE(body.has_value()) << env.begin()->first << ": " << body.error().text();
    EXPECT_EQ("{}", *body);
    // The server sees one request whether or not a proxy is used; only the proxy's own log tells
    // the two apart, and a proxied request carries the absolute URL as its target.
    ASSERT_EQ(1u, server.requests().size());
    auto through_proxy = proxy.requests();
    if (c.proxied) {
      ASSERT_EQ(1u, through_proxy.size()) << env.begin()->first;
      EXPECT_EQ(url, through_proxy[0].target);
      EXPECT_EQ(std::optional<std::string>("application/json"), through_proxy[0].header("Accept"));
    } else {
      EXPECT_TRUE(through_proxy.empty()) << (env.empty() ? "(none)" : env.begin()->first);
    }
  }
}

// HTTPS goes through HTTPS_PROXY as a tunnel; the recording proxy refuses to open it, so the
// request fails, but the tunnel request shows which proxy was chosen. Nothing leaves the machine.
TEST(Net, HttpsUsesItsOwnProxyVariable) {
  // An https fetch asks the proxy for a CONNECT tunnel to the server host on port 443; ALL_PROXY
  // is tried beside both HTTPS spellings. The base is nullopt because the URL is the real server
  // host.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    RecordingProxy proxy;
    ScopedProxyEnvironment scoped({{variable, proxy.address()}});
    auto options = test_options();
    options.proxies.reset();
    auto client = net::build_client(std::nullopt, options);
    ASSERT_TRUE(client.has_value());
    std::string url = fmt::format("https://{}/launch/news.json", security::server_host());

    auto body = net::fetch_bytes(parse(url), std::nullopt, **client);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ("err.network", body.error().key);
    auto through_proxy = proxy.requests();
    ASSERT_EQ(1u, through_proxy.size()) << variable;
    EXPECT_EQ("CONNECT", through_proxy[0].method);
    EXPECT_EQ(fmt::format("{}:443", security::server_host()), through_proxy[0].target);
  }
}

// Eight threads make five fetches each, forty in all, through one client; each thread picks (t +
// round) % 8, so the same documents are fetched at once from several threads. Odd documents are
// chunked, and every body has its own length and letter, so a response handed to the wrong thread
// fails the comparison.
TEST(Net, OneClientServesManyThreads) {
  LoopbackServer server;
  for (int i = 0; i < 8; ++i)
    server.route(fmt::format("/doc/{}", i), Reply{.status = 200,
                                                  .headers = {},
                                                  .body = std::string(50'000 + i, 'a' + i),
                                                  .content_type = "application/json",
                                                  .chunked = i % 2 == 1});
  Wired s = setup_for(server.base());
  // Atomic because every thread increments it; only fetches that return the exact expected body
  // count toward the forty.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        int i = (t + round) % 8;
        auto body = fetch(s, fmt::format("{}/doc/{}", server.origin(), i));
        if (body && *body == std::string(50'000 + i, 'a' + i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(40, good.load());
}

}  // namespace
