#include "guard/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "guard/digest.h"
#include "guard/walk.h"
#include "platform/fd/file.h"
#include "platform/tasks/beside.h"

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

// The tree's root, opened once: every listed file is looked up relative to it, so the kernel
// resolves only the names below the root. When the root cannot be opened the full paths are
// used, which then fail the same way.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& root)
      : root_(root), file_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  // lstat of the listed path `rel` (links are not followed); false when it fails.
  bool lstat(const std::string& rel, struct stat& st) const {
    if (file_.is_open()) return ::fstatat(file_.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return ::lstat(join_rel(root_, rel).c_str(), &st) == 0;
  }

  std::expected<Digest, std::error_code> sha256(FileHasher& hasher, const std::string& rel) const {
    if (file_.is_open()) return hasher.sha256_at(file_.fd(), rel.c_str());
    return hasher.sha256_at(AT_FDCWD, join_rel(root_, rel).c_str());
  }

 private:
  const std::filesystem::path& root_;
  fd::File file_;
};

using Entries = std::map<std::string, CacheEntry>;

// What the look at a listed file found. Kept small: a large tree has tens of thousands.
struct Examined {
  enum class State : uint8_t { Missing, Modified, Cached, Hashed, Unreadable };
  State state = State::Missing;
  bool accepted = false;  // its digest matched: it goes into the new cache (its size is the listed one)
  uint64_t mtime_low = 0;  // the modification time (see mtime_ns_of) in two halves
  uint64_t mtime_high = 0;
  Entries::const_iterator cached;  // Cached: the old cache's entry

  json::u128 mtime() const { return (static_cast<json::u128>(mtime_high) << 64) | mtime_low; }
  void set_mtime(json::u128 t) {
    mtime_low = static_cast<uint64_t>(t);
    mtime_high = static_cast<uint64_t>(t >> 64);
  }
};

// Looks at the listed files (lstat, size, the cache, and the digest when it must be read) on a
// few threads at once. Files are handed out one at a time in manifest order; the caller takes
// the results in manifest order with wait() and looks at files itself while it waits, so any
// number of threads, none included, gives every result.
class Examiner {
 public:
  Examiner(const Folder& folder, const IntegrityManifest& manifest, const Entries* cache,
           std::vector<Examined>& seen, unsigned workers)
      : folder_(folder),
        manifest_(manifest),
        cache_(cache),
        seen_(seen),
        done_(std::make_unique<std::atomic<bool>[]>(seen.size())),
        digests_(std::make_unique_for_overwrite<Digest[]>(seen.size())) {
    const size_t threads = std::min<size_t>(workers, seen.size());
    for (size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] {
          FileHasher hasher;
          while (examine_next(hasher)) {
          }
        });
      } catch (const std::system_error&) {
        break;  // the caller looks at what the threads leave
      }
    }
  }
  Examiner(const Examiner&) = delete;
  Examiner& operator=(const Examiner&) = delete;
  ~Examiner() { stopped_.store(true); }  // the threads, declared last, are joined first

  // Whether listed file `i` has been looked at; its record may then be read on any thread.
  bool finished(size_t i) const { return done_[i].load(std::memory_order_acquire); }

  // The digest of a file that was read (Hashed), once it has been looked at.
  const Digest& digest(size_t i) const { return digests_[i]; }

  // Returns once listed file `i` has been looked at.
  void wait(size_t i) {
    while (!done_[i].load(std::memory_order_acquire)) {
      if (examine_next(hasher_)) continue;
      // A thread that finishes the file after this store sees it and wakes the caller under
      // the lock; one that finished before is seen by the load below.
      std::unique_lock lock(mu_);
      waiting_for_.store(i);
      while (!done_[i].load()) done_cv_.wait(lock);
      waiting_for_.store(kNobody);
    }
  }

 private:
  static constexpr size_t kNobody = SIZE_MAX;

  // Looks at the next file nobody has taken; false when there is none.
  bool examine_next(FileHasher& hasher) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= seen_.size()) return false;
    examine(i, hasher);
    return true;
  }

  void examine(size_t i, FileHasher& hasher) {
    Examined& e = seen_[i];
    const FileEntry& f = manifest_.files[i];
    struct stat st;
    if (!folder_.lstat(f.path, st)) {
      e.state = Examined::State::Missing;
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
      e.state = Examined::State::Modified;
    } else {
      const json::u128 mtime = mtime_ns_of(st);
      e.set_mtime(mtime);
      const bool may_use_cache = cache_ && mtime != 0 && f.path != manifest_.main;
      if (may_use_cache) e.cached = cache_->find(f.path);
      if (may_use_cache && e.cached != cache_->end() && e.cached->second.size == f.size &&
          e.cached->second.mtime_ns == mtime) {
        e.state = Examined::State::Cached;
      } else if (auto digest = folder_.sha256(hasher, f.path)) {
        e.state = Examined::State::Hashed;
        digests_[i] = *digest;
      } else {
        e.state = Examined::State::Unreadable;
      }
    }
    done_[i].store(true);
    if (waiting_for_.load() == i) {
      std::lock_guard lock(mu_);
      done_cv_.notify_one();
    }
  }

  const Folder& folder_;
  const IntegrityManifest& manifest_;
  const Entries* cache_;
  std::vector<Examined>& seen_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  // Left uninitialised and written only for files that are read, so a check that reads few
  // files touches almost none of its memory.
  std::unique_ptr<Digest[]> digests_;
  std::atomic<size_t> next_ = 0;
  std::atomic<bool> stopped_ = false;
  std::atomic<size_t> waiting_for_ = kNobody;
  std::mutex mu_;
  std::condition_variable done_cv_;
  FileHasher hasher_;  // the caller's
  std::vector<std::jthread> threads_;
};

