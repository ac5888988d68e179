// The host parser and serialiser: domains (through UTS #46 in its non-transitional form, with
// joiner and bidirectional checks and without the STD3 and DNS-length rules), IPv4 addresses in
// every form the URL rules accept, IPv6 addresses and the opaque hosts of non-special schemes.
// Internal to platform/url.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace url::detail {

struct Host {
  HostType type = HostType::Empty;
  std::string text;  // the serialised host: lower-case domain, dotted IPv4, bracketed IPv6
};

// Parses the host text of an authority (still percent-encoded, as it appears in the input).
// `is_opaque` is true for non-special schemes: their hosts are only checked for forbidden code
// points and percent-encoded. Refuses with the message of the first rule broken.
std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque);

// The domain-to-ASCII step on its own (input: UTF-8, already percent-decoded). Refuses an
// IDNA failure, an empty result and a result with a forbidden domain code point.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

// The IPv4 parser on an ASCII domain that ends in a number; the address as a 32-bit value.
std::expected<uint32_t, ParseError> parse_ipv4(std::string_view input);

// The IPv6 parser on the text between the brackets.
std::expected<std::array<uint16_t, 8>, ParseError> parse_ipv6(std::string_view input);

std::string serialize_ipv4(uint32_t address);
// Without brackets; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

}  // namespace url::detail
