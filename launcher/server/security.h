// The URL policy: which URLs the launcher may fetch from, which links it may hand to the system
// to open, and the one place where the server base is chosen.
//
// Fetching is allowed over HTTPS from the update server's host on port 443, and, when a test
// base is set, from exactly the test base's scheme, host and port (any path); never with a user
// name or a password. Only the scheme, the user information, the host text and the port (or the
// scheme's default) are consulted; path, query and fragment never are. Hosts are compared as the
// parser serialises them (lower-case ASCII domains, canonical IP forms), byte for byte, with no
// sub-domain matching and no name resolution.
//
// All functions are pure (test_base reads the environment) and may run on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "launcher/shell/error.h"
#include "platform/url/url.h"

namespace security {

// The update server's host name, fixed at build time ("updates.norva7316.com" unless the build
// says otherwise).
std::string_view server_host();

// The test base named by NORVA_LAUNCH_BASE: none when the variable is unset or not valid UTF-8;
// otherwise its value trimmed of Unicode white space, read by parse_base. Setup calls this once
// and passes the result to everything that needs it.
std::optional<url::Url> test_base();

// A server base from a text: none for an empty text, a text that does not parse as an absolute
// URL, or a scheme other than "http" and "https". A "/" is appended when the text does not end
// with one, so that the last path segment of a base with a path stays a folder under which the
// endpoint paths are joined. Never fails otherwise.
std::optional<url::Url> parse_base(std::string_view text);

// The server base in use: a copy of the test base when one is set, else "https://<host>/". A
// compiled-in base that does not parse is a broken build: the program stops with
// "valid default base".
url::Url base_url(const std::optional<url::Url>& test_base);

// The fetch rule: true for HTTPS to the update server's host on port 443, or for the test base's
// exact scheme, host and port; false for anything carrying a user name or a password.
bool is_allowed(const url::Url& url, const std::optional<url::Url>& test_base);

// Parses `text` as an absolute URL and applies is_allowed. Refusals, all "err.url_rejected":
// a parse failure with the detail "<text>: <parser message>"; a URL that is not allowed with the
// text itself as detail.
Result<url::Url> check_url(std::string_view text, const std::optional<url::Url>& test_base);

// The rule for links leaving the launcher: true only for an absolute "https" URL with a host, an
// empty user name and no password; any host and any port.
bool is_safe_external_link(std::string_view text);

}  // namespace security
