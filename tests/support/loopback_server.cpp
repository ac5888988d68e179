#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "platform/fd/regular.h"
#include "tests/support/eventually.h"

#if !defined(NORVA_SIGNING_TABLE_A) || !defined(NORVA_SIGNING_TABLE_B)
#error "NORVA_SIGNING_TABLE_A and NORVA_SIGNING_TABLE_B must be defined by the build"
#endif

namespace test_support {

std::array<uint8_t, 32> build_signing_key() {
  auto table = [](std::string_view hex) {
    std::array<uint8_t, 32> t{};
    for (size_t i = 0; i < 32; ++i)
      std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, t[i], 16);
    return t;
  };
  auto a = table(NORVA_SIGNING_TABLE_A), b = table(NORVA_SIGNING_TABLE_B);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) key[i] = a[i] ^ b[i];
  return key;
}

namespace {

// The request head being answered on this worker thread (set before routing, read by handlers).
thread_local const RecordedRequest* t_current = nullptr;

std::string hmac_hex(const std::array<uint8_t, 32>& key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

std::optional<int64_t> parse_decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A socket stream for the HTTP server that records each request head as it is read, before the
// request is routed, and whose every wait also ends when the server stops.
class RecordingStream final : public httplib::Stream {
 public:
  RecordingStream(int fd, const StopSignal& stop, std::function<void(RecordedRequest)> record)
      : fd_(fd), stop_(stop), record_(std::move(record)) {}

  void start_request() {
    head_.clear();
    head_done_ = false;
    current_.reset();
    t_current = nullptr;
  }
  // Waits for the next request to begin; false on timeout, stop or a closed peer with nothing
  // buffered.
  bool wait_request(std::chrono::milliseconds timeout) {
    return pos_ < buffer_.size() || wait_socket(fd_, POLLIN, stop_, timeout);
  }

  bool is_readable() const override {
    return pos_ < buffer_.size() || wait_socket(fd_, POLLIN, stop_, kTimeout);
  }
  bool is_writable() const override { return wait_socket(fd_, POLLOUT, stop_, kTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      if (!wait_socket(fd_, POLLIN, stop_, kTimeout)) return -1;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<size_t>(n));
      pos_ = 0;
    }
    size_t take = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, take);
    if (!head_done_) see(std::string_view(buffer_).substr(pos_, take));
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // A peer that stops in the middle of a request is waited for until the server stops or a hang
  // ends; a busy machine may pause a client for a while.
  static constexpr std::chrono::milliseconds kTimeout = kPatience;

  void see(std::string_view bytes) {
    head_ += bytes;
    if (!head_.ends_with("\r\n\r\n")) return;
    head_done_ = true;
    current_ = parse_request_head(head_);
    if (current_) {
      record_(*current_);
      t_current = &*current_;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  const StopSignal& stop_;
  std::function<void(RecordedRequest)> record_;
  std::string buffer_;
  size_t pos_ = 0;
  std::string head_;
  bool head_done_ = false;
  std::optional<RecordedRequest> current_;
};

}  // namespace

struct LoopbackServer::State {
  std::string prefix;
  mutable std::mutex mu;
  std::optional<std::string> manifest;
  std::optional<std::string> news;
  // Bytes held here, or the name of a file read at each request.
  std::map<std::tuple<std::string, std::string, std::string>, std::variant<std::string, std::filesystem::path>>
      downloads;
  std::array<uint8_t, 32> key = build_signing_key();
  std::optional<int64_t> server_time;
  std::chrono::seconds max_skew{300};
  std::vector<std::string> launchers{"0.3.0"};
  bool honour_range = true;
  std::map<std::string, Handler, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  StopSignal stop;

  void record(RecordedRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }

  Reply answer(const RecordedRequest& head, const httplib::Request& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      if (auto it = routes.find(head.path); it != routes.end()) handler = it->second;
    }
    if (handler) return handler(head);
    if (head.path == prefix + "launch/api/manifest.php") return document(manifest, head);
    if (head.path == prefix + "launch/news.json") return document(news, head);
    if (head.path == prefix + "launch/api/download.php") return download(head, req);
    return Reply{
        .status = 404, .headers = {}, .body = "no such route", .content_type = "text/plain"};
  }

  Reply document(const std::optional<std::string>& bytes, const RecordedRequest&) {
    std::lock_guard lock(mu);
    if (!bytes)
      return Reply{.status = 404, .headers = {}, .body = "", .content_type = "text/plain"};
    return Reply{.status = 200, .headers = {}, .body = *bytes, .content_type = "application/json"};
  }

  static Reply refuse(int status, const char* code) {
    return Reply{.status = status,
                 .headers = {{"x-norva-error", code}},
                 .body = code,
                 .content_type = "text/plain"};
  }

  Reply download(const RecordedRequest& head, const httplib::Request& req) {
    // httplib's own query decoding, independent of the launcher's.
    std::string platform = req.get_param_value("platform");
    std::string version = req.get_param_value("version");
    std::string file = req.has_param("file") ? req.get_param_value("file") : "archive";
    std::lock_guard lock(mu);
    auto launcher = head.header("X-Norva-Launcher");
    if (!launcher || std::find(launchers.begin(), launchers.end(), *launcher) == launchers.end())
      return refuse(403, "launcher");
    auto time_text = head.header("X-Norva-Time");
    auto sig = head.header("X-Norva-Sig");
    auto time = time_text ? parse_decimal(*time_text) : std::nullopt;
    if (!time || !sig) return refuse(403, "signature");
    int64_t now = server_time.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    if (std::llabs(now - *time) > max_skew.count()) return refuse(403, "clock");
    if (*sig != hmac_hex(key, fmt::format("{}|{}|{}", *time_text, platform, version)))
      return refuse(403, "signature");
    auto it = downloads.find({platform, version, file});
    if (it == downloads.end()) return refuse(404, "not_found");
    const char* type = file == "archive" ? "application/octet-stream" : "application/json";
    auto part = honour_range ? requested_range(head) : std::nullopt;
    if (const auto* bytes = std::get_if<std::string>(&it->second)) {
      return ranged(bytes->size(), part, type, [&](uint64_t from, uint64_t length, Reply& reply) {
        reply.body = bytes->substr(static_cast<size_t>(from), static_cast<size_t>(length));
      });
    }
    auto opened = fd::open_regular(std::get<std::filesystem::path>(it->second));
    struct stat st{};
    if (!opened || ::fstat(opened->fd(), &st) != 0) return refuse(404, "not_found");
    auto shared = std::make_shared<const fd::File>(std::move(*opened));
    return ranged(static_cast<uint64_t>(st.st_size), part, type,
                  [&](uint64_t from, uint64_t length, Reply& reply) {
                    reply.file = Reply::FileSlice{shared, from, length};
                  });
  }

  // The first and, when given, last byte a Range "bytes=<from>-[<to>]" asks for; none for a
  // missing or malformed one, which gets the whole download.
  static std::optional<std::pair<uint64_t, std::optional<uint64_t>>> requested_range(const RecordedRequest& head) {
    auto range = head.header("Range");
    if (!range || !range->starts_with("bytes=")) return std::nullopt;
    std::string_view bounds = std::string_view(*range).substr(6);
    size_t dash = bounds.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto from = parse_decimal(bounds.substr(0, dash));
    std::optional<int64_t> to;
    if (dash + 1 < bounds.size()) to = parse_decimal(bounds.substr(dash + 1));
    if (!from || *from < 0 || (dash + 1 < bounds.size() && (!to || *to < *from))) return std::nullopt;
    return std::pair{static_cast<uint64_t>(*from), to ? std::optional<uint64_t>(static_cast<uint64_t>(*to)) : std::nullopt};
  }

  // The answer for a download of `size` bytes: the whole, the part asked for (206 with
  // Content-Range) or 416 past the end. `fill` puts bytes [from, from + length) in the reply.
  template <typename Fill>
  static Reply ranged(uint64_t size, const std::optional<std::pair<uint64_t, std::optional<uint64_t>>>& part,
                      const char* type, Fill fill) {
    Reply reply{.status = 200, .headers = {}, .body = "", .content_type = type};
    if (!part) {
      fill(0, size, reply);
      return reply;
    }
    auto [from, to] = *part;
    if (from >= size) {
      reply.status = 416;
      reply.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
      return reply;
    }
    const uint64_t last = to ? std::min(*to, size - 1) : size - 1;
    reply.status = 206;
    reply.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, last, size)}};
    fill(from, last - from + 1, reply);
    return reply;
  }
};

