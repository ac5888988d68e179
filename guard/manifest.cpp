/*
 * Reads, validates and checks the signature of integrity manifests. parse_verified parses the
 * JSON, then runs validate (schema, platform, version, archive digest, file count, safe and unique
 * paths, main listed), then verify_signature. verify_signature checks the signature metadata and
 * the key, decodes the hex signature, rebuilds the signed text with write_payload and passes it to
 * ed25519::verify. The payload sorts the files by path and lower-cases the digests, so the signed
 * bytes depend on neither the listing order nor the hex case. Each failure is an IntegrityError
 * whose Kind chooses the text it renders.
 */
#include "guard/manifest.h"

#include <algorithm>
#include <charconv>

#include "guard/digest.h"
#include "guard/ed25519.h"
#include "platform/text/text.h"

namespace integrity {

namespace {

// The message is kept, and text() shows it only for the Json and Invalid kinds.
IntegrityError invalid(std::string message) {
  return IntegrityError{IntegrityError::Kind::Invalid, std::move(message)};
}

IntegrityError of_kind(IntegrityError::Kind kind) { return IntegrityError{kind, {}}; }

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns -1 for a non-hex character, and decode_hex tests for that negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either case is accepted here; write_payload lower-cases the digest before it is signed.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return is_hex_digit(c); });
}

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Lower-cases the ASCII letters of `s` from `from` on.
void lower_ascii_from(std::string& s, size_t from) {
  for (size_t k = from; k < s.size(); ++k)
    if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
}

// Only ASCII letters change; any other bytes are copied as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  lower_ascii_from(out, 0);
  return out;
}

// The index of the first file whose lower-cased path an earlier file already has, or the
// number of files when every lower-cased path is unique. The paths are lower-cased into one
// buffer and sorted, with no set of strings to build.
size_t first_duplicate(const std::vector<FileEntry>& files) {
  // Sums the path lengths, so the reserve is exact when every path is ASCII. to_lower_unicode may
  // change the length of other paths.
  size_t total = 0;
  for (const FileEntry& f : files) total += f.path.size();
  std::string lowered;
  lowered.reserve(total);  // exact for ASCII paths
  std::vector<size_t> ends;
  ends.reserve(files.size());
  for (const FileEntry& f : files) {
    // An ASCII path is appended and lower-cased in place; any other path goes through the Unicode
    // lower-casing.
    const bool ascii = std::all_of(f.path.begin(), f.path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      lowered += f.path;
      lower_ascii_from(lowered, lowered.size() - f.path.size());
    } else {
      lowered += text::to_lower_unicode(f.path);
    }
    // Records end offsets, not views. Views are made only after the loop, because appending can
    // reallocate the buffer and would leave earlier views dangling.
    ends.push_back(lowered.size());
  }
  struct Key {
    std::string_view lower;
    size_t index;
  };
  std::vector<Key> keys(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Each path's slice runs from the previous end to its own end, so an empty path gives an empty
    // view.
    const size_t start = i == 0 ? 0 : ends[i - 1];
    keys[i] = {std::string_view(lowered).substr(start, ends[i] - start), i};
  }
  // Equal paths are ordered by their original index, so that each run of repeats ascends.
  auto by_path = [](const Key& a, const Key& b) {
    return a.lower != b.lower ? a.lower < b.lower : a.index < b.index;
  };
  // Manifests are usually listed in path order already.
  if (!std::is_sorted(keys.begin(), keys.end(), by_path)) std::sort(keys.begin(), keys.end(), by_path);
  // Within a run of equal paths the indexes ascend: the second one is that path's first repeat.
  size_t first = files.size();
  // Takes the lowest index that has an equal predecessor. For example, files "A", "b", "a" sort to
  // ("a",0), ("a",2), ("b",1), so the result is 2.
  for (size_t k = 1; k < keys.size(); ++k)
    if (keys[k].lower == keys[k - 1].lower) first = std::min(first, keys[k].index);
  return first;
}

}  // namespace

