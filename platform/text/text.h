// Text helpers shared by the whole program: the quoted form of a value in messages, lossy UTF-8
// decoding, Unicode white-space trimming and full Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The quoted form used where a message shows a value: the text between double quotes, a
// backslash before '"' and '\', tab, CR, LF and NUL as \t \r \n \0, and control, non-printable
// and Grapheme_Extend characters as \u{hex} (lower-case digits). Invalid UTF-8 is read lossily.
std::string quoted(std::string_view utf8);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view utf8);

// The full, locale-independent Unicode lower-case mapping (final sigma and length-changing
// mappings included). Invalid UTF-8 is read lossily first.
std::string to_lower_unicode(std::string_view utf8);

// Decodes one code point of well-formed UTF-8 at `pos`, advancing it. Returns U+FFFD and
// advances over the maximal invalid subpart when the bytes there are not well-formed.
char32_t next_code_point(std::string_view utf8, size_t& pos);

// True when the two texts are equal with ASCII letters compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
