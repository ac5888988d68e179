// Internals shared by the three readers of the property-list module; not part of its interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/plist.h"

namespace plist::detail {

// Each reader takes the whole input and gives the top-level value or the full error text.
std::expected<Value, std::string> parse_binary(std::string_view bytes);
// Takes UTF-8 text without a byte-order mark.
std::expected<Value, std::string> parse_xml(std::string_view text);
std::expected<Value, std::string> parse_text(std::string_view text);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// Days in that month (February of leap years included); 0 for a month outside 1..12.
unsigned days_in_month(int64_t year, unsigned month);
// Seconds from the 2001 reference date to the given UTC time, all fields already checked.
double seconds_since_2001(int64_t year, unsigned month, unsigned day, unsigned hour,
                          unsigned minute, unsigned second);

// An integer in decimal or "0x" hexadecimal with an optional sign, exactly as given (no white
// space): a signed 64-bit value, or an unsigned one above 2^63-1. nullopt when malformed or out
// of the 64-bit ranges.
std::optional<Value> parse_integer(std::string_view s);
// A real in decimal notation (optional sign, fraction, exponent) or "inf", "infinity", "nan" in
// any case. nullopt when malformed or beyond the double range.
std::optional<double> parse_real(std::string_view s);

// Decodes UTF-16 code units (big- or little-endian bytes, an even count) to UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// Makes the keys unique after a dictionary has been read: a later member's value replaces the
// earlier one's and the later member is dropped.
void make_keys_unique(Dictionary& dict);

// Line number (from 1) of a byte position, for error texts of the text forms.
size_t line_of(std::string_view text, size_t pos);

}  // namespace plist::detail
