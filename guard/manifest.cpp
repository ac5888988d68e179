#include "guard/manifest.h"

#include <algorithm>
#include <set>

#include "guard/digest.h"
#include "guard/ed25519.h"
#include "platform/text/text.h"

namespace integrity {

namespace {

IntegrityError invalid(std::string message) {
  return IntegrityError{IntegrityError::Kind::Invalid, std::move(message)};
}

IntegrityError of_kind(IntegrityError::Kind kind) { return IntegrityError{kind, {}}; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string IntegrityError::text() const {
  switch (kind) {
    case Kind::Json: return "integrity manifest is not valid JSON: " + message;
    case Kind::Invalid: return "invalid integrity manifest: " + message;
    case Kind::NotSigned: return "integrity manifest is not signed";
    case Kind::UnknownKey: return "integrity manifest signed by an unknown key";
    case Kind::BadSignature: return "integrity manifest signature is invalid";
  }
  return message;
}

bool is_safe_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  size_t i = 0;
  while (i < path.size()) {
    char32_t c = text::next_code_point(path, i);
    if (c == U'\\' || c == U':' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

IntegrityResult<IntegrityManifest> IntegrityManifest::parse_verified(std::string_view bytes,
                                                                     const PublicKey& key) {
  auto parsed = json::parse<IntegrityManifest>(bytes);
  if (!parsed) return std::unexpected(IntegrityError{IntegrityError::Kind::Json, parsed.error().text()});
  if (auto ok = parsed->validate(); !ok) return std::unexpected(ok.error());
  if (auto ok = parsed->verify_signature(key); !ok) return std::unexpected(ok.error());
  return std::move(*parsed);
}

IntegrityResult<void> IntegrityManifest::validate() const {
  if (schema != 1) return std::unexpected(invalid("schema " + std::to_string(schema)));
  if (platform != "windows" && platform != "macos")
    return std::unexpected(invalid("platform " + text::quoted(platform)));
  if (version.empty() || version.size() > 64 ||
      !std::all_of(version.begin(), version.end(), is_version_char))
    return std::unexpected(invalid("version " + text::quoted(version)));
  if (!is_sha256_text(archive.sha256)) return std::unexpected(invalid("archive sha256"));
  if (files.empty() || files.size() > 20000)
    return std::unexpected(invalid(std::to_string(files.size()) + " files"));
  std::set<std::string> seen;
  for (const FileEntry& f : files) {
    if (!is_safe_rel_path(f.path)) return std::unexpected(invalid("unsafe path " + text::quoted(f.path)));
    if (!is_sha256_text(f.sha256)) return std::unexpected(invalid("sha256 of " + f.path));
    if (!seen.insert(text::to_lower_unicode(f.path)).second)
      return std::unexpected(invalid("duplicate path " + f.path));
  }
  bool listed = std::any_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.path == main; });
  if (!listed) return std::unexpected(invalid("main executable " + text::quoted(main) + " not listed"));
  return {};
}

std::string IntegrityManifest::payload() const {
  std::vector<const FileEntry*> sorted;
  sorted.reserve(files.size());
  for (const FileEntry& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
  std::string out;
  out.reserve(128 + files.size() * 100);
  out += "norva-integrity/" + std::to_string(schema) + "\n";
  out += "version=" + version + "\n";
  out += "platform=" + platform + "\n";
  out += "main=" + main + "\n";
  out += "archive=" + ascii_lower(archive.sha256) + " " + std::to_string(archive.size) + "\n";
  for (const FileEntry* f : sorted) {
    out += "file=";
    out += ascii_lower(f->sha256);
    out += " " + std::to_string(f->size) + " ";
    out += f->path;
    out += "\n";
  }
  return out;
}

std::string key_id(const PublicKey& key) {
  Digest d = sha256(std::span<const uint8_t>(key));
  return hex(std::span<const uint8_t>(d.data(), 8));
}

std::optional<std::vector<uint8_t>> decode_hex(std::string_view value) {
  std::string_view hex = text::trim_unicode(value);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    char a = hex[i], b = hex[i + 1];
    // A byte of a multi-byte character is never a digit or "+", so such a pair fails here.
    int hi = a == '+' ? 0 : hex_value(a);
    int lo = hex_value(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

IntegrityResult<void> IntegrityManifest::verify_signature(const PublicKey& key) const {
  using Kind = IntegrityError::Kind;
  if (!signature) return std::unexpected(of_kind(Kind::NotSigned));
  if (signature->alg != "ed25519") return std::unexpected(of_kind(Kind::BadSignature));
  if (!signature->key_id.empty() &&
      (signature->key_id.size() != 16 || ascii_lower(signature->key_id) != key_id(key)))
    return std::unexpected(of_kind(Kind::UnknownKey));
  if (!ed25519::is_valid_public_key(key)) return std::unexpected(of_kind(Kind::UnknownKey));
  auto sig = decode_hex(signature->value);
  if (!sig || sig->size() != 64) return std::unexpected(of_kind(Kind::BadSignature));
  std::string text = payload();
  auto message = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!ed25519::verify(key, std::span<const uint8_t, 64>(sig->data(), 64), message))
    return std::unexpected(of_kind(Kind::BadSignature));
  return {};
}

}  // namespace integrity
