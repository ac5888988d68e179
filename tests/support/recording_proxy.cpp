#include "tests/support/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace test_support {

namespace {

constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool hop_by_hop(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  };
  std::string n = lower(name);
  return n == "connection" || n == "proxy-connection" || n == "keep-alive";
}

// The port and origin-form target of "http://127.0.0.1:<port>/<rest>"; none for anything else.
std::optional<std::pair<uint16_t, std::string>> loopback_target(std::string_view target) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!target.starts_with(prefix)) return std::nullopt;
  target.remove_prefix(prefix.size());
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), port);
  if (ec != std::errc() || port == 0) return std::nullopt;
  std::string_view rest(end, static_cast<size_t>(target.data() + target.size() - end));
  if (rest.empty()) return std::pair{port, std::string("/")};
  if (rest.front() != '/') return std::nullopt;
  return std::pair{port, std::string(rest)};
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void forward(Connection& client) {
  auto request = client.read_request();
  if (!request) return;
  auto target = request->method == "CONNECT" ? std::nullopt : loopback_target(request->target);
  if (!target) {
    client.send(kBadGateway);
    return;
  }
  int upstream = connect_loopback(target->first);
  if (upstream < 0) {
    client.send(kBadGateway);
    return;
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request->method, target->second);
  for (const auto& [name, value] : request->headers)
    if (!hop_by_hop(name)) head += fmt::format("{}: {}\r\n", name, value);
  head += "Connection: close\r\n\r\n";
  head += client.take_buffered();

  std::string_view out = head;
  while (!out.empty()) {
    ssize_t n = ::send(upstream, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
  // The answer goes back unchanged until the server closes.
  char chunk[16384];
  while (wait_socket(upstream, POLLIN, client.stop())) {
    ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
    if (n <= 0 || !client.send(std::string_view(chunk, static_cast<size_t>(n)))) break;
  }
  ::close(upstream);
}

}  // namespace

RecordingProxy::RecordingProxy() : server_(forward) {}

std::string RecordingProxy::address() const { return fmt::format("http://127.0.0.1:{}", port()); }

}  // namespace test_support
