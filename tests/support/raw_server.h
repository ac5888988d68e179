// A tiny TCP server on 127.0.0.1 for answers that no well-behaved HTTP server gives: stalls,
// trickles, bodies longer or shorter than announced, broken heads. Each accepted connection runs
// a script on a thread of its own; the script reads requests and writes whatever bytes it likes.
//
// Also the request record shared by the test servers: what a client sent, headers in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// One request head as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent ("/a?b", or absolute to a proxy)
  std::string path;    // the target up to '?'
  std::string query;   // after '?', "" when none; still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as sent, in order

  // The first header called `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // Every header name, in order.
  std::vector<std::string> header_names() const;
};

// Parses a request head (request line, header lines, the blank line may be missing); none when
// the request line is not "METHOD SP target SP version".
std::optional<RecordedRequest> parse_request_head(std::string_view head);

// A stop signal that every blocking wait of a server also watches (an eventfd).
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or `timeout` passes, or `stop` is
// raised. True only when the socket is ready (end of stream and errors count as ready).
bool wait_socket(int fd, short events, const StopSignal& stop,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One accepted connection, used by a script. Every wait ends when the server stops.
class Connection {
 public:
  Connection(int fd, const StopSignal& stop, std::function<void(const RecordedRequest&)> record);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads up to the end of the next request head and records it. None when the peer closed,
  // the server stops, or the head is not a request.
  std::optional<RecordedRequest> read_request();
  // Bytes received but not consumed by read_request; then empties that buffer.
  std::string take_buffered();
  // Reads what is available (waiting for it); "" at the end of the stream or on stop.
  std::string read_some();
  // Writes all bytes; false when the peer is gone or the server stops.
  bool send(std::string_view bytes);
  // Waits `duration`; false when the server stops first (the script should then return).
  bool pause(std::chrono::milliseconds duration);
  // Waits until the peer closes the connection or the server stops, discarding what it sends.
  void hold();
  // Closes the sending side: the peer sees the end of the stream.
  void finish_sending();

  int fd() const { return fd_; }
  const StopSignal& stop() const { return stop_; }

 private:
  int fd_;
  const StopSignal& stop_;
  std::function<void(const RecordedRequest&)> record_;
  std::string buffer_;
};

class RawServer {
 public:
  using Script = std::function<void(Connection&)>;

  // Listens on 127.0.0.1 on an ephemeral port and runs `script` for every connection; the
  // connection is closed when the script returns.
  explicit RawServer(Script script);
  // Stops: every wait of every script ends, the connections are closed, the threads joined.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string base() const;
  // base() followed by `rel`.
  std::string url(std::string_view rel) const;

  // The requests read by scripts, in order.
  std::vector<RecordedRequest> requests() const;
  size_t connections() const;

 private:
  void accept_loop();

  Script script_;
  StopSignal stop_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test_support