// The 64 lower-case hexadecimal digits of a digest, without a string.
std::array<char, 64> hex_digits(const Digest& d) {
  std::array<char, 64> out;
  write_hex(d, out.data());
  return out;
}

// The listed files' indexes in the byte order of their paths, equal paths in listing order.
// Manifests are usually listed in that order already.
std::vector<size_t> path_order(const std::vector<FileEntry>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](size_t a, size_t b) {
    const int c = files[a].path.compare(files[b].path);
    return c < 0 || (c == 0 && a < b);
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  return order;
}

// The listed paths, each found by its first listing's index: an open-addressing table of
// indexes, one small allocation instead of a node per path.
class ListedPaths {
 public:
  static constexpr size_t npos = SIZE_MAX;

  // Manifests hold far fewer than 2^31 files (each takes memory of its own).
  explicit ListedPaths(const std::vector<FileEntry>& files) : files_(files) {
    size_t slots = 16;
    while (slots < files.size() * 2) slots *= 2;
    slots_.assign(slots, 0);
    for (size_t i = 0; i < files.size(); ++i) {
      size_t s = hash(files[i].path);
      for (; slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
        if (files[index(slots_[s])].path == files[i].path) break;
      }
      if (slots_[s] == 0) slots_[s] = static_cast<uint32_t>(i + 1);
      else slots_[s] |= kRepeated;
    }
  }

  // The index of the path's first listing, or npos.
  size_t find(std::string_view path) const { return index(slot(path)); }
  // Whether the path is listed more than once.
  bool repeated(std::string_view path) const { return (slot(path) & kRepeated) != 0; }

 private:
  static constexpr uint32_t kRepeated = uint32_t{1} << 31;

  static size_t index(uint32_t slot) { return slot == 0 ? npos : (slot & ~kRepeated) - 1; }
  size_t hash(std::string_view path) const { return std::hash<std::string_view>{}(path) & (slots_.size() - 1); }
  uint32_t slot(std::string_view path) const {
    for (size_t s = hash(path);; s = (s + 1) & (slots_.size() - 1)) {
      if (slots_[s] == 0 || files_[index(slots_[s])].path == path) return slots_[s];
    }
  }

