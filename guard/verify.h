// Verification of an installed game tree against its integrity manifest, with the persistent
// hash cache "verify-cache.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/manifest.h"
#include "platform/json/json.h"

namespace integrity {

enum class ProblemKind { Modified, Missing, Extra };

// "modified", "missing" or "extra".
std::string_view to_string(ProblemKind kind);

struct Problem {
  ProblemKind kind;
  std::string path;  // as listed for Modified and Missing; the walk's path for Extra; empty
                     // for a tree that could not be listed at all

  bool operator==(const Problem&) const = default;

  // Writes `name` and the list as one member of the object being written:
  // "name":[{"kind":"modified","path":"bin/tool"}].
  static void serialize(json::Writer& w, std::string_view name, const std::vector<Problem>& problems);
};

void write(json::Writer& w, const Problem& p);

struct CacheEntry {
  uint64_t size = 0;
  json::u128 mtime_ns = 0;  // 0 when no usable time was available
  std::string sha256;

  static constexpr std::string_view json_name = "CacheEntry";
  static constexpr auto json_fields = std::make_tuple(json::field("size", &CacheEntry::size),
                                                      json::field("mtime_ns", &CacheEntry::mtime_ns),
                                                      json::field("sha256", &CacheEntry::sha256));
};

struct VerifyCache {
  std::string manifest_sha256;  // the SHA-256 of the manifest file the entries were checked against
  std::map<std::string, CacheEntry> entries;

  static constexpr std::string_view json_name = "VerifyCache";
  static constexpr auto json_fields =
      std::make_tuple(json::field("manifest_sha256", &VerifyCache::manifest_sha256),
                      json::field("entries", &VerifyCache::entries));

  // Reads "verify-cache.json"; any departure from the format is an error.
  static json::Result<VerifyCache> deserialize(std::string_view bytes);
  // The file's bytes: compact JSON, entries in path byte order, no final newline.
  std::string serialize() const;
  // Whether `bytes` are exactly what serialize() gives, found without building them.
  bool serializes_to(std::string_view bytes) const;
};

struct VerifyOutcome {
  std::vector<Problem> problems;     // listed files in manifest order, then unlisted in walk order
  std::vector<std::string> unlisted; // tolerated unlisted files, in walk order
  uint64_t files = 0;                // number of files in the manifest
  uint64_t hashed = 0;               // files whose digest was computed in this run
  uint64_t hashed_bytes = 0;
  VerifyCache cache;                 // one entry per listed file whose digest matched
};

// Called with (i, n) before listed file i is examined and once with (n, n) at the end, on the
// calling thread.
using VerifyProgress = std::function<void(uint64_t done, uint64_t total)>;

// Checks the tree under `root` against `manifest`. Never fails: whatever goes wrong becomes a
// problem. The cache is used only when its manifest_sha256 equals `manifest_sha256` exactly, and
// then only for files whose size and modification time are unchanged; the main executable is
// always read again.
//
// Listed files are looked at (lstat, the cache, their digest when it must be read) on up to
// default_hash_workers() threads at once; their results are taken in manifest order, so
// everything the check gives (problems and their order, the progress calls, the cache, the
// counts) is what looking at one file after another gives.
VerifyOutcome verify_tree(const std::filesystem::path& root, const IntegrityManifest& manifest,
                          std::string_view manifest_sha256, std::optional<VerifyCache> cache,
                          const VerifyProgress& progress);

// The same check with at most `workers` threads beside the calling one looking at the listed
// files, and one more that walks the tree meanwhile; with 0 everything runs on the calling
// thread, one file after another.
VerifyOutcome verify_tree_on(const std::filesystem::path& root, const IntegrityManifest& manifest,
                             std::string_view manifest_sha256, std::optional<VerifyCache> cache,
                             const VerifyProgress& progress, unsigned workers);

// One hashing thread per core, at most kMaxHashWorkers.
inline constexpr unsigned kMaxHashWorkers = 16;
unsigned default_hash_workers();

}  // namespace integrity
