#include "platform/url/form_urlencoded.h"

#include <algorithm>

#include "platform/text/text.h"
#include "platform/url/percent.h"

namespace url::form_urlencoded {

namespace {

void encode_text(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    detail::percent_encode(out, s, detail::EncodeSet::FormUrlencoded, true);
  } else {
    detail::percent_encode(out, text::from_utf8_lossy(s), detail::EncodeSet::FormUrlencoded,
                           true);
  }
}

std::string decode_text(std::string_view s) {
  std::string plus_as_space(s);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return text::from_utf8_lossy(detail::percent_decode(plus_as_space));
}

}  // namespace

std::string encode(std::span<const Pair> pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    encode_text(out, name);
    out.push_back('=');
    encode_text(out, value);
  }
  return out;
}

std::vector<Pair> decode(std::string_view query) {
  std::vector<Pair> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view sequence = query.substr(start, amp - start);
    if (!sequence.empty()) {
      size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      out.emplace_back(decode_text(name), decode_text(value));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace url::form_urlencoded
