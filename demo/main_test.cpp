// norva-demo itself, run as the demo script runs it: a server in one process, publishers in
// others. A publisher says "published" only once the server serves the release; what the server
// answers right after it says so is the new release.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo/publications.h"
#include "launcher/server/manifest.h"
#include "launcher/server/net.h"
#include "platform/fd/file.h"
#include "platform/json/json.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Guards against a child that hangs; never reached in normal operation.
constexpr int kHangGuardMs = 180'000;

// A running norva-demo whose standard output is read through a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), NORVA_DEMO_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    out_ = fd::File(pipe_fds[0]);
    fd::File write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd(), STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The output up to the end of its next line (or the end of the output).
  std::string line() {
    std::string text;
    char c = 0;
    while (text.empty() || text.back() != '\n') {
      if (!readable() || ::read(out_.fd(), &c, 1) != 1) break;
      text += c;
    }
    return text;
  }
  // The rest of the output, then the exit status.
  std::pair<int, std::string> finish() {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while (readable() && (n = ::read(out_.fd(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

 private:
  bool readable() {
    pollfd p{out_.fd(), POLLIN, 0};
    return ::poll(&p, 1, kHangGuardMs) == 1;
  }

  pid_t pid_ = -1;
  fd::File out_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  fd::File sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

class DemoCommands : public ::testing::Test {
 protected:
  // Publishes `version` of the built game into `served_folder` for the server at `base`.
  std::pair<int, std::string> publish(const fs::path& served_folder, const std::string& base,
                                      const std::string& version) {
    const fs::path from = dir / ("game-" + version);
    fs::copy(NORVA_DEMO_GAME_DIR, from, fs::copy_options::recursive);
    test_support::write_file(from / "data/version.txt", version + "\n");
    return Child({"publish", "--served", served_folder.string(), "--base", base, "--key", (dir / "key").string(),
                  "--from", from.string(), "--main", "bin/signal-lights", version})
        .finish();
  }

  // What the server at `base` answers now for `rel`.
  std::string get(const std::string& base, const std::string& rel) {
    auto parsed_base = url::Url::parse(base);
    auto parsed = url::Url::parse(base + rel);
    EXPECT_TRUE(parsed_base && parsed) << base << rel;
    if (!parsed_base || !parsed) return {};
    auto client = net::build_client(*parsed_base, net::ClientOptions{.proxies = net::ProxyConfig{}});
    EXPECT_TRUE(client.has_value());
    if (!client) return {};
    auto bytes = net::fetch_bytes(*parsed, *parsed_base, **client);
    return bytes ? *bytes : "error: " + bytes.error().text();
  }

  test_support::TempDir dir;
  fs::path served = dir / "served";
};

TEST_F(DemoCommands, PublishSaysPublishedOnceTheRunningServerServesTheRelease) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string first = server.line();
  const std::string prefix = "serving " + served.string() + " at ";
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with("/\n")) << first;
  const std::string base = first.substr(prefix.size(), first.size() - prefix.size() - 1);

  uint64_t number = 0;
  for (const std::string version : {"1.0.0", "1.1.0"}) {
    auto [status, out] = publish(served, base, version);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("published Signal Lights " + version + " into " + served.string() + "\n", out);
    // Asked right after "published", the server answers with the new release.
    const std::string manifest = get(base, "launch/api/manifest.php");
    const fs::path publication = demo::publications_folder(served) / demo::publication_folder(++number, version);
    EXPECT_EQ(read_file(publication / "manifest.json"), manifest) << version;
    auto news = manifest::parse_news(get(base, "launch/news.json"), url::Url::parse(base).value());
    ASSERT_TRUE(news.has_value()) << news.error().text();
    EXPECT_EQ("Signal Lights " + version + " is out", news->front().title.en);
  }
  EXPECT_EQ("serving Signal Lights 1.0.0 as the latest release\n", server.line());
  EXPECT_EQ("serving Signal Lights 1.1.0 as the latest release\n", server.line());
}

// With no server at the base, the release waits in the served folder for the next server
// started; it is not said to be published.
TEST_F(DemoCommands, WithoutAServerThePublicationIsReadyForTheNextOne) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto [status, out] = publish(served, base, "1.0.0");
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ("Signal Lights 1.0.0 is ready in " + (served / "publications/000001-1.0.0").string() +
                "; no server answers at " + base + ": the next one started serves it\n",
            out);

  Child server({"serve", "--served", served.string(), "--port", "0"});
  server.line();
  EXPECT_EQ("serving Signal Lights 1.0.0 as the latest release\n", server.line());
}

}  // namespace