  const std::vector<FileEntry>& files_;
  std::vector<uint32_t> slots_;  // index + 1 (and kRepeated); 0 for an empty slot
};


// Whether the JSON writer copies `s` as it is: no byte below 0x20, no quote, no backslash.
// Eight bytes at a time: the test finds whether any byte of a word is one of them.
bool needs_no_escape(std::string_view s) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t tops = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t quote = w ^ (ones * '"');
    const uint64_t slash = w ^ (ones * '\\');
    if ((((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & tops) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The cache file's bytes, handed to `put` an entry at a time until it returns false: what the
// program's JSON writer gives for the cache, written here directly because the file is large
// and its shape fixed. Strings that need no escape are copied as they are; others go through
// the writer.
template <typename Put>
bool write_cache(const VerifyCache& cache, Put put) {
  std::string piece;
  auto string = [&](std::string_view s) {
    if (needs_no_escape(s)) {
      piece += '"';
      piece += s;
      piece += '"';
      return;
    }
    json::Writer w;
    w.string(s);
    piece += w.str();
  };
  auto number = [&](json::u128 n) {
    if (n > UINT64_MAX) {
      piece += json::format_u128(n);
      return;
    }
    char buf[24];
    piece.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(n)).ptr);
  };
  piece += "{\"manifest_sha256\":";
  string(cache.manifest_sha256);
  piece += ",\"entries\":{";
  bool first = true;
  for (const auto& [path, e] : cache.entries) {
    if (!first) piece += ',';
    first = false;
    string(path);
    piece += ":{\"size\":";
    number(e.size);
    piece += ",\"mtime_ns\":";
    number(e.mtime_ns);
    piece += ",\"sha256\":";
    string(e.sha256);
    piece += '}';
    if (!put(std::string_view(piece))) return false;
    piece.clear();
  }
  piece += "}}";
  return put(std::string_view(piece));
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

std::string VerifyCache::serialize() const {
  // Each entry: its path, the digest and about 70 bytes of keys and numbers.
  size_t bytes = 64 + manifest_sha256.size();
  for (const auto& [path, e] : entries) bytes += path.size() + e.sha256.size() + 80;
  std::string out;
  out.reserve(bytes);
  write_cache(*this, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool VerifyCache::serializes_to(std::string_view bytes) const {
  size_t at = 0;
  const bool same = write_cache(*this, [&](std::string_view piece) {
    if (bytes.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  });
  return same && at == bytes.size();
}

VerifyOutcome verify_tree(const std::filesystem::path& root, const IntegrityManifest& manifest,
                          std::string_view manifest_sha256, std::optional<VerifyCache> cache,
                          const VerifyProgress& progress) {
  return verify_tree_on(root, manifest, manifest_sha256, std::move(cache), progress, default_hash_workers());
}

unsigned default_hash_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxHashWorkers);
}

VerifyOutcome verify_tree_on(const std::filesystem::path& root, const IntegrityManifest& manifest,
                             std::string_view manifest_sha256, std::optional<VerifyCache> cache,
                             const VerifyProgress& progress, unsigned workers) {
  if (cache && cache->manifest_sha256 != manifest_sha256) cache.reset();
  VerifyOutcome out;
  out.cache.manifest_sha256 = std::string(manifest_sha256);
  const std::vector<FileEntry>& files = manifest.files;
  const uint64_t n = files.size();
  out.files = n;
  std::vector<Examined> seen(n);

  // Listed files are looked at on a few threads, and their results taken here in manifest
  // order, so problems, progress calls and the cache come out as if each file had been looked
  // at in turn.
  const Folder folder(root);
  Examiner examiner(folder, manifest, cache ? &cache->entries : nullptr, seen, workers);

  // The search for unlisted entries. Listed entries are set aside as the walk meets them; only
  // what is left needs sorting. A path listed once is passed over without an lstat: the look at
  // the listed files lstat's it, and it is looked at again below only when that lstat failed.
  // With threads to spare the search runs beside the look at the listed files: on an unchanging
  // tree it finds the same.
  struct Unlisted {
    std::string rel;
    bool extra;
  };
  std::vector<Unlisted> left;
  std::vector<uint8_t> passed_over;  // by listed file
  bool walked = false;
  auto search = [&]() noexcept {
    const ListedPaths listed(files);
    passed_over.assign(n, 0);
    auto pass_over = [&](std::string_view rel) {
      const size_t i = listed.find(rel);
      if (i == ListedPaths::npos || listed.repeated(rel)) return false;
      passed_over[i] = 1;
      return true;
    };
    walked = walk_unsorted(root, [&](std::string_view rel, const std::filesystem::path&, std::string_view,
                                     const struct stat& meta) {
      if (listed.find(rel) != ListedPaths::npos || is_ignored_name(rel)) return;
      left.push_back({std::string(rel), S_ISLNK(meta.st_mode) || is_executable_like(rel, meta)});
    }, pass_over).has_value();
  };
  tasks::Beside searcher(search, workers > 0);

  // Meanwhile: the listing in path order, in which the new cache is built.
  const std::vector<size_t> order = path_order(files);

  for (uint64_t i = 0; i < n; ++i) {
    if (progress) progress(i, n);
    examiner.wait(i);
    Examined& e = seen[i];
    const FileEntry& f = files[i];
    switch (e.state) {
      case Examined::State::Missing: out.problems.push_back({ProblemKind::Missing, f.path}); continue;
      case Examined::State::Modified:
      case Examined::State::Unreadable: out.problems.push_back({ProblemKind::Modified, f.path}); continue;
      case Examined::State::Cached: e.accepted = digests_equal(e.cached->second.sha256, f.sha256); break;
      case Examined::State::Hashed: {
        out.hashed += 1;
        out.hashed_bytes += f.size;
        const std::array<char, 64> digits = hex_digits(examiner.digest(i));
        e.accepted = digests_equal(std::string_view(digits.data(), digits.size()), f.sha256);
        break;
      }
    }
    if (!e.accepted) out.problems.push_back({ProblemKind::Modified, f.path});
  }
  if (progress) progress(n, n);

  // The new cache, built in path order so that every entry goes in at the end. An entry taken
  // from the old cache unchanged moves over as it is; of a path listed twice the later listing
  // wins.
  Entries& fresh = out.cache.entries;
  for (size_t k = 0; k < n; ++k) {
    Examined& e = seen[order[k]];
    if (!e.accepted) continue;
    const std::string& path = files[order[k]].path;
    const bool once = (k == 0 || files[order[k - 1]].path != path) && (k + 1 == n || files[order[k + 1]].path != path);
    if (e.state == Examined::State::Cached && once) {
      fresh.insert(fresh.end(), cache->entries.extract(e.cached));
      continue;
    }
    std::string digest;
    if (e.state == Examined::State::Cached) {
      digest = e.cached->second.sha256;
    } else {
      digest = hex(examiner.digest(order[k]));
    }
    fresh.insert_or_assign(fresh.end(), path, CacheEntry{files[order[k]].size, e.mtime(), std::move(digest)});
  }

  searcher.join();
  // The walk fails when an entry it lists cannot be lstat'ed: one it passed over whose lstat
  // failed in the look at the listed files is looked at now.
  for (uint64_t i = 0; walked && i < n; ++i) {
    struct stat st;
    if (passed_over[i] && seen[i].state == Examined::State::Missing && !folder.lstat(files[i].path, st)) walked = false;
  }
  if (!walked) {
    out.problems.push_back({ProblemKind::Missing, ""});
    return out;
  }
  // In the walk's order: by the path's bytes, entries with equal paths as they were found.
  std::stable_sort(left.begin(), left.end(), [](const Unlisted& a, const Unlisted& b) { return a.rel < b.rel; });
  for (Unlisted& u : left) {
    if (u.extra) {
      out.problems.push_back({ProblemKind::Extra, std::move(u.rel)});
    } else {
      out.unlisted.push_back(std::move(u.rel));
    }
  }
  return out;
}

}  // namespace integrity
