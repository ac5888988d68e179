// The launcher's one text log. Every line is appended to a file that is opened and closed for
// that line alone, so an outside rotation or deletion of the file is harmless.
//
// Line format: "YYYY-MM-DD HH:MM:SS [LEVEL] message\n", the time in UTC. Levels in use: "INFO"
// and "ERROR" for the launcher's own lines, "UI" and "UI-ERROR" for the page's lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// One logger serves all threads; it is shared by std::shared_ptr for the life of the program.
// Logging never fails from the caller's side: a line that cannot be written is lost, nothing is
// reported and nothing is thrown.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A logger for `path` (e.g. ".../launcher.log") on the system clock. Creates the parent folder
  // with its missing ancestors and ignores any failure of that; the file itself is created by
  // the first line.
  explicit Logger(std::filesystem::path path);
  // The same with another clock (tests fix the time this way). The clock is called once per
  // line, under the logger's lock.
  Logger(std::filesystem::path path, Clock clock);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends one line under `level` (written unchanged between square brackets). Every line feed
  // in `message` becomes " | "; nothing else is changed. Before the append, a file that has
  // grown over 1 MiB (1,048,577 bytes or more) is renamed to the ".log.1" name, replacing the
  // older generation. The line is appended only to a regular file: when a link, pipe or device
  // stands at the log's path, it is lost without waiting. Thread-safe; lines never interleave.
  void log(std::string_view level, std::string_view message) noexcept;

  // A line from the web page: "UI-ERROR" when `page_level` is exactly "error", "UI" for any
  // other value; the message is cut to its first 2,000 characters (code points, not bytes).
  void log_page(std::string_view page_level, std::string_view message) noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path rotated_;
  Clock clock_;
  std::mutex mu_;
};

namespace logging {

// A file over this size is rotated before the next line is written.
inline constexpr uint64_t kRotateAbove = 1024 * 1024;
// The page's lines keep at most this many characters.
inline constexpr size_t kPageLineChars = 2000;

// "YYYY-MM-DD HH:MM:SS" in UTC for whole seconds since the Unix epoch, in the proleptic
// Gregorian calendar; the year has at least four digits (more past the year 9999).
std::string timestamp(uint64_t unix_secs);

// One complete log line, ending in a line feed, with line feeds in `message` replaced.
std::string format_line(uint64_t unix_secs, std::string_view level, std::string_view message);

// The first `max_chars` code points of `utf8` (all of it when shorter). An ill-formed sequence
// counts as one character and is kept as it is.
std::string_view first_chars(std::string_view utf8, size_t max_chars);

}  // namespace logging
