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
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "guard/digest.h"
#include "guard/walk.h"
#include "platform/fd/file.h"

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

  std::optional<std::string> sha256(const std::string& rel) const {
    auto digest = file_.is_open() ? sha256_file_at(file_.fd(), rel.c_str()) : sha256_file(join_rel(root_, rel));
    if (!digest) return std::nullopt;
    return std::move(*digest);
  }

 private:
  const std::filesystem::path& root_;
  fd::File file_;
};

// Hashes listed files on a few threads. Jobs are started in the order they were added; a
// thread is started when a job arrives and every thread is busy, up to the limit. The caller
// collects the results in any order with wait(); a job nobody has started yet is run by the
// waiting caller itself, so no limit (not even 0) can keep a result from coming.
//
// Only the caller's thread adds jobs and asks for them, so it indexes the jobs without the lock;
// a thread takes the few oldest jobs under the lock, keeps their addresses (a deque keeps its
// elements in place as it grows) and publishes each digest through the job's done flag.
class HashPool {
 public:
  HashPool(const Folder& folder, const IntegrityManifest& manifest, unsigned workers)
      : folder_(folder), manifest_(manifest), workers_(workers) {}
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool() { close(); }  // the threads, declared last, are joined first

  // Queues listed file `file` and returns the job's number.
  size_t add(uint64_t file) {
    std::lock_guard lock(mu_);
    jobs_.emplace_back(file);
    if (idle_ == 0 && threads_.size() < workers_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        workers_ = static_cast<unsigned>(threads_.size());  // the caller hashes instead
      }
    }
    // A sleeping thread is woken only once a few jobs wait: a wake-up per job costs more than
    // hashing a small file. Jobs left waiting are taken by close() or by the waiting caller.
    if (jobs_.size() - next_ >= kWakeBatch) work_.notify_one();
    return jobs_.size() - 1;
  }

  bool ready(size_t job) const { return jobs_[job].done.load(std::memory_order_acquire); }

  // The digest of the job's file, or nothing when it could not be read.
  const std::optional<std::string>& wait(size_t job) {
    Job& j = jobs_[job];
    if (j.done.load(std::memory_order_acquire)) return j.digest;
    std::unique_lock lock(mu_);
    for (;;) {
      if (next_ <= job) {
        Job& oldest = jobs_[next_++];
        lock.unlock();
        hash(oldest);
        lock.lock();
        continue;
      }
      // A thread that finishes the job after this store sees it and wakes the caller under the
      // lock; one that finished before is seen by the load below.
      waiting_for_.store(&j);
      if (j.done.load()) break;
      done_.wait(lock);
      waiting_for_.store(nullptr);
      if (j.done.load(std::memory_order_acquire)) break;
    }
    waiting_for_.store(nullptr);
    return j.digest;
  }

  // No more jobs will come: idle threads end.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
  }

 private:
  struct Job {
    explicit Job(uint64_t f) : file(f) {}
    uint64_t file;
    std::optional<std::string> digest;
    std::atomic<bool> done = false;  // set once the digest is in place
  };
  static constexpr size_t kWakeBatch = 4;
  static constexpr size_t kClaimBatch = 4;

  void run() {
    std::array<Job*, kClaimBatch> batch{};
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return next_ < jobs_.size() || closed_; });
      --idle_;
      if (next_ == jobs_.size()) return;
      // A few jobs at a time, so the threads meet less often at the lock and a thread woken for
      // a batch of waiting jobs takes the batch.
      const size_t count = std::min(jobs_.size() - next_, kClaimBatch);
      for (size_t k = 0; k < count; ++k) batch[k] = &jobs_[next_++];
      lock.unlock();
      for (size_t k = 0; k < count; ++k) hash(*batch[k]);
      lock.lock();
    }
  }

  // Reads the job's file, called without the lock; wakes the caller when it waits for this job.
  void hash(Job& job) {
    job.digest = folder_.sha256(manifest_.files[job.file].path);
    job.done.store(true);
    if (waiting_for_.load() == &job) {
      std::lock_guard lock(mu_);
      done_.notify_one();
    }
  }

  const Folder& folder_;
  const IntegrityManifest& manifest_;
  unsigned workers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  size_t next_ = 0;
  size_t idle_ = 0;
  std::atomic<const Job*> waiting_for_ = nullptr;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

// What the first look at a listed file found.
struct Examined {
  enum class State : uint8_t { Missing, Modified, Cached, Hash };
  State state = State::Missing;
  uint64_t size = 0;
  json::u128 mtime = 0;
  const CacheEntry* hit = nullptr;  // Cached
  size_t job = 0;                   // Hash
};