// Only the Json and Invalid kinds add the stored message.
std::string IntegrityError::text() const {
  switch (kind) {
    case Kind::Json: return "integrity manifest is not valid JSON: " + message;
    case Kind::Invalid: return "invalid integrity manifest: " + message;
    case Kind::NotSigned: return "integrity manifest is not signed";
    case Kind::UnknownKey: return "integrity manifest signed by an unknown key";
    case Kind::BadSignature: return "integrity manifest signature is invalid";
  }
  // Reached only for a kind value outside the listed enumerators.
  return message;
}

// Rejects empty paths, paths over 1024 bytes, a leading '/', backslash, colon, C0 controls, DEL
// and C1 controls. Each '/'-separated part must then be non-empty and not "." or "..", so "a//b"
// and "a/" fail.
bool is_safe_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  size_t i = 0;
  while (i < path.size()) {
    const unsigned char b = static_cast<unsigned char>(path[i]);
    char32_t c = b;
    // An ASCII byte moves on by one; otherwise next_code_point decodes the character and moves i
    // past it.
    if (b < 0x80) ++i; else c = text::next_code_point(path, i);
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

namespace {

// Read and validated, the signature not yet checked.
IntegrityResult<IntegrityManifest> parse_valid(std::string_view bytes) {
  // Any JSON failure becomes Kind::Json carrying the parser's text.
  auto parsed = json::parse<IntegrityManifest>(bytes);
  if (!parsed) return std::unexpected(IntegrityError{IntegrityError::Kind::Json, parsed.error().text()});
  if (auto ok = parsed->validate(); !ok) return std::unexpected(ok.error());
  return std::move(*parsed);
}

}  // namespace

IntegrityResult<IntegrityManifest> IntegrityManifest::parse_verified(std::string_view bytes,
                                                                     const PublicKey& key) {
  auto parsed = parse_valid(bytes);
  if (!parsed) return parsed;
  if (auto ok = parsed->verify_signature(key); !ok) return std::unexpected(ok.error());
  return parsed;
}

// The same steps as parse_verified, but write_payload clears `bytes` and refills it with the
// signed text, so the caller's buffer no longer holds the input afterwards.
IntegrityResult<IntegrityManifest> IntegrityManifest::parse_verified_reusing(std::string& bytes,
                                                                             const PublicKey& key) {
  auto parsed = parse_valid(bytes);
  if (!parsed) return parsed;
  if (auto ok = parsed->verify_signature(key, bytes); !ok) return std::unexpected(ok.error());
  return parsed;
}

// The checks run in order and the first failure is returned.
IntegrityResult<void> IntegrityManifest::validate() const {
  if (schema != 1) return std::unexpected(invalid("schema " + std::to_string(schema)));
  if (platform != "windows" && platform != "macos")
    return std::unexpected(invalid("platform " + text::quoted(platform)));
  if (version.empty() || version.size() > 64 ||
      !std::all_of(version.begin(), version.end(), is_version_char))
    return std::unexpected(invalid("version " + text::quoted(version)));
  if (!is_sha256_text(archive.sha256)) return std::unexpected(invalid("archive sha256"));
  // Between 1 and 20000 entries are allowed.
  if (files.empty() || files.size() > 20000)
    return std::unexpected(invalid(std::to_string(files.size()) + " files"));
  // Computed once for all files. The loop then reports an unsafe path or a bad digest in an
  // earlier entry before the duplicate itself.
  const size_t duplicate = first_duplicate(files);
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    if (!is_safe_rel_path(f.path)) return std::unexpected(invalid("unsafe path " + text::quoted(f.path)));
    if (!is_sha256_text(f.sha256)) return std::unexpected(invalid("sha256 of " + f.path));
    if (i == duplicate) return std::unexpected(invalid("duplicate path " + f.path));
  }
  // The main path must match one entry exactly, case-sensitively, though the duplicate check
  // ignores case.
  bool listed = std::any_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.path == main; });
  if (!listed) return std::unexpected(invalid("main executable " + text::quoted(main) + " not listed"));
  return {};
}

