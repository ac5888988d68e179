// The update server's endpoints, the signing of download requests and the server's error codes.
//
// Endpoints are relative paths joined below the server base (security::base_url; a base with a
// path keeps it). Every request whose URL path ends with the download endpoint carries, in this
// order, "X-Norva-Launcher" (the launcher version), "X-Norva-Time" (Unix seconds) and
// "X-Norva-Sig": the lower-case hex HMAC-SHA256, under the 32-byte key shared with the server,
// of "<time>|<platform>|<version>", the two values as the server decodes them from the query.
//
// All functions are pure apart from reading the clock, and may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/server/net.h"
#include "platform/url/url.h"

namespace api {

inline constexpr std::string_view kManifestPath = "launch/api/manifest.php";
inline constexpr std::string_view kNewsPath = "launch/news.json";
inline constexpr std::string_view kDownloadPath = "launch/api/download.php";
inline constexpr std::string_view kLauncherVersion = "0.3.0";

// `path` (one of the endpoint constants) joined to `base`. A join that fails is a broken
// invariant: the program stops with "static path".
url::Url endpoint(const url::Url& base, std::string_view path);

// The download endpoint under `base` with the query "platform=<platform>&version=<version>",
// followed by "&file=<file>" unless `file` is exactly "archive" (the game package). Values are
// form-encoded: a blank becomes "+", ASCII letters, digits and "*-._" stay, every other byte is
// percent-encoded.
url::Url download_url(const url::Url& base, std::string_view platform, std::string_view version,
                      std::string_view file);

// The request with the signing headers appended in order, for the current time and the key
// built afresh; a request whose URL path does not end with the download endpoint is returned
// unchanged.
net::Request sign(net::Request request);

// The signing headers for `url` at `time` under `key`; empty unless the URL's encoded path ends
// with "/launch/api/download.php" (bytes compared exactly, so a base with a path still matches).
// Platform and version come from the URL's query (query_param); a missing one signs as "".
net::Headers auth_headers(const url::Url& url, uint64_t time, std::span<const uint8_t> key);

// The decoded value of the first query pair whose decoded name is `name` ("+" is a blank,
// percent escapes decoded); "" when there is none or the URL has no query.
std::string query_param(const url::Url& url, std::string_view name);

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock; 0 before that.
uint64_t now_unix();
// The same for a given time point.
uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// The request-signing key: the two tables compiled into the launcher, combined at run time.
std::array<uint8_t, 32> signing_key();

// The server's error code in a response: the first "x-norva-error" header, when its value is
// non-empty and only visible ASCII (32 to 126) and tabs; none otherwise.
std::optional<std::string_view> server_code(const net::ResponseHead& head);

// The error key of a server code: "clock" → "err.clock"; "launcher" and "signature" →
// "err.api_refused"; "not_found" → "err.no_download"; anything else or none →
// "err.http_status". Exact, case-sensitive comparison.
std::string_view error_key(std::optional<std::string_view> code);

}  // namespace api
