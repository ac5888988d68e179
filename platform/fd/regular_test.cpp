#include "platform/fd/regular.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr size_t kBound = 1 << 20;

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k * 7 % 26);
  return s;
}

class RegularFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Files of sizes around the buffer's steps read whole, with a fresh buffer and with one reused
// after a larger and a smaller file; a file that grew after its size was taken (the size given
// is below what is there) or whose size is unknown (0) is still read to its end.
TEST_F(RegularFileTest, ReadFileGivesEveryByteWhateverItsSize) {
  const fs::path big = dir / "big";
  const fs::path small = dir / "small";
  write_file(big, content(300000));
  write_file(small, content(10));
  std::string reused;
  for (size_t size : {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300001}) {
    const fs::path path = dir / fmt::format("f{}", size);
    const std::string bytes = content(size);
    write_file(path, bytes);
    auto whole = fd::read_file(path, kBound);
    ASSERT_TRUE(whole) << size;
    EXPECT_EQ(bytes, *whole) << size;
    for (const fs::path& before : {big, small}) {
      ASSERT_FALSE(fd::read_file_into(before, kBound, reused)) << size;
      ASSERT_FALSE(fd::read_file_into(path, kBound, reused)) << size;
      EXPECT_EQ(bytes, reused) << size;
    }
    for (uint64_t said : {uint64_t{0}, uint64_t{1}, uint64_t{size / 2}}) {
      const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      std::string out = "old contents";
      const std::error_code failed = fd::read_open_file(file, said, kBound, out);
      ::close(file);
      EXPECT_FALSE(failed) << size << " said " << said;
      EXPECT_EQ(bytes, out) << size << " said " << said;
    }
  }
}

// The bound holds for the size found and for what is read: a file that is larger than its
// size said (or whose size is unknown) is refused once the bound is passed; a file of exactly
// the bound is read. The buffer is left empty after a refusal.
TEST_F(RegularFileTest, ReadFileRefusesMoreThanTheBound) {
  const fs::path path = dir / "huge";
  write_file(path, "");
  fs::resize_file(path, kBound + 1);  // sparse
  for (uint64_t said : {uint64_t{kBound + 1}, uint64_t{kBound}, uint64_t{0}}) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    std::string out = "old contents";
    const std::error_code failed = fd::read_open_file(file, said, kBound, out);
    ::close(file);
    EXPECT_EQ(std::error_code(fd::FileError::too_large), failed) << said;
    EXPECT_EQ("", out) << said;
  }
  std::string out = "old contents";
  EXPECT_EQ(std::error_code(fd::FileError::too_large), fd::read_file_into(path, kBound, out));
  EXPECT_EQ("", out);
  EXPECT_EQ(std::error_code(fd::FileError::too_large), fd::read_file(dir / "huge", 10).error());
  write_file(dir / "ten", std::string(10, 'x'));
  EXPECT_EQ(std::string(10, 'x'), fd::read_file(dir / "ten", 10).value_or("refused"));
  EXPECT_EQ(std::errc::no_such_file_or_directory, fd::read_file_into(dir / "nowhere", kBound, out));
  EXPECT_EQ("", out);
  EXPECT_EQ("file too large", std::error_code(fd::FileError::too_large).message());
}

// Whatever stands in a file's place, the open returns at once: a pipe without a writer (which
// a plain open for reading waits on), a pipe with a reader waiting (which a write would feed), a
// socket, a device, a folder, and links to each or to a file elsewhere. Nothing is created or
// changed where a link points.
TEST_F(RegularFileTest, OpenRefusesWhatIsNoRegularFileWithoutBlocking) {
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere, "not to be touched");
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo((dir / "read-fifo").c_str(), 0600));
  const int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  fs::create_directories(dir / "folder");
  fs::create_symlink(elsewhere, dir / "link");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  const std::error_code not_regular = fd::FileError::not_regular;
  const std::error_code link = fd::FileError::symbolic_link;
  const std::error_code folder(EISDIR, std::system_category());
  const std::error_code missing(ENOENT, std::system_category());
  const int read = O_RDONLY;
  const int append = O_WRONLY | O_APPEND | O_CREAT;
  const int rewrite = O_WRONLY | O_CREAT | O_TRUNC;
  const struct {
    const char* name;
    int flags;
    std::error_code error;
  } cases[] = {
      {"fifo", read, not_regular},       {"fifo", append, not_regular},       {"fifo", rewrite, not_regular},
      {"read-fifo", append, not_regular}, {"sock", read, not_regular},        {"sock", append, not_regular},
      {"folder", read, folder},          {"folder", append, folder},          {"link", read, link},
      {"link", append, link},            {"link", rewrite, link},             {"fifo-link", read, link},
      {"zero-link", read, link},         {"dangling", read, missing},         {"dangling", append, link},
      {"nowhere", read, missing},
  };
  for (const auto& c : cases) {
    auto opened = fd::open_regular(dir / c.name, c.flags, 0666);
    ASSERT_FALSE(opened) << c.name << " " << c.flags;
    EXPECT_EQ(c.error, opened.error()) << c.name << " " << c.flags << ": " << opened.error().message();
  }
  auto device = fd::open_regular("/dev/null", O_WRONLY | O_APPEND);
  ASSERT_FALSE(device);
  EXPECT_EQ(not_regular, device.error());
  EXPECT_EQ("not a regular file", not_regular.message());
  EXPECT_EQ("is a symbolic link", link.message());

  char got[8];
  EXPECT_GE(0, ::read(reader, got, sizeof got)) << "nothing was written into the pipe";
  EXPECT_EQ("not to be touched", read_file(elsewhere));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
  ::close(reader);
  ::close(sock);
}

// What is opened is an ordinary blocking descriptor with the flags asked for: a file opened to
// append is appended to, one opened to rewrite is truncated, and a missing one is created with
// the mode given.
TEST_F(RegularFileTest, OpenKeepsTheFlagsAskedFor) {
  const fs::path path = dir / "log";
  write_file(path, "first\n");
  {
    auto opened = fd::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(0, ::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, fd::write_all(opened->fd(), "second\n"));
  }
  EXPECT_EQ("first\nsecond\n", read_file(path));
  {
    auto opened = fd::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(0, fd::write_all(opened->fd(), "new"));
  }
  EXPECT_EQ("new", read_file(path));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto created = fd::open_regular(dir / "created", O_WRONLY | O_CREAT, 0640);
    ASSERT_TRUE(created) << created.error().message();
  }
  EXPECT_EQ(0640 & ~mask, static_cast<mode_t>(fs::status(dir / "created").permissions() & fs::perms::all));
}

}  // namespace
