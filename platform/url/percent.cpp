#include "platform/url/percent.h"

#include <array>

namespace url::detail {

namespace {

constexpr uint8_t bit(EncodeSet s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

// One bit per encode set for every byte value.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  auto add = [&t](EncodeSet s, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit(s);
  };
  const EncodeSet all[] = {EncodeSet::C0Control, EncodeSet::Fragment,  EncodeSet::Query,
                           EncodeSet::SpecialQuery, EncodeSet::Path,   EncodeSet::Userinfo,
                           EncodeSet::Component, EncodeSet::FormUrlencoded};
  for (unsigned b = 0; b < 256; ++b)
    if (b < 0x20 || b > 0x7E)
      for (EncodeSet s : all) t[b] |= bit(s);
  add(EncodeSet::Fragment, " \"<>`");
  // Query and everything built on it.
  const EncodeSet from_query[] = {EncodeSet::Query,    EncodeSet::SpecialQuery,
                                  EncodeSet::Path,     EncodeSet::Userinfo,
                                  EncodeSet::Component, EncodeSet::FormUrlencoded};
  for (EncodeSet s : from_query) add(s, " \"#<>");
  add(EncodeSet::SpecialQuery, "'");
  const EncodeSet from_path[] = {EncodeSet::Path, EncodeSet::Userinfo, EncodeSet::Component,
                                 EncodeSet::FormUrlencoded};
  for (EncodeSet s : from_path) add(s, "?^`{}");
  const EncodeSet from_userinfo[] = {EncodeSet::Userinfo, EncodeSet::Component,
                                     EncodeSet::FormUrlencoded};
  for (EncodeSet s : from_userinfo) add(s, "/:;=@[\\]^|");
  add(EncodeSet::Component, "$%&+,");
  add(EncodeSet::FormUrlencoded, "$%&+,!'()~");
  return t;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(EncodeSet set, unsigned char byte) { return (kTable[byte] & bit(set)) != 0; }

void percent_encode(std::string& out, std::string_view bytes, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (space_as_plus && b == ' ') {
      out.push_back('+');
    } else if (in_encode_set(set, b)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace url::detail
