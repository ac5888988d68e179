// Downloads of files from the update server, and the digest check of downloaded files.
//
// A download goes into a folder under a sanitised name N. While it is incomplete it lives in
// "N.part", which a later call resumes with a range request; N itself only ever appears by the
// rename of a partial file whose SHA-256 was checked.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/server/manifest.h"
#include "launcher/server/net.h"
#include "launcher/shell/error.h"
#include "platform/fd/disk.h"
#include "launcher/shell/progress.h"
#include "platform/tasks/tasks.h"
#include "platform/url/url.h"

namespace download {

// Receives the progress records of a download; called on the downloading thread.
using ProgressFn = std::function<void(const Progress&)>;
// The user's cancel request, shared with whoever may set it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Monotonic time, for the record throttle and the rate. Empty means std::chrono::steady_clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A chunk yields a progress record when at least this long has passed since the last one.
inline constexpr std::chrono::milliseconds kRecordInterval{120};
// The fallback file name, for names that sanitise to nothing and URLs without a usable path.
inline constexpr std::string_view kFallbackName = "download.bin";

// Fetches `file.url` into `folder` (created when missing) and returns the path of the complete
// file, whose SHA-256 equals `file.sha256`. The name is `name` sanitised, or when absent the last
// segment of the URL's path, sanitised.
//
// What it does, in order:
//  - refuses a URL that the policy (under `base`) refuses: "err.url_rejected"; and an expected
//    digest that is not 64 hex digits once trimmed: "err.manifest_invalid", "malformed sha256".
//    Neither touches the disk.
//  - a final file that is already there and passes the check is returned without a request
//    (one "verify" record); one that fails the check is deleted and the download proceeds.
//  - resumes "N.part" with "Range: bytes=<size>-" (the request-signing headers are added for the
//    download endpoint). A 200 answer rewrites the partial file from the start; a 206 answer is
//    appended. A partial file longer than `file.size`, or a 416 answer, fails with "err.resume";
//    that failure alone is retried, once, after deleting the partial file.
//  - with `file.size` above 0 (0 means unknown): an answer whose stated length disagrees fails
//    with "err.size_mismatch" before anything is written; more bytes than expected fail with
//    "err.size_mismatch" and delete the partial file; fewer fail with "err.network"
//    ("incomplete download: {}/{} bytes") and keep it. Without an expected size the stated
//    length, when there is one, is the limit.
//  - writes each chunk as it arrives through a 1 MiB buffer: the body is never held in memory.
//  - reads the cancel flag (may be null: never cancelled) when each body item arrives; a set
//    flag ends the transfer with "err.cancelled" without writing that item, and keeps what was
//    written for a later resume.
//  - sends "download" records at most every kRecordInterval (the first chunk of every attempt
//    always yields one) and one last record when the body has ended, whose total is at least the
//    bytes received and whose etaSecs is 0; then a "verify" record before the digest check,
//    which runs on the runtime's blocking pool. A digest that differs ("err.checksum",
//    "expected {}, got {}") or an unreadable file deletes the partial file.
//
// Other failures: status codes other than 200, 416 and a 206 to a ranged request take the key of
// the server's error code with "<url>: HTTP <status>"; a request that cannot be sent or a body
// that cannot be read is "err.network" with the client's text alone; file-system failures are
// "err.disk" (or "err.permission"). Except where said above, the partial file is kept.
//
// `clock` is read when the partial file has been opened, after each chunk has been written, and
// once when the body has ended. Runs on the calling thread and blocks it until the end; `client`,
// `progress` and `runtime` must stay alive until it returns. Two calls for the same folder and
// name must not run at once (they would share the partial file).
Result<std::filesystem::path> download_file(const net::Client& client, const manifest::DownloadFile& file,
                                            const std::filesystem::path& folder,
                                            const std::optional<std::string>& name, const ProgressFn& progress,
                                            const CancelFlag& cancel, const std::optional<url::Url>& base,
                                            tasks::Runtime& runtime, const Clock& clock = {},
                                            fd::Disk& disk = fd::real_disk());

// The body of the blocking task that checks a download: owns a copy of the path and the expected
// digest and returns verify_sha256's result unchanged.
std::function<Result<void>()> verify_task(std::filesystem::path path, std::string expected);

// Checks the file's SHA-256 against `expected` (Unicode white space around it ignored, letter
// case ignored). "err.checksum" with "expected {}, got {}" when it differs; "err.disk" (or
// "err.permission") when the file cannot be read. Reads the whole file.
Result<void> verify_sha256(const std::filesystem::path& path, std::string_view expected);
// The same for the open file `fd`, read from its start.
Result<void> verify_sha256_of(int fd, std::string_view expected);

// The file's SHA-256 as 64 lower-case hexadecimal digits.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Lower-case hexadecimal text of the bytes.
std::string hex(std::span<const uint8_t> bytes);

// A file name that always lies directly in its folder: ASCII letters, digits, "-", "." and "_"
// stay, every other character becomes "_", leading dots are removed; empty gives "download.bin".
std::string sanitize_name(std::string_view text);

// The name for a URL: the last segment of its encoded path, sanitised; "download.bin" when the
// path does not begin with "/".
std::string file_name_for(const url::Url& u);

// The partial file's name for a final name N: "N.part".
std::string partial_name(std::string_view name);

}  // namespace download
