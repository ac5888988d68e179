#include "platform/url/url.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text/text.h"
#include "platform/url/host.h"
#include "platform/url/percent.h"

namespace url {

namespace {

using detail::EncodeSet;
using detail::Host;
using detail::percent_encode;

Result<Url> fail(ParseError::Kind kind) { return std::unexpected(ParseError(kind)); }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "file" || s == "ftp" || s == "ws" || s == "wss";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter followed by the end or by one of / \ ? #.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") || text::ascii_iequals(s, "%2e%2e");
}

// The URL record the state machine fills in. A non-opaque path is kept serialised: each
// segment preceded by '/', so the empty list is "" and the list of one empty segment is "/".
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<uint16_t> port;
  bool opaque_path = false;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  // The first path segment, for the drive-letter rules of file URLs.
  std::string_view first_segment() const {
    if (path.empty()) return {};
    size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? end : end - 1);
  }

  void shorten_path() {
    if (scheme == "file" && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
      return;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }

  void append_segment(std::string_view segment) {
    path.push_back('/');
    path.append(segment);
  }
};

Record record_of(const Url& url) {
  Record r;
  r.scheme = url.scheme();
  r.username = url.username();
  r.password = url.password().value_or("");
  if (url.has_host()) r.host = Host{url.host_type(), std::string(*url.host())};
  r.port = url.port();
  r.opaque_path = url.cannot_be_a_base();
  r.path = url.path();
  if (auto q = url.query()) r.query = std::string(*q);
  if (auto f = url.fragment()) r.fragment = std::string(*f);
  return r;
}

