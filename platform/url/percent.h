// Percent-encoding and -decoding of URL components, byte by byte.
//
// The encode sets are those of the URL rules; every byte of a multi-byte UTF-8 sequence is at or
// above 0x80 and therefore in every set, so encoding a byte at a time gives the same text as
// encoding a code point at a time. Internal to platform/url.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace url::detail {

enum class EncodeSet : uint8_t {
  C0Control,       // C0 controls and everything above '~'
  Fragment,        // C0Control plus space " < > `
  Query,           // C0Control plus space " # < >
  SpecialQuery,    // Query plus '
  Path,            // Query plus ? ^ ` { }
  Userinfo,        // Path plus / : ; = @ [ \ ] |
  Component,       // Userinfo plus $ % & + ,
  FormUrlencoded,  // Component plus ! ' ( ) ~
};

// True when the byte has to be written as "%XX" in this set.
bool in_encode_set(EncodeSet set, unsigned char byte);

// Appends the bytes to `out`, each byte of the set as '%' and two upper-case hex digits. With
// `space_as_plus`, a space becomes '+' instead.
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set,
                    bool space_as_plus = false);

// Replaces every '%' followed by two hex digits with the byte they name; everything else,
// including a '%' without two hex digits after it, is kept as it is. The result is bytes, not
// necessarily UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace url::detail
