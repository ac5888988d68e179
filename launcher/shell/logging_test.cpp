#include "launcher/shell/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/fifo.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A clock fixed at a given number of seconds after the epoch.
Logger::Clock at(int64_t secs) {
  return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logging_test.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    log_ = dir_ / "launcher.log";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path log_;
};

TEST(LoggingTimestamp, KnownDates) {
  struct Case {
    uint64_t secs;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {86399, "1970-01-01 23:59:59"},
      {68169600, "1972-02-29 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {951868799, "2000-02-29 23:59:59"},
      {1709164800, "2024-02-29 00:00:00"},
      {4107542399, "2100-02-28 23:59:59"},
      {4107542400, "2100-03-01 00:00:00"},  // 2100 is no leap year
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
      {UINT64_MAX, "584554051223-11-09 07:00:15"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, logging::timestamp(c.secs)) << c.secs;
}

TEST(LoggingFormat, LineFeedsBecomeBars) {
  struct Case {
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"two\nwords", "2000-02-29 00:00:00 [INFO] two | words\n"},
      {"ends\n", "2000-02-29 00:00:00 [INFO] ends | \n"},
      {"\n\n", "2000-02-29 00:00:00 [INFO]  |  | \n"},
      {"crlf\r\nstays", "2000-02-29 00:00:00 [INFO] crlf\r | stays\n"},
      {"tab\tand \"quotes\" \\ stay", "2000-02-29 00:00:00 [INFO] tab\tand \"quotes\" \\ stay\n"},
      {"", "2000-02-29 00:00:00 [INFO] \n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, logging::format_line(951782400, "INFO", c.message)) << c.message;
}

TEST_F(LoggerTest, AppendsLinesWithTheClockTime) {
  Logger logger(log_, at(951782400));
  logger.log("INFO", "starting");
  logger.log("UI-ERROR", "page\nbroke");
  EXPECT_EQ(
      "2000-02-29 00:00:00 [INFO] starting\n"
      "2000-02-29 00:00:00 [UI-ERROR] page | broke\n",
      read_file(log_));
}

TEST_F(LoggerTest, ClockBeforeTheEpochCountsAsZero) {
  Logger early(log_, [] { return std::chrono::system_clock::time_point(-90s); });
  early.log("INFO", "x");
  EXPECT_EQ("1970-01-01 00:00:00 [INFO] x\n", read_file(log_));
}

TEST_F(LoggerTest, CreatesTheParentFolderButNotTheFile) {
  fs::path deep = dir_ / "a" / "b" / "launcher.log";
  Logger logger(deep, at(0));
  EXPECT_TRUE(fs::is_directory(deep.parent_path()));
  EXPECT_FALSE(fs::exists(deep));
  logger.log("INFO", "first");
  EXPECT_EQ("1970-01-01 00:00:00 [INFO] first\n", read_file(deep));
}

TEST_F(LoggerTest, StartsANewFileAfterOutsideDeletion) {
  Logger logger(log_, at(0));
  logger.log("INFO", "one");
  fs::remove(log_);
  logger.log("INFO", "two");
  EXPECT_EQ("1970-01-01 00:00:00 [INFO] two\n", read_file(log_));
}

TEST_F(LoggerTest, RotationBoundary) {
  const std::string line = "1970-01-01 00:00:00 [INFO] next\n";
  fs::path old = dir_ / "launcher.log.1";

  // Exactly 1 MiB: no rotation.
  write_file(log_, std::string(1048576, 'a'));
  Logger logger(log_, at(0));
  logger.log("INFO", "next");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(1048576 + line.size(), fs::file_size(log_));

  // One byte more: the file moves aside first, replacing an older generation.
  write_file(log_, std::string(1048577, 'b'));
  write_file(old, "older generation");
  logger.log("INFO", "next");
  EXPECT_EQ(std::string(1048577, 'b'), read_file(old));
  EXPECT_EQ(line, read_file(log_));
}

TEST_F(LoggerTest, RotationFollowsASymbolicLink) {
  fs::path target = dir_ / "real.log";
  write_file(target, std::string(1048577, 'c'));
  fs::create_symlink(target, log_);
  Logger logger(log_, at(0));
  logger.log("INFO", "next");
  // The link itself is what moves aside; the line starts a fresh file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "launcher.log.1"));
  EXPECT_EQ("1970-01-01 00:00:00 [INFO] next\n", read_file(log_));
}

TEST_F(LoggerTest, UnwritableFolderLosesTheLineQuietly) {
  // A regular file where the folder should be: neither root nor anyone can create it.
  write_file(dir_ / "blocker", "not a folder");
  fs::path path = dir_ / "blocker" / "data" / "launcher.log";
  Logger logger(path, at(0));
  logger.log("ERROR", "lost");
  logger.log_page("error", "lost too");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ("not a folder", read_file(dir_ / "blocker"));
}

TEST_F(LoggerTest, LogFileThatIsAFolderIsIgnored) {
  fs::create_directory(log_);
  Logger logger(log_, at(0));
  logger.log("INFO", "lost");
  EXPECT_TRUE(fs::is_directory(log_));
}

// A line goes only into a regular file. A pipe in the log's place (with a reader waiting at its
// other end), a link to such a pipe and a link to another file all lose the line without
// waiting, and nothing reaches the pipe or the link's target.
TEST_F(LoggerTest, LogThatIsAPipeOrLinkLosesTheLine) {
  Logger logger(log_, at(0));
  {
    auto reader = test_support::FifoPeer::listening(log_);
    logger.log("INFO", "lost");
    logger.log_page("error", "lost too");
    EXPECT_EQ("", reader->received());
  }
  fs::remove(log_);
  {
    auto reader = test_support::FifoPeer::listening(dir_ / "pipe");
    fs::create_symlink(dir_ / "pipe", log_);
    logger.log("INFO", "lost");
    EXPECT_EQ("", reader->received());
  }
  fs::remove(log_);
  write_file(dir_ / "elsewhere.log", "kept\n");
  fs::create_symlink(dir_ / "elsewhere.log", log_);
  logger.log("INFO", "lost");
  EXPECT_EQ("kept\n", read_file(dir_ / "elsewhere.log"));
  EXPECT_TRUE(fs::is_symlink(log_));
}

// The size that decides the rotation is that of the file a link leads to; the rename moves the
// link itself, so a link to a large file is rotated away and the line starts a regular log.
TEST_F(LoggerTest, LinkToALargeFileIsRotatedAway) {
  const std::string large(logging::kRotateAbove + 1, 'b');
  write_file(dir_ / "elsewhere.log", large);
  fs::create_symlink(dir_ / "elsewhere.log", log_);
  Logger logger(log_, at(0));
  logger.log("INFO", "next");
  EXPECT_EQ("1970-01-01 00:00:00 [INFO] next\n", read_file(log_));
  EXPECT_FALSE(fs::is_symlink(log_));
  EXPECT_TRUE(fs::is_symlink(dir_ / "launcher.log.1"));
  EXPECT_EQ(large, read_file(dir_ / "elsewhere.log"));
}

TEST_F(LoggerTest, PageLines) {
  struct Case {
    std::string level;
    std::string message;
    std::string expected_level;
    std::string expected_text;
  };
  const std::string e_acute = "\xc3\xa9";          // 2 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";    // 4 bytes
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {"error", "boom", "UI-ERROR", "boom"},
      {"Error", "boom", "UI", "boom"},
      {"ERROR", "boom", "UI", "boom"},
      {"warn", "w", "UI", "w"},
      {"", "", "UI", ""},
      {"error", std::string(2500, 'x'), "UI-ERROR", std::string(2000, 'x')},
      {"info", std::string(2000, 'y'), "UI", std::string(2000, 'y')},
      {"info", repeat(e_acute, 2000), "UI", repeat(e_acute, 2000)},
      {"info", repeat(e_acute, 2001), "UI", repeat(e_acute, 2000)},
      {"info", std::string(1999, 'z') + emoji + "tail", "UI", std::string(1999, 'z') + emoji},
      // The cut comes before the line-feed replacement: 2,000 line feeds give 2,000 bars.
      {"info", std::string(2001, '\n'), "UI", repeat(" | ", 2000)},
  };
  for (const Case& c : cases) {
    fs::remove(log_);
    Logger logger(log_, at(0));
    logger.log_page(c.level, c.message);
    EXPECT_EQ("1970-01-01 00:00:00 [" + c.expected_level + "] " + c.expected_text + "\n",
              read_file(log_))
        << "level " << c.level << ", message of " << c.message.size() << " bytes";
  }
}

TEST(LoggingFirstChars, CountsCodePoints) {
  EXPECT_EQ("ab", logging::first_chars("abc", 2));
  EXPECT_EQ("abc", logging::first_chars("abc", 5));
  EXPECT_EQ("\xc3\xa9\xe2\x82\xac", logging::first_chars("\xc3\xa9\xe2\x82\xac!", 2));
  // An ill-formed byte counts as one character and is kept as it is.
  EXPECT_EQ("\xff" "a", logging::first_chars("\xff" "ab", 2));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto logger = std::make_shared<Logger>(log_, at(0));
  const std::string message(300, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&logger, &message, t] {
      for (int i = 0; i < 200; ++i) logger->log(fmt::format("T{}", t), message);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(read_file(log_));
  std::string got;
  int lines = 0;
  while (std::getline(in, got)) {
    ++lines;
    ASSERT_TRUE(got.starts_with("1970-01-01 00:00:00 [T")) << got;
    ASSERT_TRUE(got.ends_with("] " + message)) << got;
    ASSERT_EQ(std::string("1970-01-01 00:00:00 [T0] ").size() + message.size(), got.size());
  }
  EXPECT_EQ(8 * 200, lines);
}

}  // namespace
