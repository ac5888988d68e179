#include "launcher/server/download.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "guard/digest.h"
#include "guard/walk.h"
#include "launcher/server/api.h"
#include "launcher/server/security.h"
#include "platform/fd/disk.h"
#include "platform/fd/file.h"
#include "platform/fd/folder.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace download {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Writes go through a buffer of this size: few system calls, and never the whole body in memory.
constexpr size_t kWriteBuffer = 1024 * 1024;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool well_formed_digest(std::string_view text_in) {
  std::string_view d = text::trim_unicode(text_in);
  return d.size() == 64 && std::all_of(d.begin(), d.end(), is_hex_digit);
}

// A computed digest against the expected text (white space around it and letter case ignored).
Result<void> compare_digest(std::string_view actual, std::string_view expected) {
  std::string want(text::trim_unicode(expected));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (want != actual)
    return std::unexpected(LError::make("err.checksum", "expected " + want + ", got " + std::string(actual)));
  return {};
}


// The partial file being written: appended to or rewritten, through a write buffer. Closing it
// without flush() drops what is still buffered.
class PartFile {
 public:
  // A regular file only: a link in its place is not followed and a pipe or device is refused
  // without waiting.
  static std::expected<PartFile, std::error_code> open(fd::Disk& disk, int dir, const std::string& name, bool append) {
    auto file = disk.open_regular_at(dir, name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (!file) return std::unexpected(file.error());
    return PartFile(std::move(*file));
  }

  // 0, or the errno of the failed write.
  int write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (int e = flush()) return e;
      if (bytes.size() >= kWriteBuffer) return fd::write_all(file_.fd(), bytes);
    }
    buffer_.append(bytes);
    return 0;
  }

  // Writes out the buffer. 0, or the errno of the failed write (the buffer is then dropped).
  int flush() {
    int e = fd::write_all(file_.fd(), buffer_);
    buffer_.clear();
    return e;
  }

  void close() {
    buffer_.clear();
    file_ = fd::File();
  }

 private:
  explicit PartFile(fd::File file) : file_(std::move(file)) { buffer_.reserve(kWriteBuffer); }

  fd::File file_;
  std::string buffer_;
};

// The SHA-256 of the partial file, kept up to date as bytes are written to it, so that the file
// need not be read again for the check. When it cannot be trusted to cover the whole file (the
// part already on disk could not be read) it says so, and the file is read in the check.
class StreamDigest {
 public:
  StreamDigest() : ctx_(EVP_MD_CTX_new()) { restart(); }

  // Starts over for a file rewritten from its first byte.
  void restart() {
    valid_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    if (!valid_) ERR_clear_error();
  }

  // Starts over with the bytes already in the file `name` of the open folder `dir`, which a
  // resumed transfer appends to. Only a regular file is read; what else stands there leaves the
  // digest invalid, and the partial file's open refuses it.
  void restart_from(int dir, const std::string& name) {
    restart();
    if (!valid_) return;
    auto file = fd::open_regular_at(dir, name.c_str());
    if (!file) {
      valid_ = file.error() == std::errc::no_such_file_or_directory;  // nothing on disk yet: nothing to cover
      return;
    }
    std::vector<char> buf(kWriteBuffer);
    for (;;) {
      ssize_t n = ::read(file->fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        valid_ = valid_ && n == 0;
        break;
      }
      add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }

  void add(std::string_view bytes) {
    if (valid_) valid_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }

  void invalidate() { valid_ = false; }

  // The digest as 64 lower-case hexadecimal digits, or nothing when it does not cover the file.
  std::optional<std::string> finish() {
    if (!valid_) return std::nullopt;
    integrity::Digest d;
    unsigned int length = 0;
    valid_ = false;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &length) != 1 || length != d.size()) {
      ERR_clear_error();
      return std::nullopt;
    }
    return integrity::hex(d);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool valid_ = false;
};

