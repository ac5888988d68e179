// Absolute URLs parsed and serialised by the WHATWG URL rules.
//
// Url::parse runs the basic URL parser on a UTF-8 text (invalid UTF-8 is read lossily, each
// maximal invalid subpart as U+FFFD), optionally against a base, and keeps the result as its
// serialisation (href) plus the offsets of its components. What the parser normalises:
// leading and trailing C0 controls and spaces are dropped and tabs and newlines removed
// anywhere; the scheme and domain hosts are lower-cased (domains go through IDNA to their ASCII
// form); IPv4 and IPv6 hosts take their canonical forms; the default port of a special scheme
// (ftp 21, http 80, https 443, ws 80, wss 443) is dropped; "." and ".." path segments (also in
// their %2e forms) are resolved; everything that the component may not contain literally is
// percent-encoded with upper-case hex digits.
//
// The serialisation is a fixed point: parsing href() again gives the same href(). Two Urls are
// equal when their hrefs are.
//
// Parse failures are reported as a ParseError whose message() is one of a fixed set of texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {

class ParseError {
 public:
  enum class Kind : uint8_t {
    EmptyHost,                         // "empty host"
    IdnaError,                         // "invalid international domain name"
    InvalidPort,                       // "invalid port number"
    InvalidIpv4Address,                // "invalid IPv4 address"
    InvalidIpv6Address,                // "invalid IPv6 address"
    InvalidDomainCharacter,            // "invalid domain character"
    RelativeUrlWithoutBase,            // "relative URL without a base"
    RelativeUrlWithCannotBeABaseBase,  // "relative URL with a cannot-be-a-base base"
    Overflow,                          // "URLs more than 4 GB are not supported"
  };

  constexpr explicit ParseError(Kind kind) : kind_(kind) {}
  constexpr Kind kind() const { return kind_; }
  // The fixed text of the kind (a string literal: the view never dangles).
  std::string_view message() const;
  bool operator==(const ParseError&) const = default;

 private:
  Kind kind_;
};

enum class HostType : uint8_t {
  None,    // no host at all ("mailto:x", "sc:/x")
  Empty,   // the empty host ("file:///x", "sc:///x")
  Domain,  // an ASCII domain of a special scheme
  Ipv4,
  Ipv6,
  Opaque,  // the non-empty, percent-encoded host of a non-special scheme
};

template <class T>
using Result = std::expected<T, ParseError>;

class Url {
 public:
  // Parses `input` as an absolute URL or, when `base` is given, as a URL relative to it. The
  // base is only read during the call. Refuses with:
  //   "relative URL without a base": no scheme and no base;
  //   "relative URL with a cannot-be-a-base base": no scheme and a base with an opaque path
  //     (unless the input is only a fragment);
  //   "empty host": a special scheme with an empty host, credentials without a host, or a
  //     domain that maps to nothing;
  //   "invalid port number": a port that is not all digits or is above 65535;
  //   "invalid IPv4 address", "invalid IPv6 address": a host in address form that is not one;
  //   "invalid international domain name": a domain that fails IDNA processing;
  //   "invalid domain character": a forbidden code point in a host;
  //   "URLs more than 4 GB are not supported": a serialisation of 4 GiB or more.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Parses `input` with this URL as the base.
  Result<Url> join(std::string_view input) const { return parse(input, this); }

  // The serialisation, fragment included.
  const std::string& href() const { return serialization_; }

  // The lower-case scheme, without ':'.
  std::string_view scheme() const;
  // True for ftp, file, http, https, ws and wss.
  bool is_special() const;
  // The percent-encoded user name; empty when there is none.
  std::string_view username() const;
  // The percent-encoded password; none when the URL has no password (an empty password is
  // not kept: "https://u:@h/" has none).
  std::optional<std::string_view> password() const;

  bool has_host() const { return host_type_ != HostType::None; }
  HostType host_type() const { return host_type_; }
  // The serialised host: a lower-case ASCII domain, a dotted-decimal IPv4 address, a bracketed
  // IPv6 address or an opaque host; "" for the empty host; none when there is no host.
  std::optional<std::string_view> host() const;
  // The port, none when absent or equal to the scheme's default (which the parser drops).
  std::optional<uint16_t> port() const { return port_; }
  // The port, or else the scheme's default port (none for schemes without one).
  std::optional<uint16_t> port_or_known_default() const;

  // The path as serialised: "/a/b" (possibly "" for a non-special URL without path), or the
  // opaque path of a URL that cannot be a base ("mailto:x" → "x").
  std::string_view path() const;
  // True when the path is opaque: the URL cannot serve as a base for relative input.
  bool cannot_be_a_base() const { return opaque_path_; }

  // The query without '?', none when absent ("?" alone gives "").
  std::optional<std::string_view> query() const;
  // The fragment without '#', none when absent ("#" alone gives "").
  std::optional<std::string_view> fragment() const;

  bool operator==(const Url& other) const { return serialization_ == other.serialization_; }

 private:
  friend struct UrlBuilder;
  Url() = default;

  static constexpr uint32_t kNone = UINT32_MAX;

  std::string serialization_;
  uint32_t scheme_end_ = 0;    // index of the ':' after the scheme
  uint32_t username_end_ = 0;  // end of the user name (start: scheme_end_ + 3 with a host)
  uint32_t host_start_ = 0;
  uint32_t host_end_ = 0;
  uint32_t path_start_ = 0;    // after the "/." that keeps a path like "//x" from being a host
  uint32_t query_start_ = kNone;     // index of '?'
  uint32_t fragment_start_ = kNone;  // index of '#'
  std::optional<uint16_t> port_;
  HostType host_type_ = HostType::None;
  bool opaque_path_ = false;
};

// The default port of a special scheme: 21, 80, 443, 80, 443 for ftp, http, https, ws, wss;
// none for any other scheme (file included).
std::optional<uint16_t> default_port(std::string_view scheme);

namespace detail {
// Parse with a smaller size limit than 4 GiB, so that tests can reach the overflow refusal.
Result<Url> parse_with_limit(std::string_view input, const Url* base, size_t max_size);
}  // namespace detail

}  // namespace url