class LoopbackServer::Http final : public httplib::Server {
 public:
  Http(std::shared_ptr<State> state, uint16_t port) : state_(std::move(state)) {
    new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Without it every answer on a reused connection waits for the peer's delayed ACK.
    set_tcp_nodelay(true);
    Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    if (port == 0) {
      port_ = bind_to_any_port("127.0.0.1");
    } else {
      // Without the library's SO_REUSEPORT, so that a port another server holds is refused.
      set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      });
      port_ = bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
    // The library listens with a backlog of 5: a burst of parallel connections would overflow
    // it and wait a second for the connection attempt to be retried.
    ::listen(svr_sock_, 128);
    thread_ = std::thread([this] { listen_after_bind(); });
    // stop() only acts on a running server: wait until the accept loop has begun. A loop that
    // never begins is a hang that nothing can be stopped or joined after.
    if (!eventually([this] { return is_running(); })) {
      std::fprintf(stderr, "loopback server on 127.0.0.1:%d: the accept loop did not start\n", port_);
      std::abort();
    }
  }

  ~Http() override {
    state_->stop.raise();
    stop();
    thread_.join();
  }

  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  // The keep-alive loop of a connection, over a stream that records request heads.
  bool process_and_close_socket(socket_t sock) override {
    RecordingStream stream(sock, state_->stop,
                           [state = state_](RecordedRequest r) { state->record(std::move(r)); });
    bool ok = false;
    for (size_t left = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && left > 0; --left) {
      if (!stream.wait_request(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      stream.start_request();
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The server would otherwise cut every answer to the request's Range on its own; only the
    // download endpoint honours Range, and it does so itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (t_current == nullptr) {
      res.status = 400;
      return;
    }
    Reply reply = state_->answer(*t_current, req);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.file) {
      // One buffer per answer, whatever the file's size.
      auto buffer = std::make_shared<std::vector<char>>(kFileChunk);
      res.set_content_provider(
          static_cast<size_t>(reply.file->length), reply.content_type,
          [slice = *reply.file, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
            const size_t want = std::min(length, buffer->size());
            const ssize_t n = ::pread(slice.file->fd(), buffer->data(), want,
                                      static_cast<off_t>(slice.offset + offset));
            // A file cut short since it was opened ends the answer early.
            return n > 0 && sink.write(buffer->data(), static_cast<size_t>(n));
          });
    } else if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_chunked_content_provider(
          reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
            if (offset < body->size()) {
              size_t n = std::min<size_t>(16384, body->size() - offset);
              return sink.write(body->data() + offset, n);
            }
            sink.done();
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }

  static constexpr size_t kFileChunk = 256 * 1024;

  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : state_(std::make_shared<State>()) {
  if (!options.prefix.starts_with('/') || !options.prefix.ends_with('/'))
    throw std::invalid_argument("the prefix must start and end with '/'");
  state_->prefix = std::move(options.prefix);
  http_ = std::make_unique<Http>(state_, options.port);
}

LoopbackServer::~LoopbackServer() = default;

uint16_t LoopbackServer::port() const { return http_->port(); }
std::string LoopbackServer::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::string LoopbackServer::base() const { return origin() + state_->prefix; }
std::string LoopbackServer::url(std::string_view rel) const { return base() + std::string(rel); }

void LoopbackServer::set_manifest(std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(bytes);
}

void LoopbackServer::set_news(std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->news = std::move(bytes);
}

void LoopbackServer::set_download(std::string platform, std::string version, std::string file,
                                  std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->downloads[{std::move(platform), std::move(version), std::move(file)}] = std::move(bytes);
}

void LoopbackServer::set_download_file(std::string platform, std::string version, std::string file,
                                       std::filesystem::path path) {
  std::lock_guard lock(state_->mu);
  state_->downloads[{std::move(platform), std::move(version), std::move(file)}] = std::move(path);
}

void LoopbackServer::set_documents(std::string manifest, std::string news) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(manifest);
  state_->news = std::move(news);
}

void LoopbackServer::set_signing_key(const std::array<uint8_t, 32>& key) {
  std::lock_guard lock(state_->mu);
  state_->key = key;
}

void LoopbackServer::set_server_time(std::optional<int64_t> unix_secs) {
  std::lock_guard lock(state_->mu);
  state_->server_time = unix_secs;
}

void LoopbackServer::set_max_clock_skew(std::chrono::seconds skew) {
  std::lock_guard lock(state_->mu);
  state_->max_skew = skew;
}

void LoopbackServer::set_accepted_launchers(std::vector<std::string> versions) {
  std::lock_guard lock(state_->mu);
  state_->launchers = std::move(versions);
}

void LoopbackServer::set_honour_range(bool honour) {
  std::lock_guard lock(state_->mu);
  state_->honour_range = honour;
}

void LoopbackServer::route(std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[std::move(path)] = std::move(handler);
}

void LoopbackServer::route(std::string path, Reply reply) {
  route(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::redirect(std::string path, std::string location, int status) {
  route(std::move(path), Reply{.status = status,
                               .headers = {{"Location", std::move(location)}},
                               .body = "",
                               .content_type = "text/plain"});
}

void LoopbackServer::redirect_chain(const std::string& prefix, int hops, const std::string& target,
                                    int status) {
  for (int i = 0; i < hops; ++i)
    redirect(prefix + std::to_string(i), i + 1 < hops ? prefix + std::to_string(i + 1) : target,
             status);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> LoopbackServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace test_support