// The throttled progress of one transfer, with its smoothed rate.
class Meter {
 public:
  Meter(const ProgressFn& progress, const Clock& clock, uint64_t start, uint64_t total)
      : progress_(progress), clock_(clock), total_(total), sample_bytes_(start) {
    sample_time_ = now();
    last_record_ = sample_time_ - std::chrono::seconds(1);  // the first chunk always reports
  }

  // After a chunk: a record when the interval has passed since the last one.
  void chunk(uint64_t received) {
    Steady::time_point t = now();
    // A negative difference (a clock that went back) counts as too early.
    if (t - last_record_ < kRecordInterval) return;
    last_record_ = t;
    sample(received, t);
    std::optional<double> eta;
    if (rate_ > 1.0 && total_ > received) eta = static_cast<double>(total_ - received) / rate_;
    send(Progress{Progress::kDownload, received, total_, rate_, eta});
  }

  // The body has ended: the last record, whatever the interval.
  void finish(uint64_t received) {
    sample(received, now());
    send(Progress{Progress::kDownload, received, std::max(total_, received), rate_, 0.0});
  }

 private:
  Steady::time_point now() const { return clock_ ? clock_() : Steady::now(); }

  void sample(uint64_t received, Steady::time_point t) {
    double dt = std::chrono::duration<double>(t - sample_time_).count();
    if (dt > 0) {
      double instant = static_cast<double>(received - sample_bytes_) / dt;
      rate_ = rate_ == 0.0 ? instant : 0.7 * rate_ + 0.3 * instant;
    }
    sample_bytes_ = received;
    sample_time_ = t;
  }

  void send(const Progress& p) const {
    if (progress_) progress_(p);
  }

  const ProgressFn& progress_;
  const Clock& clock_;
  uint64_t total_;
  uint64_t sample_bytes_;
  Steady::time_point sample_time_;
  Steady::time_point last_record_;
  double rate_ = 0.0;
};

struct Job {
  const net::Client& client;
  const url::Url& url;
  const manifest::DownloadFile& file;
  fd::Disk& disk;
  int dir;                     // the downloads folder, opened once
  const std::string& partial;  // the partial file's name in it
  const ProgressFn& progress;
  const CancelFlag& cancel;
  const Clock& clock;
  StreamDigest& digest;

  bool cancelled() const { return cancel && cancel->load(); }
};

LError cancelled_error() { return LError::make("err.cancelled", "cancelled by the user"); }

