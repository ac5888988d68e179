// The one HTTP client of the process, and the GET for the server's JSON documents.
//
// The client is built once at setup (build_client) and shared by std::shared_ptr; every request
// of the launcher goes through it. What it guarantees on every request:
//  - only http and https; the URL handed to the transfer is exactly the parsed URL's href;
//  - user agent "NORVA7316-Launcher/0.3.0", no Accept-Encoding (bodies arrive as sent);
//  - server certificates checked against the system trust store, host name included;
//  - a connect timeout (10 s), and a read timeout (30 s) for every wait for response data: for
//    the head, then for each further chunk of the body, restarting after each chunk; a body
//    that keeps arriving is never cut off, however long it takes;
//  - no overall time limit unless the request sets one (it then covers every redirect hop);
//  - redirects followed by the client itself, at most 4 per request, each target resolved
//    against the URL that answered and allowed only when security::is_allowed (under the test
//    base captured at build time) accepts it: "too many redirects", "redirect to a non-allowed
//    URL: <href>";
//  - proxies only from the environment as read when the client was built (proxy_config), never
//    from system settings;
//  - connections, resolved names and TLS sessions pooled for the client's life and shared by
//    all threads; each request runs on its own transfer handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/error.h"
#include "platform/url/url.h"

namespace net {

inline constexpr std::string_view kUserAgent = "NORVA7316-Launcher/0.3.0";
// The largest JSON document the server may send; exactly this many bytes are accepted.
inline constexpr uint64_t kMaxJsonBytes = 2 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// Headers in the order they are sent or were received.
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case ignored); none without one.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Which proxy serves which URLs. Empty texts mean "none"; the texts are given to the transfer
// unchanged ("http://host:port", "socks5://host", "host:port").
struct ProxyConfig {
  std::string http;      // for http URLs
  std::string https;     // for https URLs (tunnelled with CONNECT)
  std::string no_proxy;  // comma-separated hosts, domains or address ranges that go direct; "*" all
  bool operator==(const ProxyConfig&) const = default;
};

// The proxies named by the environment, looked up through `lookup` (a getenv; nullptr or an empty
// value counts as unset). Each setting takes the first variable that is set, lower case before
// upper case: http: http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY; https: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy: no_proxy, NO_PROXY.
ProxyConfig proxy_config(const std::function<const char*(const char*)>& lookup);
// The same over the process environment.
ProxyConfig proxy_config_from_environment();

// The client's settings. Tests shorten the durations; the launcher uses the defaults.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  // The overall limit of fetch_bytes.
  std::chrono::milliseconds json_timeout{15'000};
  // None: read from the environment when the client is built.
  std::optional<ProxyConfig> proxies;
};

// One GET request.
struct Request {
  url::Url url;
  // Sent in this order after the client's own (Host, User-Agent); a header named like one of the
  // client's replaces it. Names and values must not contain CR, LF or NUL.
  Headers headers;
  // When set, "Range: bytes=<n>-" is sent literally after `headers`.
  std::optional<uint64_t> range_from;
  // When set, the whole request, redirects included, must end within this time.
  std::optional<std::chrono::milliseconds> timeout;
};

// The status line and headers of the response that ended the redirect chain.
struct ResponseHead {
  int status = 0;
  url::Url url;     // the URL that gave this response
  Headers headers;  // as received, values without surrounding blanks, bytes unchanged

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The exact body length the response announces: its Content-Length when that is all digits
  // and no Transfer-Encoding is present; none otherwise.
  std::optional<uint64_t> content_length() const;
};

// Where a response goes. Both callbacks run on the calling thread, inside Client::get; an
// exception they throw ends the transfer and leaves Client::get. A download's cancellation check
// belongs in on_chunk.
struct BodySink {
  // Called once with the final head, before any body byte. Returning false ends the transfer
  // without reading the body. May be empty (read the body).
  std::function<bool(const ResponseHead&)> on_head;
  // Called with each chunk of the body as it arrives (never all of it at once unless it is
  // small). Returning false ends the transfer. May be empty (the body is discarded).
  std::function<bool(std::string_view)> on_chunk;
};

struct Transfer {
  ResponseHead head;
  // False when a callback of the sink ended the transfer early.
  bool complete = true;
};

class Client {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;
  const std::optional<url::Url>& test_base() const;

  // Sends a GET for `request`, follows redirects under the policy above, and hands the final
  // response to `sink`. Returns the final head when a response arrived (also one outside 2xx,
  // and also when the sink stopped early: complete is then false). Returns the client's error
  // text when no response could be had or its body could not be read whole: connection, TLS,
  // refused redirect, the request's time limit, the read timeout, a broken transfer. Does not
  // apply the URL policy to the request's own URL: callers check it first. Thread-safe: any
  // number of threads may call it at once.
  std::expected<Transfer, std::string> get(const Request& request, const BodySink& sink) const;

 private:
  std::unique_ptr<Impl> impl_;
};

using ClientHandle = std::shared_ptr<const Client>;

// Builds the client with `test_base` captured for the redirect rule. Initialises the transfer
// library once per process. Fails with "err.network" when the library cannot be initialised or
// lacks TLS.
Result<ClientHandle> build_client(const std::optional<url::Url>& test_base,
                                  ClientOptions options = {});

// GETs a JSON document: the URL must pass security::is_allowed ("err.url_rejected", the URL as
// detail, nothing sent); requests to the download endpoint carry the signing headers; Accept
// "application/json" and Cache-Control "no-cache" are sent; the whole request is limited to the
// client's json_timeout (15 s). Returns the body as it came. Refusals:
//  - no response, or a body that cannot be read: "err.network", "<url>: <client text>";
//  - a status outside 2xx: the key of the server's "x-norva-error" code (api::error_key), with
//    "<url>: HTTP <status>"; the body is not read;
//  - an announced or received body over 2,097,152 bytes: "err.manifest_invalid",
//    "<url>: too large"; reading stops at the first byte over the limit.
Result<std::string> fetch_bytes(const url::Url& url, const std::optional<url::Url>& test_base,
                                const Client& client);

}  // namespace net
