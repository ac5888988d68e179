#include "launcher/store/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "guard/manifest.h"
#include "platform/archive/gzip.h"
#include "platform/archive/read_ahead.h"
#include "platform/archive/tar.h"
#include "platform/archive/zip.h"
#include "platform/fd/disk.h"
#include "platform/fd/file.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace archive {

namespace fs = std::filesystem;
using archive_io::ByteSource;
using fd::File;

namespace {

// Entry data goes from the decoder into this buffer and from it into the file in one write.
constexpr size_t kCopyBuffer = size_t{1} << 20;
// The package is read and inflated in slices of this size (fewer calls than the readers' default).
constexpr size_t kPackageBuffer = size_t{128} << 10;
// Whole blocks of zeros of this size are skipped (left as a hole) instead of written.
constexpr size_t kHoleBlock = size_t{64} << 10;

LError archive_error(std::string detail) { return LError::with_message("err.archive", std::move(detail)); }

bool all_zero(const char* p, size_t n) { return p[0] == '\0' && std::memcmp(p, p + 1, n - 1) == 0; }

// The bytes [from, to) of `p`, written whole: 0, or the errno of the failure.
int write_range(int fd, const char* p, size_t from, size_t to) {
  return fd::write_all(fd, std::string_view(p + from, to - from));
}

std::vector<std::string_view> split_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The extraction's view of the destination: an open descriptor of the root and of the folders
// of the last name reached, so that consecutive entries of one folder cost no lookups. Each
// folder is opened with O_DIRECTORY | O_NOFOLLOW relative to its already-open parent; a folder
// stays what it was while the extraction runs (no entry ever replaces a folder), so the open
// chain can be reused.
class Destination {
 public:
  static Result<Destination> open(const fs::path& root, Flush flush = Flush::none) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(LError::io("err.disk", errno));
    return Destination(root, File(fd), flush, fd::real_disk());
  }

