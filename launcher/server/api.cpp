/*
 * Builds the update server's URLs, signs download requests and turns the server's refusal codes
 * into error keys. endpoint joins a constant path below the base, and download_url adds the
 * form-encoded query to that. sign and auth_headers read platform and version back out of that
 * query with query_param, so the signature covers the decoded values the server itself sees. The
 * build fails unless both key tables are defined and valid.
 */
#include "launcher/server/api.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "guard/digest.h"
#include "platform/url/form_urlencoded.h"

#if !defined(NORVA_SIGNING_TABLE_A) || !defined(NORVA_SIGNING_TABLE_B)
#error "NORVA_SIGNING_TABLE_A and NORVA_SIGNING_TABLE_B must be defined by the build"
#endif

namespace api {

namespace {

using Table = std::array<uint8_t, 32>;

// Throwing inside a consteval function makes the constant evaluation fail, so a table with a stray
// character stops the build instead of yielding a wrong key; both letter cases are accepted.
consteval uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  throw "a signing table holds a character that is not a hex digit";
}

// Each byte takes two digits, the high one first, so the digits at 2i and 2i+1 give byte i; the
// length check guarantees exactly 32 bytes.
consteval Table table_from_hex(std::string_view hex) {
  if (hex.size() != 64) throw "a signing table must be 64 hex digits";
  Table t{};
  for (size_t i = 0; i < 32; ++i)
    t[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  return t;
}

// The key is kept as two tables whose XOR it is, so it never stands whole in the executable.
constexpr Table kTableA = table_from_hex(NORVA_SIGNING_TABLE_A);
constexpr Table kTableB = table_from_hex(NORVA_SIGNING_TABLE_B);

constexpr std::string_view kSignedSuffix = "/launch/api/download.php";
// The leading slash makes the match start at a path segment, so "/xlaunch/api/download.php" is not
// signed; the size check ties the suffix to the 23-character endpoint constant plus that slash.
static_assert(kSignedSuffix.size() == 24 && kSignedSuffix.ends_with(kDownloadPath));

[[noreturn]] void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The encoded path is compared byte for byte, so "Download.php" and "download%2Ephp" get no
// signing headers.
bool signed_path(const url::Url& url) { return url.path().ends_with(kSignedSuffix); }

}  // namespace

url::Url endpoint(const url::Url& base, std::string_view path) {
  auto joined = base.join(path);
  if (!joined) broken_invariant("static path");
  return std::move(*joined);
}

url::Url download_url(const url::Url& base, std::string_view platform, std::string_view version,
                      std::string_view file) {
  url::Url endpoint_url = endpoint(base, kDownloadPath);
  std::vector<url::form_urlencoded::Pair> pairs{{"platform", std::string(platform)},
                                                {"version", std::string(version)}};
  // "Archive" or "" still adds a file pair; an empty value gives "file=".
  if (file != "archive") pairs.emplace_back("file", std::string(file));
  // The joined URL has neither query nor fragment: the serialised query can simply follow it.
  auto with_query = url::Url::parse(
      fmt::format("{}?{}", endpoint_url.href(), url::form_urlencoded::encode(pairs)));
  if (!with_query) broken_invariant("static path");
  return std::move(*with_query);
}

net::Request sign(net::Request request) {
  if (!signed_path(request.url)) return request;
  const Table key = signing_key();
  for (net::Header& h : auth_headers(request.url, now_unix(), key))
    request.headers.push_back(std::move(h));
  return request;
}

net::Headers auth_headers(const url::Url& url, uint64_t time, std::span<const uint8_t> key) {
  if (!signed_path(url)) return {};
  // A missing parameter is "", so a download URL without a query signs "<time>||".
  std::string platform = query_param(url, "platform");
  std::string version = query_param(url, "version");
  return {
      {"X-Norva-Launcher", std::string(kLauncherVersion)},
      {"X-Norva-Time", fmt::format("{}", time)},
      {"X-Norva-Sig", integrity::download_signature(key, time, platform, version)},
  };
}

std::string query_param(const url::Url& url, std::string_view name) {
  auto query = url.query();
  if (!query) return {};
  // The first matching pair wins, so with two platform pairs only the first is signed.
  for (auto& [key, value] : url::form_urlencoded::decode(*query))
    if (key == name) return std::move(value);
  return {};
}

uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  // floor rounds toward minus infinity: -500 ms gives -1, which is clamped to 0, and 1900 ms gives
  // 1.
  auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

std::array<uint8_t, 32> signing_key() { return integrity::combine_key(kTableA, kTableB); }

std::optional<std::string_view> server_code(const net::ResponseHead& head) {
  auto value = head.header("x-norva-error");
  if (!value || value->empty()) return std::nullopt;
  // A tab is allowed; any other control byte, DEL or byte above 126 (so any UTF-8 text) makes the
  // whole value count as absent rather than being trimmed.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

std::string_view error_key(std::optional<std::string_view> code) {
  // An empty optional compares unequal to each literal, so having no code falls through to
  // "err.http_status".
  if (code == "clock") return "err.clock";
  if (code == "launcher" || code == "signature") return "err.api_refused";
  if (code == "not_found") return "err.no_download";
  return "err.http_status";
}

}  // namespace api
