/*
 * Chooses the server base and decides which URLs the launcher may fetch or hand out as links.
 * test_base reads NORVA_LAUNCH_BASE and passes the trimmed value to parse_base. base_url then
 * picks that test base or the base built from the compile-time host. is_allowed is the fetch rule,
 * and check_url parses a text, applies that rule and turns each refusal into an "err.url_rejected"
 * error. has_credentials is shared by the fetch rule and the external-link rule.
 */
#include "launcher/server/security.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/text/text.h"

#ifndef NORVA_SERVER_HOST
#error "NORVA_SERVER_HOST must be defined by the build"
#endif

namespace security {

namespace {

constexpr std::string_view kServerHost = NORVA_SERVER_HOST;
// Built by string-literal concatenation at compile time, so NORVA_SERVER_HOST must expand to a
// string literal.
constexpr std::string_view kDefaultBase = "https://" NORVA_SERVER_HOST "/";

bool has_credentials(const url::Url& url) {
  return !url.username().empty() || url.password().has_value();
}

}  // namespace

std::string_view server_host() { return kServerHost; }

std::optional<url::Url> test_base() {
  const char* raw = std::getenv("NORVA_LAUNCH_BASE");
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return parse_base(text::trim_unicode(value));
}

std::optional<url::Url> parse_base(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string with_slash(text);
  if (!with_slash.ends_with('/')) with_slash.push_back('/');
  auto parsed = url::Url::parse(with_slash);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "https" && parsed->scheme() != "http") return std::nullopt;
  if (!parsed->has_host()) return std::nullopt;
  return std::move(*parsed);
}

url::Url base_url(const std::optional<url::Url>& test_base) {
  if (test_base) return *test_base;
  auto parsed = url::Url::parse(kDefaultBase);
  if (!parsed) {
    std::fputs("valid default base\n", stderr);
    std::abort();
  }
  return std::move(*parsed);
}

bool is_allowed(const url::Url& url, const std::optional<url::Url>& test_base) {
  // Credentials are refused first, so that they never reach even the update server.
  if (has_credentials(url)) return false;
  if (url.scheme() == "https" && url.host() == kServerHost && url.port_or_known_default() == 443)
    return true;
  if (!test_base) return false;
  return url.scheme() == test_base->scheme() && url.has_host() && url.host() == test_base->host() &&
         url.port_or_known_default() == test_base->port_or_known_default();
}

Result<url::Url> check_url(std::string_view text, const std::optional<url::Url>& test_base) {
  auto parsed = url::Url::parse(text);
  if (!parsed)
    return std::unexpected(LError::with_message(
        "err.url_rejected", fmt::format("{}: {}", text, parsed.error().message())));
  if (!is_allowed(*parsed, test_base))
    return std::unexpected(LError::make("err.url_rejected", text));
  return std::move(*parsed);
}

bool is_safe_external_link(std::string_view text) {
  auto parsed = url::Url::parse(text);
  return parsed && parsed->scheme() == "https" && parsed->has_host() && !has_credentials(*parsed);
}

}  // namespace security