  // The open folder `dest` (a duplicate of its descriptor: the caller's stays its own), named
  // `shown` in error texts, its flushes, renames and removals taken through `disk`.
  static Result<Destination> at(int dest, const fs::path& shown, Flush flush, fd::Disk& disk) {
    int fd = ::fcntl(dest, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(LError::io("err.disk", errno));
    return Destination(shown, File(fd), flush, disk);
  }

  // Makes every folder of `name` but its last part exist as a real folder; gives the descriptor
  // of the last folder (valid until the next call) and the last part.
  Result<std::pair<int, std::string_view>> parent_of(std::string_view name) {
    const std::vector<std::string_view> parts = split_parts(name);
    for (std::string_view part : parts) {
      // The callers pass normalised names; this keeps the descriptor walk inside the root
      // even if one did not.
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
        return std::unexpected(archive_error(fmt::format("unsafe entry name {}", text::quoted(name))));
    }
    const size_t folders = parts.size() - 1;
    size_t keep = 0;
    while (keep < chain_.size() && keep < folders && chain_[keep].name == parts[keep]) ++keep;
    chain_.resize(keep);
    for (size_t i = keep; i < folders; ++i) {
      const int parent = i == 0 ? root_fd_.fd() : chain_[i - 1].fd.fd();
      const std::string part(parts[i]);
      int fd = open_folder(parent, part);
      if (fd < 0) {
        const int open_errno = errno;
        struct stat st;
        if (::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (::mkdirat(parent, part.c_str(), 0777) != 0) return std::unexpected(LError::io("err.disk", errno));
          fd = open_folder(parent, part);
          if (fd < 0) return std::unexpected(LError::io("err.disk", errno));
        } else if (!S_ISDIR(st.st_mode)) {
          std::string shown = (root_ / std::string(name.substr(0, parts[i].data() + parts[i].size() - name.data()))).string();
          return std::unexpected(archive_error(fmt::format("{} is not a real folder", text::from_utf8_lossy(shown))));
        } else {
          return std::unexpected(LError::io("err.disk", open_errno));
        }
      }
      chain_.push_back(Open{part, File(fd)});
    }
    return std::make_pair(folders == 0 ? root_fd_.fd() : chain_.back().fd.fd(), parts.back());
  }

  Result<void> make_dir_entry(std::string_view name) {
    auto parent = parent_of(std::string(name) + "/x");
    if (!parent) return std::unexpected(std::move(parent.error()));
    return {};
  }

  Result<void> write_entry(std::string_view name, ByteSource& data, bool execute, ExtractTotals& totals) {
    auto parent = parent_of(name);
    if (!parent) return std::unexpected(std::move(parent.error()));
    const int dir = parent->first;
    const std::string leaf(parent->second);
    const std::string temp = "." + leaf + ".norva-tmp";

    auto created = create_temp(dir, temp);
    if (!created) return std::unexpected(std::move(created.error()));
    File file = std::move(*created);
    auto drop_temp = [&] {
      file = File();
      (void)disk_->unlink_at(dir, temp);
    };

    const uint64_t allowance = EXTRACT_MAX_BYTES - std::min(totals.bytes_written, EXTRACT_MAX_BYTES);
    auto copied = copy(data, file.fd(), allowance + 1);
    if (!copied) {
      drop_temp();
      return std::unexpected(archive_error(fmt::format("{}: {}", name, copied.error())));
    }
    totals.bytes_written += *copied;
    if (totals.bytes_written > EXTRACT_MAX_BYTES) {
      drop_temp();
      return std::unexpected(archive_error("archive too large once extracted"));
    }
    if (::fchmod(file.fd(), execute ? 0755 : 0644) != 0) {
      const int error = errno;
      drop_temp();
      return std::unexpected(LError::io("err.disk", error));
    }
    if (flush_ == Flush::start) {
      // Only starts the writeback; a failure here is found by the caller's flush.
      (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (flush_ == Flush::each_file) {
      if (const int error = disk_->sync_data(file.fd()); error != 0) {
        drop_temp();
        return std::unexpected(LError::io("err.disk", error));
      }
    }
    file = File();

    // The rename replaces a file, a link (never followed) or a special file in one step: when it
    // fails, what stood there is still there. Only a folder cannot be replaced so; it is refused
    // (a repair removes one that stands where it restores a file before it extracts).
    struct stat st;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      (void)disk_->unlink_at(dir, temp);
      return std::unexpected(archive_error(fmt::format("{}: a folder is in the way", name)));
    }
    if (const int error = disk_->rename_at(dir, temp, dir, leaf); error != 0) {
      (void)disk_->unlink_at(dir, temp);
      return std::unexpected(LError::io("err.disk", error));
    }
    return {};
  }

 private:
  struct Open {
    std::string name;
    File fd;
  };

  Destination(fs::path root, File fd, Flush flush, fd::Disk& disk)
      : root_(std::move(root)), root_fd_(std::move(fd)), flush_(flush), disk_(&disk) {}

  static int open_folder(int parent, const std::string& name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // A fresh file: whatever already bears the temporary name (a stale file, a link planted there,
  // a hard link to a file elsewhere) is removed first rather than opened.
  Result<File> create_temp(int dir, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
      int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return File(fd);
      if (errno != EEXIST || attempt > 0) return std::unexpected(LError::io("err.disk", errno));
      if (const int error = disk_->unlink_at(dir, name); error != 0) return std::unexpected(LError::io("err.disk", error));
    }
  }

  // Copies at most `limit` bytes of `data` into `fd`; gives the count or the error text.
  std::expected<uint64_t, std::string> copy(ByteSource& data, int fd, uint64_t limit) {
    if (buffer_.empty()) buffer_.resize(kCopyBuffer);
    uint64_t copied = 0;
    bool ends_in_hole = false;
    while (copied < limit) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), limit - copied));
      auto n = data.read(std::span<char>(buffer_.data(), want));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      // Write the bytes in one call, except whole zero blocks, which are skipped over.
      const char* p = buffer_.data();
      size_t run = 0, at = 0;
      for (; at + kHoleBlock <= *n; at += kHoleBlock) {
        if (!all_zero(p + at, kHoleBlock)) continue;
        if (int e = at > run ? write_range(fd, p, run, at) : 0) return std::unexpected(archive_io::os_error_text(e));
        if (::lseek(fd, static_cast<off_t>(kHoleBlock), SEEK_CUR) < 0)
          return std::unexpected(archive_io::os_error_text(errno));
        run = at + kHoleBlock;
      }
      if (int e = *n > run ? write_range(fd, p, run, *n) : 0) return std::unexpected(archive_io::os_error_text(e));
      ends_in_hole = run == *n;
      copied += *n;
    }
    if (ends_in_hole && ::ftruncate(fd, static_cast<off_t>(copied)) != 0)
      return std::unexpected(archive_io::os_error_text(errno));
    return copied;
  }

  fs::path root_;
  File root_fd_;
  Flush flush_ = Flush::none;
  fd::Disk* disk_;
  std::vector<Open> chain_;
  std::vector<char> buffer_;
};

bool wanted(const std::optional<std::set<std::string>>& only, const std::string& name) {
  return !only || only->contains(name);
}

Result<void> extract_tar(int package, Destination& dest, const std::optional<std::set<std::string>>& only,
                         ExtractTotals& totals, std::vector<std::string>& written) {
  archive_io::FileSource file(package, kPackageBuffer);
  archive_io::GzipDecoder gzip(file, archive_io::kDefaultInflateEngine, kPackageBuffer);
  // Inflating runs ahead on a thread of its own while this one parses headers and writes files.
  archive_io::ReadAheadSource ahead(gzip);
  archive_io::TarReader tar(ahead);
  for (;;) {
    auto more = tar.next();
    if (!more) return std::unexpected(archive_error(std::move(more.error())));
    if (!*more) return {};
    if (++totals.entries_seen > EXTRACT_MAX_ENTRIES) return std::unexpected(archive_error("too many entries"));
    const archive_io::TarEntry& entry = tar.entry();
    const char type = entry.type_flag;
    if (type == 'L' || type == 'g' || type == 'x') continue;

    const std::string decoded = text::from_utf8_lossy(entry.name);
    auto name = safe_entry_path(decoded);
    if (!name) return std::unexpected(archive_error(fmt::format("unsafe entry name {}", text::quoted(decoded))));

    if (type == '0' || type == '\0') {
      if (!wanted(only, *name)) continue;
      const bool execute = entry.mode && (*entry.mode & 0111) != 0;
      if (auto r = dest.write_entry(*name, tar.data(), execute, totals); !r) return r;
      written.push_back(std::move(*name));
    } else if (type == '5') {
      if (only) continue;
      if (auto r = dest.make_dir_entry(*name); !r) return r;
    } else {
      return std::unexpected(archive_error(fmt::format("{}: links and special files are not allowed", *name)));
    }
  }
}

