#include "launcher/store/game_store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/server/download.h"
#include "launcher/shell/write_atomic.h"
#include "launcher/store/game_folder.h"
#include "platform/fd/disk.h"
#include "platform/fd/file.h"
#include "platform/fd/folder.h"
#include "platform/fd/regular.h"
#include "platform/tasks/beside.h"
#include "platform/text/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr size_t kShown = 6;

// The names in the open folder `fd`; none when it cannot be listed.
std::vector<std::string> names_in(int fd) { return fd::names_in(fd).value_or(std::vector<std::string>{}); }

// Copies the open regular file `source` (from its start) to `name` in the open folder `dir`,
// replacing what stands there without following it: written under a temporary name, flushed, then
// renamed.
std::error_code copy_into(fd::Disk& disk, int source, int dir, const std::string& name) {
  const std::string temp = "." + name + ".tmp";
  (void)disk.remove_at(dir, temp);
  auto target = disk.open_regular_at(dir, temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!target) return target.error();
  auto fail = [&](int err) {
    (void)disk.unlink_at(dir, temp);
    return std::error_code(err, std::system_category());
  };
  std::vector<char> buffer(size_t{1} << 20);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(source, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (int err = fd::write_all(target->fd(), std::string_view(buffer.data(), static_cast<size_t>(n)))) return fail(err);
    at += n;
  }
  if (int err = disk.sync(target->fd())) return fail(err);
  if (int err = disk.rename_at(dir, temp, dir, name)) return fail(err);
  return {};
}

// Whether the entry `name` of `dir` is the open file `file` itself.
bool is_same_file(int dir, const std::string& name, const fd::File& file) {
  auto named = fd::status_at(dir, name);
  struct stat held {};
  return named && ::fstat(file.fd(), &held) == 0 && named->st_dev == held.st_dev && named->st_ino == held.st_ino;
}

LError integrity_error(const integrity::IntegrityError& e) {
  return LError::make("err.integrity_manifest", e.text());
}

}  // namespace

Result<Package> Package::open(const fs::path& path) {
  const fs::path folder = path.parent_path();
  fd::File holder;
  if (folder.has_filename()) {
    auto above = fd::open_folder(folder.parent_path());
    if (!above) return std::unexpected(LError::io("err.disk", above.error()));
    auto own = fd::open_folder_at(above->fd(), folder.filename().string());
    if (!own) return std::unexpected(LError::io("err.disk", own.error()));
    holder = std::move(*own);
  } else {
    // The root folder, or the working folder for a bare name.
    auto own = fd::open_folder(folder);
    if (!own) return std::unexpected(LError::io("err.disk", own.error()));
    holder = std::move(*own);
  }
  auto file = fd::open_regular_at(holder.fd(), path.filename().c_str());
  if (!file) return std::unexpected(LError::io("err.disk", file.error()));
  return Package{path, std::make_shared<const fd::File>(std::move(*file)),
                 std::make_shared<const fd::File>(std::move(holder))};
}

namespace game_store {

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  return fd::read_file(path, kMaxReadBytes);
}

std::expected<std::string, std::error_code> read_file_at(fd::Disk& disk, int folder, const std::string& name) {
  auto file = disk.open_regular_at(folder, name);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  if (std::error_code failed =
          fd::read_open_file(file->fd(), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, kMaxReadBytes, out))
    return std::unexpected(failed);
  return out;
}

fs::path default_root() {
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "Library" / "Application Support" / "NORVA 7316";
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "NORVA 7316";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "NORVA 7316";
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return files::write_atomic(path, bytes);  // its failures are "err.disk" / "err.permission"
}

std::string describe(const std::vector<integrity::Problem>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size() && i < kShown; ++i) {
    if (i) out += "; ";
    out += std::string(integrity::to_string(problems[i].kind)) + ": " + problems[i].path;
  }
  if (problems.size() > kShown) out += "; \xe2\x80\xa6 (+" + std::to_string(problems.size() - kShown) + ")";
  return out;
}

