#include "tests/support/raw_server.h"

#include "platform/text/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace test_support {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

constexpr size_t kMaxHead = 64 * 1024;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

std::optional<RecordedRequest> parse_request_head(std::string_view head) {
  size_t line_end = head.find('\n');
  std::string_view line = trim(head.substr(0, line_end));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  RecordedRequest r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 1;
    line_end = head.find('\n', start);
    std::string_view h =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
}
StopSignal::~StopSignal() { ::close(fd_); }
void StopSignal::raise() {
  uint64_t one = 1;
  // The counter is never read, so the signal stays raised.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool wait_socket(int fd, short events, const StopSignal& stop,
                 std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

Connection::Connection(int fd, const StopSignal& stop,
                       std::function<void(const RecordedRequest&)> record)
    : fd_(fd), stop_(stop), record_(std::move(record)) {}

Connection::~Connection() { ::close(fd_); }

std::optional<RecordedRequest> Connection::read_request() {
  for (;;) {
    size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto request = parse_request_head(std::string_view(buffer_).substr(0, end + 2));
      buffer_.erase(0, end + 4);
      if (request && record_) record_(*request);
      return request;
    }
    if (buffer_.size() > kMaxHead) return std::nullopt;
    std::string more = read_some();
    if (more.empty()) return std::nullopt;
    buffer_ += more;
  }
}

std::string Connection::take_buffered() { return std::exchange(buffer_, {}); }

std::string Connection::read_some() {
  if (!wait_socket(fd_, POLLIN, stop_)) return {};
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return {};
  return std::string(chunk, static_cast<size_t>(n));
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_socket(fd_, POLLOUT, stop_)) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::pause(std::chrono::milliseconds duration) {
  pollfd fds[1] = {{stop_.fd(), POLLIN, 0}};
  return ::poll(fds, 1, static_cast<int>(duration.count())) == 0;
}

void Connection::hold() {
  while (!read_some().empty()) {
  }
}

void Connection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop_.raise();
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes scripts blocked in a system call that does not watch the stop signal.
    for (auto& c : connections_) ::shutdown(c->fd(), SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void RawServer::accept_loop() {
  while (wait_socket(listen_fd_, POLLIN, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>(fd, stop_, [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    });
    std::lock_guard lock(mu_);
    connections_.push_back(conn);
    threads_.emplace_back([this, conn] {
      script_(*conn);
      ::shutdown(conn->fd(), SHUT_RDWR);
    });
  }
}

std::string RawServer::base() const { return fmt::format("http://127.0.0.1:{}/", port_); }
std::string RawServer::url(std::string_view rel) const { return base() + std::string(rel); }

std::vector<RecordedRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t RawServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace test_support