// The Unix mode that a zip entry's attributes stand for, when they stand for one.
std::optional<uint32_t> zip_mode(const archive_io::ZipEntry& entry) {
  const uint32_t attrs = entry.external_attributes;
  if (attrs == 0) return std::nullopt;
  switch (entry.host) {
    case archive_io::ZipHost::unix:
      return attrs >> 16;
    case archive_io::ZipHost::msdos: {
      uint32_t mode = (attrs & 0x10) ? 040775 : 0100664;
      if (attrs & 0x01) mode &= 0555;  // read-only: no write bits
      return mode;
    }
    default:
      return std::nullopt;
  }
}

Result<void> extract_zip(int package, Destination& dest, const std::optional<std::set<std::string>>& only,
                         ExtractTotals& totals, std::vector<std::string>& written) {
  auto zip = archive_io::ZipReader::open(package);
  if (!zip) return std::unexpected(archive_error(zip.error().text()));
  if (zip->size() > EXTRACT_MAX_ENTRIES) return std::unexpected(archive_error("too many entries"));
  for (uint64_t i = 0; i < zip->size(); ++i) {
    auto entry = zip->entry(i);
    if (!entry) return std::unexpected(archive_error(entry.error().text()));
    auto name = safe_entry_path(entry->name);
    if (!name) return std::unexpected(archive_error(fmt::format("unsafe entry name {}", text::quoted(entry->name))));
    const std::optional<uint32_t> mode = zip_mode(*entry);
    if (mode && (*mode & 0120000) == 0120000)
      return std::unexpected(archive_error(fmt::format("{}: links are not allowed", *name)));
    if (entry->name.ends_with('/')) {
      if (only) continue;
      if (auto r = dest.make_dir_entry(*name); !r) return r;
      continue;
    }
    if (!wanted(only, *name)) continue;
    const bool execute = mode && (*mode & 0111) != 0;
    auto data = zip->data(*entry);
    if (auto r = dest.write_entry(*name, *data, execute, totals); !r) return r;
    written.push_back(std::move(*name));
  }
  return {};
}

}  // namespace

std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  while (name.size() >= 2 && name.starts_with("./")) name.remove_prefix(2);
  if (!integrity::is_safe_rel_path(name)) return std::nullopt;
  return std::string(name);
}

Result<std::vector<std::string>> extract(const fs::path& package, bool is_zip, const fs::path& dest,
                                         const std::optional<std::set<std::string>>& only, Flush flush) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(LError::io("err.disk", ec));
  auto file = fd::open_regular(package);
  if (!file) return std::unexpected(LError::io("err.disk", file.error()));
  fd::File root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(LError::io("err.disk", errno));
  return extract_at(file->fd(), is_zip, root.fd(), dest, only, flush, fd::real_disk());
}

Result<std::vector<std::string>> extract_at(int package, bool is_zip, int dest, const fs::path& shown,
                                            const std::optional<std::set<std::string>>& only, Flush flush,
                                            fd::Disk& disk) {
  auto root = Destination::at(dest, shown, flush, disk);
  if (!root) return std::unexpected(std::move(root.error()));
  // The package may have been read already (its digest): the archive starts at its beginning.
  if (::lseek(package, 0, SEEK_SET) < 0) return std::unexpected(LError::io("err.disk", errno));

  ExtractTotals totals;
  std::vector<std::string> written;
  auto done = is_zip ? extract_zip(package, *root, only, totals, written)
                     : extract_tar(package, *root, only, totals, written);
  if (!done) return std::unexpected(std::move(done.error()));
  return written;
}

Result<void> write_entry(const fs::path& dest, std::string_view name, ByteSource& data, bool execute,
                         ExtractTotals& totals) {
  auto root = Destination::open(dest);
  if (!root) return std::unexpected(std::move(root.error()));
  return root->write_entry(name, data, execute, totals);
}

Result<fs::path> confined_join(const fs::path& root, std::string_view name) {
  auto d = Destination::open(root);
  if (!d) return std::unexpected(std::move(d.error()));
  auto parent = d->parent_of(name);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return root / std::string(name);
}

Result<void> make_dir_entry(const fs::path& dest, std::string_view name) {
  auto d = Destination::open(dest);
  if (!d) return std::unexpected(std::move(d.error()));
  return d->make_dir_entry(name);
}

}  // namespace archive
