// The application/x-www-form-urlencoded format: the name/value list of a query string.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url::form_urlencoded {

using Pair = std::pair<std::string, std::string>;

// Serialises the pairs as "name=value" joined by '&'. Space becomes '+'; every byte outside
// ASCII alphanumerics and * - . _ is percent-encoded with upper-case hex digits. Names and values
// are UTF-8 (invalid UTF-8 is read lossily). An empty list gives "".
std::string encode(std::span<const Pair> pairs);

// Parses a query string (without its '?'): sequences between '&' are pairs, empty ones are
// skipped; the first '=' separates name from value (no '=': the value is empty); '+' becomes a
// space, then percent-escapes are decoded and the bytes read as UTF-8, each maximal invalid
// subpart becoming U+FFFD. Never fails.
std::vector<Pair> decode(std::string_view query);

}  // namespace url::form_urlencoded
