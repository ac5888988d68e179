// norva-demo itself, run as the demo script runs it: a server in one process, publishers in
// others. A publisher says "published" only once the server serves the release, or a later
// publication, which it then names; what the server answers right after it says so is that
// release.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "demo/publications.h"
#include "launcher/server/manifest.h"
#include "launcher/server/net.h"
#include "platform/fd/file.h"
#include "platform/json/json.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// A running norva-demo whose standard output and error are read together through a pipe. Every
// wait for it goes through the tests' one patience: a child that hangs fails the test instead of
// holding it.
class Child {
 public:
  // `env`: "NAME=value" entries added to this process's environment.
  explicit Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), NORVA_DEMO_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    out_ = fd::File(pipe_fds[0]);
    fd::File write_end(pipe_fds[1]);
    // Only our end waits for nothing: the child writes as any program does.
    ::fcntl(out_.fd(), F_SETFL, ::fcntl(out_.fd(), F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd(), STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a stopped child takes SIGTERM only once it runs again
    ::kill(pid_, SIGTERM);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The output up to the end of its next line (or the end of the output).
  std::string line() {
    test_support::eventually([&] {
      read_available();
      return ended_ || buffer_.find('\n') != std::string::npos;
    });
    const size_t newline = buffer_.find('\n');
    const size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return text;
  }
  // The rest of the output, then the exit status.
  std::pair<int, std::string> finish() {
    test_support::eventually([&] {
      read_available();
      return ended_;
    });
    std::string text = std::move(buffer_);
    buffer_.clear();
    const int status = reap();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

 private:
  // Appends what the pipe holds now to the buffer; notes the end of the output.
  void read_available() {
    char chunk[4096];
    while (!ended_) {
      const ssize_t n = ::read(out_.fd(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ended_ = true;
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }
  // Waits for the child to end, killing one that does not; its wait status (-1 when killed).
  int reap() {
    int status = -1;
    if (pid_ <= 0) return status;
    if (!test_support::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status = -1;
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  fd::File out_;
  std::string buffer_;
  bool ended_ = false;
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
  // Starts publishing `version` of the built game into `served_folder` for the server at `base`,
  // from a folder named as the demo script names it, or `folder` (passed as written, a trailing "/"
  // included), with the demo key kept in `key` (made there when missing), and with `env` added to
  // its environment.
  std::unique_ptr<Child> publisher(const fs::path& served_folder, const std::string& base, const std::string& version,
                                   const std::string& folder = "Signal Lights", const std::string& key = "key",
                                   std::vector<std::string> env = {}) {
    const fs::path from = dir / version / folder;
    fs::create_directories(from);
    fs::copy(NORVA_DEMO_GAME_DIR, from, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    test_support::write_file(from / "data/version.txt", version + "\n");
    return std::make_unique<Child>(std::vector<std::string>{"publish", "--served", served_folder.string(), "--base",
                                                            base, "--key", (dir / key).string(), "--from",
                                                            from.string(), "--main", "bin/signal-lights", version},
                                   std::move(env));
  }
  // Publishes `version`: its output and exit status.
  std::pair<int, std::string> publish(const fs::path& served_folder, const std::string& base,
                                      const std::string& version, const std::string& folder = "Signal Lights",
                                      const std::string& key = "key") {
    return publisher(served_folder, base, version, folder, key)->finish();
  }

  // Starts the server on a free port; its base.
  std::string start_server(Child& server) {
    const std::string first = server.line();
    const std::string prefix = "serving " + served.string() + " at ";
    EXPECT_TRUE(first.starts_with(prefix) && first.ends_with("/\n")) << first;
    if (!first.starts_with(prefix) || !first.ends_with("/\n")) return {};
    return first.substr(prefix.size(), first.size() - prefix.size() - 1);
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
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());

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

// The messages name the release after the folder published: the demo's game in the folder the
// script stages it in, or any other game folder, also one given with a trailing "/".
TEST_F(DemoCommands, PublishNamesTheReleaseAfterItsFolder) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());
  const fs::path elsewhere = dir / "elsewhere";
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  struct Case {
    std::string version, folder;
    fs::path served;
    std::string base, said;
  };
  const Case cases[] = {
      {"1.0.0", "Signal Lights", served, base, "published Signal Lights 1.0.0 into " + served.string()},
      {"1.1.0", "harbour-night", served, base, "published harbour-night 1.1.0 into " + served.string()},
      {"1.2.0", "harbour-night/", served, base, "published harbour-night 1.2.0 into " + served.string()},
      {"2.0.0", "harbour-night", elsewhere, nowhere,
       "harbour-night 2.0.0 is ready in " + (elsewhere / "publications/000001-2.0.0").string() +
           "; no server answers at " + nowhere + ": the next one started serves it"},
  };
  for (const Case& c : cases) {
    auto [status, out] = publish(c.served, c.base, c.version, c.folder);
    EXPECT_EQ(0, status) << c.folder << ": " << out;
    EXPECT_EQ(c.said + "\n", out) << c.folder;
  }
}

// The release notes and the news item that the launcher shows, and the server's log, name the
// release after its folder as the messages do: the demo's own game with its own texts, any other
// game with texts that tell nothing but its name and version.
TEST_F(DemoCommands, NotesNewsAndTheServersLogNameTheReleaseAfterItsFolder) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());
  struct Case {
    std::string version, folder, name;
    manifest::Localized notes, title, body;
  };
  const Case cases[] = {
      {"1.0.0",
       "Signal Lights",
       "Signal Lights",
       {"Signal Lights 1.0.0, publié sur cette machine par la démo.",
        "Signal Lights 1.0.0, published on this machine by the demo."},
       {"Signal Lights 1.0.0 est disponible", "Signal Lights 1.0.0 is out"},
       {"Allumez tous les feux du port. Version 1.0.0, signée avec la clé de démonstration.",
        "Light every lamp of the harbour. Version 1.0.0, signed with the demo key."}},
      {"2.0.0",
       "my game/",
       "my game",
       {"my game 2.0.0, publié sur cette machine par la démo.", "my game 2.0.0, published on this machine by the demo."},
       {"my game 2.0.0 est disponible", "my game 2.0.0 is out"},
       {"Une nouvelle version de my game, publiée sur cette machine par la démo. Version 2.0.0, signée avec la clé "
        "de démonstration.",
        "A new release of my game, published on this machine by the demo. Version 2.0.0, signed with the demo key."}},
      {"2.1.0",
       "Signal Lights",
       "Signal Lights",
       {"Signal Lights 2.1.0, publié sur cette machine par la démo.",
        "Signal Lights 2.1.0, published on this machine by the demo."},
       {"Signal Lights 2.1.0 est disponible", "Signal Lights 2.1.0 is out"},
       {"Allumez tous les feux du port. Version 2.1.0, signée avec la clé de démonstration.",
        "Light every lamp of the harbour. Version 2.1.0, signed with the demo key."}},
  };
  const url::Url test_base = url::Url::parse(base).value();
  for (const Case& c : cases) {
    auto [status, out] = publish(served, base, c.version, c.folder);
    ASSERT_EQ(0, status) << out;
    auto manifest = manifest::parse_manifest(get(base, "launch/api/manifest.php"), test_base);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
    EXPECT_EQ(c.notes.fr, manifest->latest.notes.fr) << c.folder;
    EXPECT_EQ(c.notes.en, manifest->latest.notes.en) << c.folder;
    auto news = manifest::parse_news(get(base, "launch/news.json"), test_base);
    ASSERT_TRUE(news.has_value()) << news.error().text();
    EXPECT_EQ(c.title.fr, news->front().title.fr) << c.folder;
    EXPECT_EQ(c.title.en, news->front().title.en) << c.folder;
    EXPECT_EQ(c.body.fr, news->front().body.fr) << c.folder;
    EXPECT_EQ(c.body.en, news->front().body.en) << c.folder;
    EXPECT_EQ("serving " + c.name + " " + c.version + " as the latest release\n", server.line());
  }
}

// A version that is not above the one served, as the launcher orders versions, is refused before
// anything is written, the key included; one above it is published.
TEST_F(DemoCommands, PublishRefusesAVersionNotAboveTheOneServed) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());
  auto [first_status, first_out] = publish(served, base, "2.0.0", "my-game");
  ASSERT_EQ(0, first_status) << first_out;
  const std::string refused = " is not above 2.0.0, the version served: give a version above 2.0.0\n";
  struct Case {
    std::string version;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"2.0.0", 1, "norva-demo: my-game 2.0.0" + refused},
      {"1.5.0", 1, "norva-demo: my-game 1.5.0" + refused},
      {"v2.0", 1, "norva-demo: my-game v2.0" + refused},
      {"2.0.0-rc.1", 1, "norva-demo: my-game 2.0.0-rc.1" + refused},
      {"2.0.1", 0, "published my-game 2.0.1 into " + served.string() + "\n"},
  };
  for (const Case& c : cases) {
    const auto before = test_support::snapshot(served);
    auto [status, out] = publish(served, base, c.version, "my-game", "key-" + c.version);
    EXPECT_EQ(c.status, status) << c.version;
    EXPECT_EQ(c.said, out) << c.version;
    if (c.status == 0) continue;
    EXPECT_EQ(before, test_support::snapshot(served)) << c.version;
    EXPECT_FALSE(fs::exists(dir / ("key-" + c.version))) << c.version;
  }
  EXPECT_EQ(read_file(demo::publications_folder(served) / "000002-2.0.1/manifest.json"),
            get(base, "launch/api/manifest.php"));
}

// Two publishes at once while the server is held still (so slow that it answers nothing): the
// server then takes up only the later publication. The earlier publisher waits for it and says
// that a later publication is served; the later one says "published". Neither takes the server
// that is slow to answer for no server.
TEST_F(DemoCommands, TwoPublishesAtOnceEachSayWhatTheServerServes) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());
  auto [status, out] = publish(served, base, "1.0.0");
  ASSERT_EQ(0, status) << out;

  server.signal(SIGSTOP);
  auto first = publisher(served, base, "1.1.0");
  ASSERT_TRUE(test_support::eventually([&] { return demo::publications(served).size() == 2; }));
  auto second = publisher(served, base, "1.2.0");
  ASSERT_TRUE(test_support::eventually([&] { return demo::publications(served).size() == 3; }));
  server.signal(SIGCONT);

  auto [first_status, first_out] = first->finish();
  EXPECT_EQ(0, first_status) << first_out;
  EXPECT_EQ("published Signal Lights 1.1.0 into " + served.string() +
                ", but the server now serves Signal Lights 1.2.0, a later publication\n",
            first_out);
  auto [second_status, second_out] = second->finish();
  EXPECT_EQ(0, second_status) << second_out;
  EXPECT_EQ("published Signal Lights 1.2.0 into " + served.string() + "\n", second_out);
  EXPECT_EQ(read_file(demo::publications_folder(served) / "000003-1.2.0/manifest.json"),
            get(base, "launch/api/manifest.php"));
}