void clear_quarantine(const fs::path& folder) {
  std::string dir = folder.string();
  char arg0[] = "xattr";
  char arg1[] = "-dr";
  char arg2[] = "com.apple.quarantine";
  char* argv[] = {arg0, arg1, arg2, dir.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "xattr", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace game_store

Result<std::optional<LocalManifest>> GameStore::manifest() const {
  auto bytes = game_store::read_file(root_ / "integrity.json");
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<LocalManifest>{};
    return std::unexpected(LError::io("err.disk", bytes.error()));
  }
  // The digest first: the bytes' memory then holds the signed text.
  std::string digest = integrity::sha256_hex(*bytes);
  auto m = integrity::IntegrityManifest::parse_verified_reusing(*bytes, verifying_key_);
  if (!m) return std::unexpected(integrity_error(m.error()));
  return std::optional<LocalManifest>(LocalManifest{std::move(*m), std::move(digest)});
}

std::optional<Installed> GameStore::installed() const {
  auto m = manifest();
  if (!m || !*m) return std::nullopt;
  return installed(**m);
}

std::optional<Installed> GameStore::installed(const LocalManifest& local) const {
  fs::path exe = integrity::join_rel(game_dir(), local.manifest.main);
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Installed{local.manifest.version, game_store::path_text(exe)};
}

bool GameStore::damaged() const {
  auto m = manifest();
  if (!m) return true;
  // Its metadata as the file's reader sees it: a link that leads nowhere is no manifest.
  struct stat st;
  if (::stat((root_ / "integrity.json").c_str(), &st) != 0) return false;
  return !installed().has_value();
}

Result<bool> GameStore::refresh_manifest(std::string_view bytes) const {
  auto fresh = integrity::IntegrityManifest::parse_verified(bytes, verifying_key_);
  if (!fresh) return std::unexpected(integrity_error(fresh.error()));
  auto local = manifest();
  if (local && *local && (*local)->manifest.version == fresh->version &&
      (*local)->manifest.platform == fresh->platform && (*local)->digest == integrity::sha256_hex(bytes))
    return false;
  auto written = game_store::write_file_atomic(root_ / "integrity.json", bytes);
  if (!written) return std::unexpected(written.error());
  return true;
}

Result<VerifyResult> GameStore::verify(const integrity::VerifyProgress& progress) const {
  // The hash cache is read and parsed beside the manifest's read and signature check; which
  // comes first changes nothing (the cache is only used once the manifest was accepted).
  std::optional<integrity::VerifyCache> cache;
  std::string cache_buffer;
  bool cache_read = false;
  auto read_cache = [&]() noexcept {
    cache_read = !fd::read_file_into(root_ / "verify-cache.json", game_store::kMaxReadBytes, cache_buffer);
    if (cache_read) {
      if (auto parsed = integrity::VerifyCache::deserialize(cache_buffer)) cache = std::move(*parsed);
    }
  };
  tasks::Beside reader(read_cache);
  auto m = manifest();
  reader.join();
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(LError::make("err.not_installed", "no integrity manifest"));
  LocalManifest local = std::move(**m);
  const std::string* cache_bytes = cache_read ? &cache_buffer : nullptr;
  integrity::VerifyOutcome out = integrity::verify_tree(game_dir(), local.manifest, local.digest, std::move(cache), progress);
  if (out.problems.empty()) {
    // A file that already holds exactly these bytes is left alone.
    if (!cache_bytes || !out.cache.serializes_to(*cache_bytes)) store_cache(out.cache.serialize());
  }
  VerifyReport report{std::move(out.problems), local.manifest.version, out.files, out.hashed, false};
  report.ok = report.problems.empty();
  return VerifyResult{std::move(report), std::move(local.manifest), std::move(local.digest)};
}

std::optional<integrity::VerifyCache> GameStore::read_verify_cache() const {
  auto bytes = game_store::read_file(root_ / "verify-cache.json");
  if (!bytes) return std::nullopt;
  auto parsed = integrity::VerifyCache::deserialize(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void GameStore::write_verify_cache(const integrity::VerifyCache& cache) const { store_cache(cache.serialize()); }

void GameStore::store_cache(std::string_view bytes) const {
  auto root = fd::open_folder(root_);
  if (!root) return;
  (void)files::write_atomic_at(root->fd(), std::string(game_folder::kCache), bytes, *disk_);
}

Result<void> GameStore::check_archive(const integrity::IntegrityManifest& manifest, const fs::path& package,
                                      const std::optional<std::string>& known_sha256) {
  auto opened = Package::open(package);
  if (!opened) return std::unexpected(opened.error());
  return check_archive(manifest, *opened, known_sha256);
}

Result<void> GameStore::check_archive(const integrity::IntegrityManifest& manifest, const Package& package,
                                      const std::optional<std::string>& known_sha256) {
  struct stat st;
  if (::fstat(package.file->fd(), &st) != 0)
    return std::unexpected(LError::io("err.disk", std::error_code(errno, std::system_category())));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size != manifest.archive.size)
    return std::unexpected(LError::make("err.size_mismatch", "archive " + std::to_string(size) + " bytes, manifest " +
                                                                 std::to_string(manifest.archive.size)));
  if (known_sha256 && integrity::digests_equal(*known_sha256, manifest.archive.sha256)) return {};
  return download::verify_sha256_of(package.file->fd(), manifest.archive.sha256);
}

std::optional<Package> GameStore::cached_package(const integrity::IntegrityManifest& manifest) const {
  // Only the game folder's own "packages" folder, never one reached through a link, and only the
  // regular files in it, each opened once and checked on that open file.
  auto root = fd::open_folder(root_);
  if (!root) return std::nullopt;
  auto opened_folder = disk_->open_folder_at(root->fd(), std::string(game_folder::kPackages));
  if (!opened_folder) return std::nullopt;
  auto folder = std::make_shared<const fd::File>(std::move(*opened_folder));
  for (const std::string& name : names_in(folder->fd())) {
    auto opened = disk_->open_regular_at(folder->fd(), name);
    if (!opened) continue;
    Package package{root_ / game_folder::kPackages / name, std::make_shared<const fd::File>(std::move(*opened)),
                    folder};
    if (check_archive(manifest, package)) return package;
  }
  return std::nullopt;
}

void GameStore::keep_package(const Package& package) const {
  if (!package.path.has_filename()) return;
  auto root = fd::open_folder(root_);
  if (!root) return;
  // The folder is the game folder's own: a link in its place is neither followed nor replaced,
  // and then nothing is kept (a later repair downloads the package again).
  auto folder = disk_->make_folder_at(root->fd(), std::string(game_folder::kPackages));
  if (!folder) {
    note("package not kept: \"packages\": " + folder.error().message());
    return;
  }
  const int dir = folder->fd();
  const std::string name = package.path.filename().string();
  if (!is_same_file(dir, name, *package.file)) {
    // Moved out of the folder it was found in, and only while its name there is the file that was
    // checked. Another file can take that name between the look and the move: what arrived is
    // looked at again, and a file that is not the checked one goes back where it stood (unless
    // something stands there by now: then it stays here, and nothing is kept).
    const int from = package.folder ? package.folder->fd() : -1;
    bool moved = false;
    if (from >= 0 && is_same_file(from, name, *package.file) && disk_->rename_at(from, name, dir, name) == 0) {
      moved = is_same_file(dir, name, *package.file);
      if (!moved && (fd::status_at(from, name) || disk_->rename_at(dir, name, from, name) != 0)) {
        note("package not kept: another file took the name " + name + " and stays in \"packages\"");
        return;
      }
    }
    // Another volume, or another file at the package's name: a copy of the file that was checked,
    // and the file at that name stays where it is.
    if (!moved) {
      if (std::error_code ec = copy_into(*disk_, package.file->fd(), dir, name)) {
        note("package not kept: " + ec.message());
        return;
      }
    }
  }
  // The kept package is on disk before the older ones go.
  std::string unflushed;
  auto kept = disk_->open_regular_at(dir, name);
  if (!kept) {
    unflushed = kept.error().message();
  } else if (int err = disk_->sync(kept->fd()); err != 0) {
    unflushed = std::error_code(err, std::system_category()).message();
  } else if (int err = disk_->sync(dir); err != 0) {
    unflushed = std::error_code(err, std::system_category()).message();
  }
  if (!unflushed.empty()) {
    std::vector<std::string> older = names_in(dir);
    std::erase(older, name);
    std::sort(older.begin(), older.end());
    note(fmt::format("package {} kept but not flushed ({}): older packages stay{}{}", name, unflushed,
                     older.empty() ? "" : ": ", fmt::join(older, ", ")));
    return;
  }
  for (const std::string& other : names_in(dir)) {
    // Removed as a file: a sub-folder resists and stays.
    if (other != name) (void)disk_->unlink_at(dir, other);
  }
}

void GameStore::note(std::string_view line) const {
  if (log_) log_(line);
}

integrity::VerifyProgress GameStore::integrity_progress(const StoreProgress& progress) {
  return [progress](uint64_t done, uint64_t total) {
    if (progress) progress("integrity", done, total);
  };
}