// Drops leading and trailing C0 controls and spaces and every tab and newline; reads invalid
// UTF-8 lossily.
std::string preprocess(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  if (!text::is_valid_utf8(out)) out = text::from_utf8_lossy(out);
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

// The basic URL parser, without state override and with UTF-8 as the only encoding.
std::expected<Record, ParseError> run_parser(std::string_view in, const Url* base_url) {
  std::optional<Record> base_record;
  if (base_url != nullptr) base_record = record_of(*base_url);
  const Record* base = base_record ? &*base_record : nullptr;

  const auto error = [](ParseError::Kind k) { return std::unexpected(ParseError(k)); };
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  uint32_t port_value = 0;
  bool port_digits = false;
  const auto n = static_cast<ptrdiff_t>(in.size());
  ptrdiff_t p = 0;
  // The text after the current code point.
  const auto remaining = [&]() {
    return p + 1 < n ? in.substr(static_cast<size_t>(p + 1)) : std::string_view();
  };
  // '?' starts an empty query and '#' an empty fragment, in their states; false for any other
  // code point, which is left to the caller.
  const auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };

  while (true) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<size_t>(p)]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return error(ParseError::Kind::RelativeUrlWithoutBase);
        if (base->opaque_path && c != '#')
          return error(ParseError::Kind::RelativeUrlWithCannotBeABaseBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           std::string_view(&b, 1), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return error(ParseError::Kind::EmptyHost);
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return error(ParseError::Kind::EmptyHost);
          auto host = detail::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return error(ParseError::Kind::EmptyHost);
          auto host = detail::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Leading zeros are allowed; only the value has to fit.
          port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
          port_digits = true;
          if (port_value > 65535) return error(ParseError::Kind::InvalidPort);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          if (port_digits) {
            auto known = default_port(url.scheme);
            if (known && *known == port_value) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port_value);
            }
          }
          state = State::PathStart;
          --p;
        } else {
          return error(ParseError::Kind::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = Host{HostType::Empty, ""};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p)))) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(
                    p < n ? in.substr(static_cast<size_t>(p)) : std::string_view()) &&
                is_normalized_windows_drive_letter(base->first_segment())) {
              url.append_segment(base->first_segment());
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = Host{HostType::Empty, ""};
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer, !url.special());
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") *host = Host{HostType::Empty, ""};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!start_query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            url.shorten_path();
            if (!slash) url.append_segment("");
          } else if (is_single_dot_segment(buffer) && !slash) {
            url.append_segment("");
          } else if (!is_single_dot_segment(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.append_segment(buffer);
          }
          buffer.clear();
          start_query_or_fragment(c);
        } else {
          const char b = static_cast<char>(c);
          percent_encode(buffer, std::string_view(&b, 1), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (start_query_or_fragment(c)) break;
        if (c == ' ') {
          // A space right before the query or fragment is encoded, so that the path does not
          // end in a space that a later parse would strip.
          const std::string_view rest = remaining();
          url.path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else if (c != kEof) {
          const char b = static_cast<char>(c);
          percent_encode(url.path, std::string_view(&b, 1), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode(*url.query, buffer,
                         url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          const char b = static_cast<char>(c);
          percent_encode(*url.fragment, std::string_view(&b, 1), EncodeSet::Fragment);
        }
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return url;
}

}  // namespace

// Turns a parsed record into the serialisation and its offsets.
struct UrlBuilder {
  static Result<Url> build(const Record& r, size_t max_size) {
    Url u;
    std::string& s = u.serialization_;
    s.reserve(r.scheme.size() + r.username.size() + r.password.size() +
              (r.host ? r.host->text.size() : 0) + r.path.size() +
              (r.query ? r.query->size() : 0) + (r.fragment ? r.fragment->size() : 0) + 16);
    s.append(r.scheme);
    u.scheme_end_ = static_cast<uint32_t>(s.size());
    s.push_back(':');
    if (r.host) {
      s.append("//");
      s.append(r.username);
      u.username_end_ = static_cast<uint32_t>(s.size());
      if (!r.password.empty()) {
        s.push_back(':');
        s.append(r.password);
      }
      if (!r.username.empty() || !r.password.empty()) s.push_back('@');
      u.host_start_ = static_cast<uint32_t>(s.size());
      s.append(r.host->text);
      u.host_end_ = static_cast<uint32_t>(s.size());
      if (r.port) fmt::format_to(std::back_inserter(s), ":{}", *r.port);
      u.host_type_ = r.host->type;
    } else {
      u.username_end_ = u.host_start_ = u.host_end_ = static_cast<uint32_t>(s.size());
      u.host_type_ = HostType::None;
      // Without this, a path whose first segment is empty would read back as a host.
      if (!r.opaque_path && r.path.starts_with("//")) s.append("/.");
    }
    u.path_start_ = static_cast<uint32_t>(s.size());
    s.append(r.path);
    if (r.query) {
      u.query_start_ = static_cast<uint32_t>(s.size());
      s.push_back('?');
      s.append(*r.query);
    }
    if (r.fragment) {
      u.fragment_start_ = static_cast<uint32_t>(s.size());
      s.push_back('#');
      s.append(*r.fragment);
    }
    if (s.size() >= max_size) return fail(ParseError::Kind::Overflow);
    u.port_ = r.port;
    u.opaque_path_ = r.opaque_path;
    return u;
  }
};

std::string_view ParseError::message() const {
  switch (kind_) {
    case Kind::EmptyHost: return "empty host";
    case Kind::IdnaError: return "invalid international domain name";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidIpv4Address: return "invalid IPv4 address";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
    case Kind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case Kind::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace detail {
Result<Url> parse_with_limit(std::string_view input, const Url* base, size_t max_size) {
  auto record = run_parser(preprocess(input), base);
  if (!record) return std::unexpected(record.error());
  return UrlBuilder::build(*record, max_size);
}
}  // namespace detail

Result<Url> Url::parse(std::string_view input, const Url* base) {
  return detail::parse_with_limit(input, base, UINT32_MAX);
}

std::string_view Url::scheme() const {
  return std::string_view(serialization_).substr(0, scheme_end_);
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

std::string_view Url::username() const {
  if (!has_host()) return {};
  return std::string_view(serialization_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::optional<std::string_view> Url::password() const {
  if (!has_host() || username_end_ == host_start_ || serialization_[username_end_] != ':')
    return std::nullopt;
  // Between ':' and the '@' before the host.
  return std::string_view(serialization_)
      .substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::optional<std::string_view> Url::host() const {
  if (!has_host()) return std::nullopt;
  return std::string_view(serialization_).substr(host_start_, host_end_ - host_start_);
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::string_view Url::path() const {
  uint32_t end = query_start_ != kNone      ? query_start_
                 : fragment_start_ != kNone ? fragment_start_
                                            : static_cast<uint32_t>(serialization_.size());
  return std::string_view(serialization_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  uint32_t end =
      fragment_start_ != kNone ? fragment_start_ : static_cast<uint32_t>(serialization_.size());
  return std::string_view(serialization_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(serialization_).substr(fragment_start_ + 1);
}

}  // namespace url
