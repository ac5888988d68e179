// The loopback update server: real HTTP/1.1 on 127.0.0.1, on an ephemeral port, for as long as
// the object lives. It serves, below its base (by default "http://127.0.0.1:<port>/"):
//   launch/api/manifest.php   the release manifest, from settable bytes (404 until set)
//   launch/news.json          the news feed, from settable bytes (404 until set)
//   launch/api/download.php   signed downloads: the request-signing headers are checked and a
//                             refusal answers with "x-norva-error" (403 "launcher", "clock" or
//                             "signature"; 404 "not_found" for an unknown platform, version or
//                             file); a Range "bytes=<from>-" or "bytes=<from>-<to>" is honoured
//                             with 206 and Content-Range (416 past the end); a download may
//                             be bytes held here or a file streamed from disk
// plus any number of fixed or computed routes and redirects, which take precedence. Every
// request is recorded as it arrived, headers in order.
//
// All setters may be called while requests are being served; they take effect for the next
// request. Answers without Content-Length can be had with Reply::chunked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd/file.h"
#include "tests/support/raw_server.h"

namespace test_support {

// An answer of a route.
struct Reply {
  int status = 200;
  // Sent in addition to the server's own (Content-Length, Content-Type, Keep-Alive...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/octet-stream";
  // Sent with "Transfer-Encoding: chunked" and no Content-Length.
  bool chunked = false;
  // When set, the body is `length` bytes of this file from `offset` on, read from disk a little
  // at a time as the peer takes them (`body` is then not sent).
  struct FileSlice {
    std::shared_ptr<const fd::File> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::optional<FileSlice> file = std::nullopt;
};

class LoopbackServer {
 public:
  struct Options {
    // The path below which the update server's endpoints live; starts and ends with "/".
    std::string prefix = "/";
    // The port on 127.0.0.1; 0 takes a free one. A fixed port already in use fails.
    uint16_t port = 0;
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin() followed by the prefix: the value for NORVA_LAUNCH_BASE.
  std::string base() const;
  // base() followed by `rel` ("launch/news.json").
  std::string url(std::string_view rel) const;

  void set_manifest(std::string bytes);
  void set_news(std::string bytes);
  // What the download endpoint serves for platform, version and file word; the word "archive"
  // stands for requests without a `file` parameter (the game package).
  void set_download(std::string platform, std::string version, std::string file, std::string bytes);
  // The same served from the file at `path`, opened at each request (its size then is the
  // download's size) and streamed from disk, so that nothing of it is held here whatever its
  // size. A file that cannot be opened as a regular file answers 404 "not_found".
  void set_download_file(std::string platform, std::string version, std::string file,
                         std::filesystem::path path);
  // The release manifest and the news at once: no request sees one without the other.
  void set_documents(std::string manifest, std::string news);

  // The request-signing key the endpoint checks with (default: the key the launcher is built
  // with, computed here independently).
  void set_signing_key(const std::array<uint8_t, 32>& key);
  // The server's clock in Unix seconds (default: the system clock), and how far a request's
  // time may lie from it before "clock" is answered (default 300 s).
  void set_server_time(std::optional<int64_t> unix_secs);
  void set_max_clock_skew(std::chrono::seconds skew);
  // Launcher versions accepted in "X-Norva-Launcher" (default {"0.3.0"}); others get "launcher".
  void set_accepted_launchers(std::vector<std::string> versions);
  // Whether downloads honour Range (default true); false answers 200 with the whole file.
  void set_honour_range(bool honour);

  // Routes for an exact path (absolute, as sent, without the query), before the endpoints.
  void route(std::string path, Handler handler);
  void route(std::string path, Reply reply);
  // A redirect from `path` to `location` (sent verbatim).
  void redirect(std::string path, std::string location, int status = 302);
  // A chain of `hops` redirects: "<prefix>0" → "<prefix>1" → … → "<prefix><hops-1>" →
  // `target`. A request for "<prefix>0" meets exactly `hops` redirect responses.
  void redirect_chain(const std::string& prefix, int hops, const std::string& target,
                      int status = 302);

  // Requests received, in order.
  std::vector<RecordedRequest> requests() const;
  // Those whose path is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  struct State;
  class Http;
  std::shared_ptr<State> state_;
  std::unique_ptr<Http> http_;
};

// The request-signing key the launcher is built with: the XOR of its two build-time tables.
std::array<uint8_t, 32> build_signing_key();

}  // namespace test_support
