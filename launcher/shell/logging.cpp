#include "launcher/shell/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd/file.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace logging {
namespace {

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, in integer arithmetic only (no
// dependence on the C library's time zone machinery). Eras are 400-year cycles counted from
// 0000-03-01, so that the leap day is the last day of each cycle year.
Civil civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Appends to a regular file only: a link in the log's place is not followed and a pipe or device
// is neither waited on nor written to; the line is then lost, as when the file cannot be opened.
void append_line(const std::filesystem::path& path, std::string_view line) {
  auto file = fd::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (file) (void)fd::write_all(file->fd(), line);  // on a failure the rest of the line is lost
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;  // a clock before 1970 counts as 0
}

}  // namespace

std::string timestamp(uint64_t unix_secs) {
  const Civil d = civil_from_days(static_cast<int64_t>(unix_secs / 86400));
  const uint64_t sod = unix_secs % 86400;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, sod / 3600,
                     sod / 60 % 60, sod % 60);
}

std::string format_line(uint64_t unix_secs, std::string_view level, std::string_view message) {
  std::string line = timestamp(unix_secs);
  line += " [";
  line += level;
  line += "] ";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\n') line += " | ";
    else line += c;
  }
  line += '\n';
  return line;
}

std::string_view first_chars(std::string_view utf8, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < utf8.size(); ++n) text::next_code_point(utf8, pos);
  return utf8.substr(0, pos);
}

}  // namespace logging

Logger::Logger(std::filesystem::path path)
    : Logger(std::move(path), [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
  rotated_ = path_;
  rotated_.replace_extension(".log.1");
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);  // failure: lines are lost
  }
}

void Logger::log(std::string_view level, std::string_view message) noexcept {
  try {
    std::lock_guard lock(mu_);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path_, ec);
    if (!ec && size > logging::kRotateAbove) {
      std::filesystem::rename(path_, rotated_, ec);  // on failure the line goes to the big file
    }
    logging::append_line(path_, logging::format_line(logging::unix_seconds(clock_()), level, message));
  } catch (...) {
    // Out of memory, a failing clock or lock: the line is lost, the caller never notices.
  }
}

void Logger::log_page(std::string_view page_level, std::string_view message) noexcept {
  log(page_level == "error" ? "UI-ERROR" : "UI",
      logging::first_chars(message, logging::kPageLineChars));
}
