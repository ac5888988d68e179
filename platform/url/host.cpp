#include "platform/url/host.h"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <climits>
#include <memory>

#include "platform/text/text.h"
#include "platform/url/percent.h"

namespace url::detail {

namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one dot-separated part of an IPv4 address: decimal, octal after a leading "0", hex
// after "0x" or "0X"; a bare prefix ("0x", "0") is zero. Large values saturate well above
// 2^32, which every caller refuses anyway.
bool parse_ipv4_number(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return false;
    value = value * radix + static_cast<unsigned>(d);
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return true;
}

// A domain is an address when its last label (ignoring one trailing dot) is all digits or
// parses as an IPv4 number; such a domain must then be a valid IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits &= is_ascii_digit(c);
    if (digits) return true;
  }
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

struct UidnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The URL rules' IDNA settings. An open UIDNA is immutable and may be used from any thread;
// it is opened once, on first use.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, UidnaCloser>(p);
  }();
  return idna.get();
}

// Errors that ICU always reports but that the URL rules switch off: hyphen placement
// (CheckHyphens=false) and label and name lengths (VerifyDnsLength=false).
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return false;
  out.resize(domain.size() * 2 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info,
                                       &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Only a domain with a non-ASCII code point goes through IDNA processing; an all-ASCII domain is
// lower-cased and otherwise kept as it is, "xn--" labels included (they are neither decoded nor
// checked), as browsers do.
bool needs_idna(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

std::expected<Host, ParseError> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError(ParseError::Kind::InvalidDomainCharacter));
  Host host;
  host.type = input.empty() ? HostType::Empty : HostType::Opaque;
  percent_encode(host.text, input, EncodeSet::C0Control);
  return host;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (needs_idna(domain)) {
    if (!idna_to_ascii(domain, result))
      return std::unexpected(ParseError(ParseError::Kind::IdnaError));
  } else {
    result.assign(domain);
    for (char& c : result)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (result.empty()) return std::unexpected(ParseError(ParseError::Kind::EmptyHost));
  for (char c : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError(ParseError::Kind::InvalidDomainCharacter));
  return result;
}

std::expected<uint32_t, ParseError> parse_ipv4(std::string_view input) {
  const auto fail = std::unexpected(ParseError(ParseError::Kind::InvalidIpv4Address));
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4) return fail;
    if (!parse_ipv4_number(part, numbers[count])) return fail;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail;
  uint64_t last = numbers[count - 1];
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return fail;
  uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::expected<std::array<uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(ParseError(ParseError::Kind::InvalidIpv6Address));
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = input.size();
  if (n > 0 && input[0] == ':') {
    if (n < 2 || input[1] != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return fail;
    if (input[p] == ':') {
      if (compress) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < n && hex_digit(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (p >= n || !is_ascii_digit(input[p])) return fail;
        while (p < n && is_ascii_digit(input[p])) {
          int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (p < n && input[p] == ':') {
      ++p;
      if (p >= n) return fail;
    } else if (p < n) {
      return fail;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of at least two zero pieces is compressed.
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::unexpected(ParseError(ParseError::Kind::InvalidIpv6Address));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{HostType::Ipv6, fmt::format("[{}]", serialize_ipv6(*address))};
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = text::from_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return Host{HostType::Ipv4, serialize_ipv4(*address)};
  }
  return Host{HostType::Domain, std::move(*ascii)};
}

}  // namespace url::detail