// One request for the rest of the file, appended to (or rewriting) the partial file.
Result<void> attempt(const Job& job) {
  const uint64_t expected = job.file.size;
  auto on_disk = fd::status_at(job.dir, job.partial);
  uint64_t offset = on_disk && S_ISREG(on_disk->st_mode) ? static_cast<uint64_t>(on_disk->st_size) : 0;
  if (expected > 0) {
    if (offset > expected) return std::unexpected(LError::make("err.resume", "partial file larger than expected"));
    if (offset == expected) {  // complete already: straight to the check, which reads it
      job.digest.invalidate();
      return {};
    }
  }
  // A resumed transfer appends to what is on disk: that part is hashed first.
  job.digest.restart_from(job.dir, job.partial);

  net::Request request{.url = job.url, .headers = {}, .range_from = {}, .timeout = {}};
  request = api::sign(std::move(request));
  if (offset > 0) request.range_from = offset;

  std::optional<LError> failure;
  std::optional<PartFile> out;
  std::optional<Meter> meter;
  bool head_seen = false;
  uint64_t received = 0;
  uint64_t limit = 0;

  net::BodySink sink{
      .on_head =
          [&](const net::ResponseHead& head) {
            head_seen = true;
            uint64_t start = 0;
            if (head.status == 200) {
              start = 0;
            } else if (head.status == 206 && offset > 0) {
              // Content-Range is not examined: the body is taken to start at the offset asked for.
              start = offset;
            } else if (head.status == 416) {
              failure = LError::make("err.resume", "range not satisfiable");
              return false;
            } else {
              failure = LError::with_message(api::error_key(api::server_code(head)),
                                             fmt::format("{}: HTTP {}", job.url.href(), head.status));
              return false;
            }
            uint64_t total = expected;
            if (auto length = head.content_length()) {
              total = *length + start;
              if (expected > 0 && total > 0 && total != expected) {
                failure = LError::with_message(
                    "err.size_mismatch", fmt::format("server announces {} bytes, manifest {}", total, expected));
                return false;
              }
            }
            auto opened = PartFile::open(job.disk, job.dir, job.partial, start > 0);
            if (!opened) {
              failure = LError::io("err.disk", opened.error());
              return false;
            }
            out.emplace(std::move(*opened));
            if (start == 0) job.digest.restart();  // the file is rewritten from its first byte
            received = start;
            limit = expected > 0 ? expected : total;
            meter.emplace(job.progress, job.clock, start, total);
            return true;
          },
      .on_chunk =
          [&](std::string_view bytes) {
            if (job.cancelled()) {
              (void)out->flush();
              out->close();
              failure = cancelled_error();
              return false;
            }
            received += bytes.size();
            if (limit > 0 && received > limit) {
              out->close();
              (void)job.disk.unlink_at(job.dir, job.partial);
              failure = LError::with_message("err.size_mismatch", fmt::format("more than {} bytes received", limit));
              return false;
            }
            if (int e = out->write(bytes)) {
              out->close();
              failure = LError::io("err.disk", e);
              return false;
            }
            job.digest.add(bytes);
            meter->chunk(received);
            return true;
          },
  };

  auto transfer = job.client.get(request, sink);
  if (failure) return std::unexpected(std::move(*failure));
  if (!transfer) {
    // A body that breaks off is a body item too: a cancel made while waiting for it wins. What
    // arrived before stays in the partial file for a resume.
    if (out) {
      (void)out->flush();
      out->close();
    }
    if (head_seen && job.cancelled()) return std::unexpected(cancelled_error());
    return std::unexpected(LError::make("err.network", transfer.error()));
  }

  if (!out) return std::unexpected(LError::make("err.network", "no response body"));
  if (int e = out->flush()) return std::unexpected(LError::io("err.disk", e));
  out->close();
  if (expected > 0 && received != expected)
    return std::unexpected(
        LError::with_message("err.network", fmt::format("incomplete download: {}/{} bytes", received, expected)));
  meter->finish(received);
  return {};
}

// The digest check on the blocking pool: the check's own result, or "err.disk" with the
// runtime's text when the task did not complete.
struct Checked {
  bool completed;
  Result<void> result;
};
// The file is `name` in the open folder `dir`, which the task reads through a copy of its own.
Checked check_on_pool(tasks::Runtime& runtime, int dir, const std::string& name, std::string_view expected,
                      std::optional<std::string> streamed = std::nullopt) {
  auto folder = std::make_shared<fd::File>(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::function<Result<void>()> task = [folder, name, want = std::string(expected)]() -> Result<void> {
    if (!folder->is_open()) return std::unexpected(LError::io("err.disk", EBADF));
    auto actual = integrity::sha256_file_at(folder->fd(), name.c_str());
    if (!actual) return std::unexpected(LError::io("err.disk", actual.error()));
    return compare_digest(*actual, want);
  };
  if (streamed) {
    // The bytes were hashed as they were written: only the comparison is left.
    task = [actual = std::move(*streamed), want = std::string(expected)] { return compare_digest(actual, want); };
  }
  auto outcome = runtime.spawn_blocking(std::move(task)).wait();
  if (!outcome) return Checked{false, std::unexpected(LError::make("err.disk", outcome.error()))};
  return Checked{true, std::move(*outcome)};
}

}  // namespace

