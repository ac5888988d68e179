// The integrity manifest: the signed list of every file of one release for one platform.
//
// A manifest enters the program only through IntegrityManifest::parse_verified, so every
// IntegrityManifest a caller holds has been read, validated rule by rule and its Ed25519
// signature checked against the verifying key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace integrity {

using PublicKey = std::array<uint8_t, 32>;

struct FileEntry {
  std::string path;    // relative, "/"-separated; safe; unique after lower-casing
  std::string sha256;  // 64 hexadecimal digits, either case, kept as written
  uint64_t size = 0;

  static constexpr std::string_view json_name = "FileEntry";
  static constexpr bool json_long_lists = true;  // a manifest lists up to 20,000 files
  static constexpr auto json_fields =
      std::make_tuple(json::field("path", &FileEntry::path), json::field("sha256", &FileEntry::sha256),
                      json::field("size", &FileEntry::size));
};

struct ArchiveInfo {
  std::string sha256;
  uint64_t size = 0;

  static constexpr std::string_view json_name = "ArchiveInfo";
  static constexpr auto json_fields = std::make_tuple(json::field("sha256", &ArchiveInfo::sha256),
                                                      json::field("size", &ArchiveInfo::size));
};

struct Signature {
  std::string alg;
  std::string key_id;
  std::string value;

  static constexpr std::string_view json_name = "Signature";
  static constexpr auto json_fields =
      std::make_tuple(json::field("alg", &Signature::alg), json::field("key_id", &Signature::key_id),
                      json::field("value", &Signature::value));
};

// Why a manifest was refused. Callers show text() and never look at the kind.
struct IntegrityError {
  enum class Kind { Json, Invalid, NotSigned, UnknownKey, BadSignature };
  Kind kind;
  std::string message;  // the reader's message (Json) or the failed rule (Invalid)

  std::string text() const;
};

template <class T>
using IntegrityResult = std::expected<T, IntegrityError>;

struct IntegrityManifest {
  uint32_t schema = 0;
  std::string version;
  std::string platform;
  std::string main;
  ArchiveInfo archive;
  std::vector<FileEntry> files;
  std::optional<Signature> signature;  // JSON null is absent as well

  static constexpr std::string_view json_name = "IntegrityManifest";
  static constexpr auto json_fields = std::make_tuple(
      json::field("schema", &IntegrityManifest::schema),
      json::field("version", &IntegrityManifest::version),
      json::field("platform", &IntegrityManifest::platform),
      json::field("main", &IntegrityManifest::main),
      json::field("archive", &IntegrityManifest::archive),
      json::field("files", &IntegrityManifest::files),
      json::defaulted("signature", &IntegrityManifest::signature));

  // Reads the bytes, validates the result and checks its signature with `key`, in that order;
  // the first failure is returned. No side effect.
  static IntegrityResult<IntegrityManifest> parse_verified(std::string_view bytes, const PublicKey& key);
  // The same, with the memory of `bytes` reused for the signed text once they are read: they
  // are left with unspecified contents, their capacity kept for the caller's next use.
  static IntegrityResult<IntegrityManifest> parse_verified_reusing(std::string& bytes, const PublicKey& key);

  // The validation rules in their order; the first that fails gives an Invalid error.
  IntegrityResult<void> validate() const;

  // The signature rules in their order (NotSigned, UnknownKey or BadSignature). Expects a
  // manifest that passed validate().
  IntegrityResult<void> verify_signature(const PublicKey& key) const;
  // The same, with the signed text written into `scratch` (its contents replaced).
  IntegrityResult<void> verify_signature(const PublicKey& key, std::string& scratch) const;

  // The signed text: one line per member, file lines sorted by path bytes, each ended by "\n".
  std::string payload() const;
  // The same into `out`, its contents replaced and its capacity reused.
  void write_payload(std::string& out) const;
};

// The key id of a verifying key: the first 8 bytes of its SHA-256, as 16 lower-case digits.
std::string key_id(const PublicKey& key);

// Decodes a signature value: Unicode white space trimmed, then pairs of two one-byte characters,
// each two hexadecimal digits or "+" and one digit. Nothing when any pair is invalid or the
// length is odd.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view value);

// True for a relative "/"-separated path of 1 to 1024 bytes with no leading "/", no "\" or ":",
// no control character (below U+0020, U+007F to U+009F) and no empty, "." or ".." part. Looks
// only at the text.
bool is_safe_rel_path(std::string_view path);

}  // namespace integrity