std::string IntegrityManifest::payload() const {
  std::string out;
  write_payload(out);
  return out;
}

// Builds the signed text: one header line per field, then one "file=<digest> <size> <path>" line
// per entry in bytewise path order. Version, platform, main and paths are written as they are.
void IntegrityManifest::write_payload(std::string& out) const {
  std::vector<const FileEntry*> sorted;
  sorted.reserve(files.size());
  for (const FileEntry& f : files) sorted.push_back(&f);
  // stable_sort keeps the listing order of equal paths, so the output does not depend on how the
  // sort breaks ties.
  auto by_path = [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; };
  // Manifests are usually listed in path order already.
  if (!std::is_sorted(sorted.begin(), sorted.end(), by_path)) std::stable_sort(sorted.begin(), sorted.end(), by_path);
  out.clear();
  // An estimate of about 100 bytes per file line; the string grows past it if needed.
  out.reserve(128 + files.size() * 100);
  out += "norva-integrity/" + std::to_string(schema) + "\n";
  out += "version=" + version + "\n";
  out += "platform=" + platform + "\n";
  out += "main=" + main + "\n";
  out += "archive=" + ascii_lower(archive.sha256) + " " + std::to_string(archive.size) + "\n";
  for (const FileEntry* f : sorted) {
    out += "file=";
    // Remembers where the digest starts, so that only the digest, not the prefix, is lower-cased.
    const size_t digest = out.size();
    out += f->sha256;
    lower_ascii_from(out, digest);
    char size[24];
    out += ' ';
    // to_chars writes decimal digits with no terminator, and the returned ptr marks where they
    // end.
    out.append(size, std::to_chars(size, size + sizeof size, f->size).ptr);
    out += ' ';
    out += f->path;
    out += '\n';
  }
}

// Hex of the first 8 bytes of the key's SHA-256, which verify_signature compares with a
// 16-character key_id.
std::string key_id(const PublicKey& key) {
  Digest d = sha256(std::span<const uint8_t>(key));
  return hex(std::span<const uint8_t>(d.data(), 8));
}

// Trims the text first. An odd length fails, and an empty value gives an empty vector, which the
// caller's size check refuses. A '+' in the high position counts as 0, so "+f" decodes to 0x0f.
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
  std::string scratch;
  return verify_signature(key, scratch);
}

// The order of checks sets the error kind: missing signature, then algorithm, then key id, then
// key decoding, then signature length, then the signature itself.
IntegrityResult<void> IntegrityManifest::verify_signature(const PublicKey& key, std::string& scratch) const {
  using Kind = IntegrityError::Kind;
  if (!signature) return std::unexpected(of_kind(Kind::NotSigned));
  if (signature->alg != "ed25519") return std::unexpected(of_kind(Kind::BadSignature));
  // An empty key_id skips this check; a non-empty one must have 16 characters and match
  // key_id(key) ignoring case.
  if (!signature->key_id.empty() &&
      (signature->key_id.size() != 16 || ascii_lower(signature->key_id) != key_id(key)))
    return std::unexpected(of_kind(Kind::UnknownKey));
  // A key that does not decode is reported as UnknownKey, not BadSignature.
  if (!ed25519::is_valid_public_key(key)) return std::unexpected(of_kind(Kind::UnknownKey));
  auto sig = decode_hex(signature->value);
  if (!sig || sig->size() != 64) return std::unexpected(of_kind(Kind::BadSignature));
  // write_payload clears scratch first, so whatever it held before does not matter.
  write_payload(scratch);
  auto message = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size());
  if (!ed25519::verify(key, std::span<const uint8_t, 64>(sig->data(), 64), message))
    return std::unexpected(of_kind(Kind::BadSignature));
  return {};
}

}  // namespace integrity