Result<fs::path> download_file(const net::Client& client, const manifest::DownloadFile& file, const fs::path& folder,
                               const std::optional<std::string>& name, const ProgressFn& progress,
                               const CancelFlag& cancel, const std::optional<url::Url>& base, tasks::Runtime& runtime,
                               const Clock& clock, fd::Disk& disk) {
  auto url = security::check_url(file.url, base);
  if (!url) return std::unexpected(url.error());
  if (!well_formed_digest(file.sha256)) return std::unexpected(LError::make("err.manifest_invalid", "malformed sha256"));

  // The downloads folder is the launcher's own: it is opened once, a link at its name refused
  // (one reached through a link would receive, and lose again, files in someone else's folder),
  // and every step below works in that open folder. The folders above it are the player's.
  auto opened = fd::make_own_folder(disk, folder);
  if (!opened) {
    if (opened.error() == fd::FileError::symbolic_link)
      return std::unexpected(LError::make("err.disk", text::from_utf8_lossy(folder.native()) + ": is a symbolic link"));
    return std::unexpected(LError::io("err.disk", opened.error()));
  }
  const int dir = opened->fd();

  const std::string final_name = name ? sanitize_name(*name) : file_name_for(*url);
  const fs::path final_path = folder / final_name;
  const std::string partial = partial_name(final_name);
  auto send = [&](const Progress& p) {
    if (progress) progress(p);
  };
  // Whatever stands at these two names and is no regular file (a link, a pipe, a folder) is a
  // leftover that no transfer can use: it is removed without being followed, so that it cannot
  // make every later download fail.
  for (const std::string& own : {final_name, partial}) {
    auto st = fd::status_at(dir, own);
    if (st && !S_ISREG(st->st_mode)) (void)disk.remove_at(dir, own);
  }

  if (auto st = fd::status_at(dir, final_name); st && S_ISREG(st->st_mode)) {
    send(Progress::step(Progress::kVerify, 0, 0));
    Checked kept = check_on_pool(runtime, dir, final_name, file.sha256);
    if (kept.result) return final_path;
    (void)disk.unlink_at(dir, final_name);
  }

  StreamDigest digest;
  const Job job{client, *url, file, disk, dir, partial, progress, cancel, clock, digest};
  for (int n = 1;; ++n) {
    auto done = attempt(job);
    if (done) break;
    if (done.error().key == "err.resume" && n == 1) {
      (void)disk.unlink_at(dir, partial);
      continue;
    }
    return std::unexpected(std::move(done.error()));
  }

  send(Progress::step(Progress::kVerify, 0, 0));
  Checked checked = check_on_pool(runtime, dir, partial, file.sha256, digest.finish());
  if (!checked.result) {
    if (checked.completed) (void)disk.unlink_at(dir, partial);
    return std::unexpected(std::move(checked.result.error()));
  }

  if (int err = disk.rename_at(dir, partial, dir, final_name); err != 0)
    return std::unexpected(LError::io("err.disk", err));
  return final_path;
}


std::function<Result<void>()> verify_task(fs::path path, std::string expected) {
  return [path = std::move(path), expected = std::move(expected)] { return verify_sha256(path, expected); };
}

std::expected<std::string, std::error_code> sha256_file(const fs::path& path) { return integrity::sha256_file(path); }

std::string hex(std::span<const uint8_t> bytes) { return integrity::hex(bytes); }

Result<void> verify_sha256(const fs::path& path, std::string_view expected) {
  auto actual = sha256_file(path);
  if (!actual) return std::unexpected(LError::io("err.disk", actual.error()));
  return compare_digest(*actual, expected);
}

Result<void> verify_sha256_of(int fd, std::string_view expected) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(LError::io("err.disk", errno));
  auto actual = integrity::sha256_open_file(fd);
  if (!actual) return std::unexpected(LError::io("err.disk", actual.error()));
  return compare_digest(*actual, expected);
}

std::string sanitize_name(std::string_view text_in) {
  std::string out;
  size_t i = 0;
  while (i < text_in.size()) {
    char32_t c = text::next_code_point(text_in, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? std::string(kFallbackName) : out;
}

std::string file_name_for(const url::Url& u) {
  std::string_view path = u.path();
  if (path.empty() || path.front() != '/') return std::string(kFallbackName);
  return sanitize_name(path.substr(path.rfind('/') + 1));
}

std::string partial_name(std::string_view name) { return fmt::format("{}.part", name); }

}  // namespace download
