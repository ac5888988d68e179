#include "guard/verify.h"

#include <sys/stat.h>

#include <set>

#include "guard/digest.h"
#include "guard/walk.h"

namespace integrity {

namespace {

// Modification time in nanoseconds since 1970; 0 when it lies before 1970.
json::u128 mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return 0;
  return static_cast<json::u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<json::u128>(st.st_mtim.tv_nsec);
}

// Names that file managers leave behind in any folder.
bool is_ignored_name(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return name == "desktop.ini" || name == ".DS_Store" || name == "Thumbs.db" || name.starts_with("._");
}

}  // namespace

std::string_view to_string(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::Modified: return "modified";
    case ProblemKind::Missing: return "missing";
    case ProblemKind::Extra: return "extra";
  }
  return "";
}

void write(json::Writer& w, const Problem& p) {
  w.begin_object();
  w.key("kind");
  w.string(to_string(p.kind));
  w.key("path");
  w.string(p.path);
  w.end_object();
}

void Problem::serialize(json::Writer& w, std::string_view name, const std::vector<Problem>& problems) {
  w.key(name);
  json::write(w, problems);
}

json::Result<VerifyCache> VerifyCache::deserialize(std::string_view bytes) {
  return json::parse<VerifyCache>(bytes);
}

std::string VerifyCache::serialize() const { return json::to_string(*this); }

VerifyOutcome verify_tree(const std::filesystem::path& root, const IntegrityManifest& manifest,
                          std::string_view manifest_sha256, const std::optional<VerifyCache>& cache,
                          const VerifyProgress& progress) {
  const VerifyCache* use = cache && cache->manifest_sha256 == manifest_sha256 ? &*cache : nullptr;
  VerifyOutcome out;
  out.cache.manifest_sha256 = std::string(manifest_sha256);
  const uint64_t n = manifest.files.size();
  out.files = n;

  for (uint64_t i = 0; i < n; ++i) {
    const FileEntry& f = manifest.files[i];
    if (progress) progress(i, n);
    std::filesystem::path p = join_rel(root, f.path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      out.problems.push_back({ProblemKind::Missing, f.path});
      continue;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
      out.problems.push_back({ProblemKind::Modified, f.path});
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const json::u128 mtime = mtime_ns_of(st);
    std::string digest;
    const CacheEntry* hit = nullptr;
    if (use && mtime != 0 && f.path != manifest.main) {
      auto it = use->entries.find(f.path);
      if (it != use->entries.end() && it->second.size == size && it->second.mtime_ns == mtime)
        hit = &it->second;
    }
    if (hit) {
      digest = hit->sha256;
    } else {
      auto computed = sha256_file(p);
      if (!computed) {
        out.problems.push_back({ProblemKind::Modified, f.path});
        continue;
      }
      digest = std::move(*computed);
      out.hashed += 1;
      out.hashed_bytes += size;
    }
    if (!norva_guard::digests_equal(digest, f.sha256)) {
      out.problems.push_back({ProblemKind::Modified, f.path});
      continue;
    }
    out.cache.entries.insert_or_assign(f.path, CacheEntry{size, mtime, std::move(digest)});
  }
  if (progress) progress(n, n);

  auto items = walk(root);
  if (!items) {
    out.problems.push_back({ProblemKind::Missing, ""});
    return out;
  }
  std::set<std::string_view> listed;
  for (const FileEntry& f : manifest.files) listed.insert(f.path);
  for (const TreeItem& item : *items) {
    if (listed.contains(item.rel) || is_ignored_name(item.rel)) continue;
    if (item.is_symlink || is_executable_like(item.rel, item.meta)) {
      out.problems.push_back({ProblemKind::Extra, item.rel});
    } else {
      out.unlisted.push_back(item.rel);
    }
  }
  return out;
}

}  // namespace integrity