// A digest obtained for a listed file of the right size: a match enters the new cache, anything
// else makes the file modified.
void accept(VerifyOutcome& out, const FileEntry& f, uint64_t size, json::u128 mtime, std::string digest) {
  if (!digests_equal(digest, f.sha256)) {
    out.problems.push_back({ProblemKind::Modified, f.path});
    return;
  }
  // Manifests usually list their files in path order: the end is then the right place at once.
  out.cache.entries.insert_or_assign(out.cache.entries.end(), f.path, CacheEntry{size, mtime, std::move(digest)});
}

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
                          std::string_view manifest_sha256, const std::optional<VerifyCache>& cache,
                          const VerifyProgress& progress) {
  return verify_tree_on(root, manifest, manifest_sha256, cache, progress, default_hash_workers());
}

unsigned default_hash_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxHashWorkers);
}

VerifyOutcome verify_tree_on(const std::filesystem::path& root, const IntegrityManifest& manifest,
                             std::string_view manifest_sha256, const std::optional<VerifyCache>& cache,
                             const VerifyProgress& progress, unsigned workers) {
  const VerifyCache* use = cache && cache->manifest_sha256 == manifest_sha256 ? &*cache : nullptr;
  VerifyOutcome out;
  out.cache.manifest_sha256 = std::string(manifest_sha256);
  const uint64_t n = manifest.files.size();
  out.files = n;

  // Every listed file is looked at here, in manifest order; the files that must be read go to
  // the hashing pool, and their results are taken back in manifest order below, so problems,
  // progress calls and the cache come out as if each file had been hashed in turn.
  const Folder folder(root);
  HashPool pool(folder, manifest, workers);
  std::vector<Examined> seen(n);
  uint64_t taken = 0;
  auto take = [&](uint64_t i) {
    if (progress) progress(i, n);
    Examined& e = seen[i];
    const FileEntry& f = manifest.files[i];
    if (e.state == Examined::State::Hash) {
      const std::optional<std::string>& digest = pool.wait(e.job);
      if (!digest) {
        out.problems.push_back({ProblemKind::Modified, f.path});
        return;
      }
      out.hashed += 1;
      out.hashed_bytes += e.size;
      accept(out, f, e.size, e.mtime, *digest);
      return;
    }
    switch (e.state) {
      case Examined::State::Missing: out.problems.push_back({ProblemKind::Missing, f.path}); return;
      case Examined::State::Modified: out.problems.push_back({ProblemKind::Modified, f.path}); return;
      default: accept(out, f, e.size, e.mtime, std::string(e.hit->sha256)); return;
    }
  };

  std::map<std::string, CacheEntry>::const_iterator after_last;
  if (use) after_last = use->entries.begin();
  for (uint64_t i = 0; i < n; ++i) {
    const FileEntry& f = manifest.files[i];
    Examined& e = seen[i];
    struct stat st;
    if (!folder.lstat(f.path, st)) {
      e.state = Examined::State::Missing;
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
      e.state = Examined::State::Modified;
    } else {
      e.size = static_cast<uint64_t>(st.st_size);
      e.mtime = mtime_ns_of(st);
      if (use && e.mtime != 0 && f.path != manifest.main) {
        // Manifests usually list their files in path order, as the cache holds them: the entry
        // after the last one found is then the one, with no search.
        auto it = after_last != use->entries.end() && after_last->first == f.path ? after_last
                                                                                  : use->entries.find(f.path);
        if (it != use->entries.end()) after_last = std::next(it);
        if (it != use->entries.end() && it->second.size == e.size && it->second.mtime_ns == e.mtime)
          e.hit = &it->second;
      }
      if (e.hit) {
        e.state = Examined::State::Cached;
      } else {
        e.state = Examined::State::Hash;
        e.job = pool.add(i);
      }
    }
    // Hand over whatever is finished, so that progress moves while later files are examined.
    while (taken <= i && (seen[taken].state != Examined::State::Hash || pool.ready(seen[taken].job)))
      take(taken++);
  }
  pool.close();
  while (taken < n) take(taken++);
  if (progress) progress(n, n);

  // The listed paths are set aside as the walk meets them; only what is left needs sorting. A
  // listed path whose lstat above succeeded is known to be reachable, so the walk need not look
  // at it again.
  std::unordered_map<std::string_view, bool> listed;
  listed.reserve(manifest.files.size());
  for (uint64_t i = 0; i < n; ++i) {
    auto [it, fresh] = listed.try_emplace(manifest.files[i].path, seen[i].state != Examined::State::Missing);
    if (!fresh) it->second = it->second && seen[i].state != Examined::State::Missing;
  }
  auto seen_before = [&](std::string_view rel) {
    auto it = listed.find(rel);
    return it != listed.end() && it->second;
  };
  struct Unlisted {
    std::string rel;
    bool extra;
  };
  std::vector<Unlisted> left;
  auto walked = walk_unsorted(root, [&](std::string_view rel, const std::filesystem::path&, std::string_view,
                                        const struct stat& meta) {
    if (listed.contains(rel) || is_ignored_name(rel)) return;
    left.push_back({std::string(rel), S_ISLNK(meta.st_mode) || is_executable_like(rel, meta)});
  }, seen_before);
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
