// The publisher's wait for the server to take its publication up: what it says the server serves,
// and when it says that there is no server.
#include "demo/publisher.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "demo/publications.h"
#include "demo/served.h"
#include "platform/fd/file.h"
#include "tests/support/eventually.h"
#include "tests/support/keys.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using demo::Uptake;
using namespace std::chrono_literals;

class PublisherWait : public ::testing::Test {
 protected:
  // Publishes `version` of a small game into the served folder; its publication.
  demo::PublicationName publish(const std::string& version) {
    const fs::path from = dir / ("game-" + version);
    test_support::write_file(from / "bin/game", "#!/bin/sh\necho " + version + "\n");
    auto folder = demo::publish({from, version, "bin/game", "http://127.0.0.1:8316/", served,
                                 test_support::test_seed(), "2026-05-01T10:00:00Z"});
    EXPECT_TRUE(folder.has_value()) << folder.error();
    if (!folder) return {};
    return demo::parse_publication(folder->filename().string()).value_or(demo::PublicationName{});
  }

  std::string manifest(const demo::PublicationName& p) {
    return test_support::read_file(demo::publications_folder(served) / p.folder / "manifest.json");
  }

  test_support::TempDir dir;
  fs::path served = dir / "served";
};

// The server takes up only the current publication: a publisher whose publication another one
// followed before the server looked sees the later one served, and says which. One that sees an
// earlier one all along is refused at the limit.
TEST_F(PublisherWait, WaitsForItsPublicationOrALaterOne) {
  test_support::LoopbackServer server;
  const std::vector<demo::PublicationName> made = {publish("1.0.0"), publish("1.1.0"), publish("1.2.0")};
  struct Case {
    size_t serving;
    Uptake::Kind kind;
    std::string version;
  };
  const Case cases[] = {{1, Uptake::Kind::served, "1.1.0"}, {2, Uptake::Kind::later, "1.2.0"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(demo::load_publication(served, made[c.serving], server).has_value()) << c.serving;
    auto uptake = demo::wait_until_served(server.base(), served, made[1], test_support::kPatience);
    ASSERT_TRUE(uptake.has_value()) << c.serving << ": " << uptake.error();
    EXPECT_EQ(c.kind, uptake->kind) << c.serving;
    EXPECT_EQ(c.version, uptake->version) << c.serving;
  }

  ASSERT_TRUE(demo::load_publication(served, made[0], server).has_value());
  auto uptake = demo::wait_until_served(server.base(), served, made[1], 0ms);
  ASSERT_FALSE(uptake.has_value());
  EXPECT_EQ(fmt::format("after 0 s the server at {} still answers another release manifest: is it serving {}?",
                        server.base(), served.string()),
            uptake.error());
}

// No server is only a connection refused. A server that accepts connections but drops a request
// unanswered is asked again; one that answers nothing is refused at the limit as such.
TEST_F(PublisherWait, OnlyARefusedConnectionIsNoServer) {
  publish("1.0.0");
  const demo::PublicationName mine = publish("1.1.0");
  const std::string answer =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", manifest(mine).size(),
                  manifest(mine));

  // A port held by a socket that does not listen: every connection to it is refused.
  fd::File closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(closed.fd(), reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, ::getsockname(closed.fd(), reinterpret_cast<sockaddr*>(&addr), &len));
  auto refused = demo::wait_until_served(fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port)), served, mine,
                                         test_support::kPatience);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(Uptake::Kind::no_server, refused->kind);
  EXPECT_EQ("", refused->version);

  // Drops the first request unanswered, then answers.
  std::atomic<int> requests{0};
  test_support::RawServer dropping([&](test_support::Connection& c) {
    if (!c.read_request() || requests++ == 0) return;
    c.send(answer);
  });
  auto served_late = demo::wait_until_served(dropping.base(), served, mine, test_support::kPatience);
  ASSERT_TRUE(served_late.has_value()) << served_late.error();
  EXPECT_EQ(Uptake::Kind::served, served_late->kind);
  EXPECT_EQ("1.1.0", served_late->version);
  EXPECT_GE(requests.load(), 2);

  // Drops every request: refused at the limit as a server that has not answered, not as no server.
  test_support::RawServer silent([](test_support::Connection& c) { c.read_request(); });
  auto nothing = demo::wait_until_served(silent.base(), served, mine, 0ms);
  ASSERT_FALSE(nothing.has_value());
  const std::string said =
      fmt::format("after 0 s the server at {} accepts connections but has not answered (", silent.base());
  EXPECT_TRUE(nothing.error().starts_with(said)) << nothing.error();
}

}  // namespace