// Two publishes at once, the slower one held at its last step, just before its publication would
// become the one served, until the other has published: whichever is slower, the higher version
// ends served. A slower one that is not above the one served by then, the same version included,
// is refused with the message of the first check, and nothing of it is served or left behind.
TEST_F(DemoCommands, TwoPublishesAtOnceEndWithTheHigherServed) {
  Child server({"serve", "--served", served.string(), "--port", "0"});
  const std::string base = start_server(server);
  ASSERT_FALSE(base.empty());
  auto [status, out] = publish(served, base, "1.0.0");
  ASSERT_EQ(0, status) << out;
  struct Case {
    std::string slower, faster;
    bool slower_served;
  };
  const Case cases[] = {{"1.2.0", "1.1.0", true}, {"1.3.0", "1.4.0", false}, {"13.0.0", "13.0.0", false}};
  int n = 0;
  for (const Case& c : cases) {
    // The slower one's game folder holds a file of its own, which its integrity manifest names.
    const std::string folder = "slower/Signal Lights";
    test_support::write_file(dir / c.slower / folder / "data/slower.txt", "slower\n");
    const fs::path hold = dir / fmt::format("hold-{}", ++n);
    ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
    auto slower = publisher(served, base, c.slower, folder, "key", {"NORVA_DEMO_TEST_HOLD=" + hold.string()});
    // The writer's end opens once the slower publisher waits at the hold; closing it lets it go on.
    fd::File held;
    ASSERT_TRUE(test_support::eventually([&] {
      held = fd::File(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return held.is_open();
    })) << c.slower;

    auto [faster_status, faster_out] = publish(served, base, c.faster);
    ASSERT_EQ(0, faster_status) << faster_out;
    EXPECT_EQ("published Signal Lights " + c.faster + " into " + served.string() + "\n", faster_out);
    // What a refusal leaves: all but the slower one's staging folder, the only one there.
    auto before = test_support::snapshot(served);
    std::erase_if(before, [](const auto& entry) { return entry.first.starts_with("publications/.staging-"); });
    held = fd::File();
    auto [slower_status, slower_out] = slower->finish();

    const std::string& higher = c.slower_served ? c.slower : c.faster;
    if (c.slower_served) {
      EXPECT_EQ(0, slower_status) << slower_out;
      EXPECT_EQ("published Signal Lights " + c.slower + " into " + served.string() + "\n", slower_out);
    } else {
      EXPECT_EQ(1, slower_status) << slower_out;
      EXPECT_EQ(fmt::format("norva-demo: Signal Lights {} is not above {}, the version served: give a version above "
                            "{}\n",
                            c.slower, c.faster, c.faster),
                slower_out);
      EXPECT_EQ(before, test_support::snapshot(served)) << c.slower;
    }
    // The server serves the higher one's release manifest and package, from its publication.
    auto current = demo::current_publication(served);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(higher, current->version) << c.slower;
    const fs::path publication = demo::publications_folder(served) / current->folder;
    EXPECT_EQ(read_file(publication / "manifest.json"), get(base, "launch/api/manifest.php")) << c.slower;
    EXPECT_EQ(read_file(publication / "package.tar.gz"),
              get(base, "launch/api/download.php?platform=macos&version=" + higher))
        << c.slower;
    EXPECT_EQ(c.slower_served, read_file(publication / "integrity.json").find("data/slower.txt") != std::string::npos)
        << c.slower;
  }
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
