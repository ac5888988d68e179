/*
 * Implements the process's HTTP GET client on top of libcurl, plus a JSON fetch built on it.
 * build_client initialises libcurl once, requires TLS support, fills in proxies from the
 * environment when none are given, and creates a Share that pools connections, resolved names and
 * TLS sessions across threads. Client::get runs a loop of hops. Each hop calls perform, which
 * configures a fresh easy handle whose header, body, progress and pre-request callbacks all feed
 * one Hop object. Hop parses the head, stops at a usable redirect, and forwards body bytes to the
 * caller's BodySink. fetch_bytes applies the URL check, signing, status refusal and a size cap
 * through that sink.
 */
#include "launcher/server/net.h"

#include "platform/text/text.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "launcher/server/api.h"
#include "launcher/server/security.h"

namespace net {

namespace {

// libcurl's receive buffer for every transfer (its default is 16 KiB).
constexpr long kReceiveBuffer = 512L * 1024;

using SteadyClock = std::chrono::steady_clock;

// Only spaces and tabs are stripped, so "  a b\t" becomes "a b"; header_line removes CR and LF
// itself before calling this.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only these five codes count as redirects; 300, 304, 305 and any other code are delivered as
// final responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header line that could smuggle a second header or end the head early.
bool unsafe_header_text(std::string_view s) {
  // The view is built with an explicit length of 3 so that it includes the NUL; a plain literal
  // would stop at the NUL and test only CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Process-wide initialisation of the transfer library, done by the first client build. The
// library is never torn down: the client may live until the process ends.
CURLcode global_init() {
  // call_once makes concurrent first builds initialise libcurl exactly once; a failure code stays
  // stored, so every later build reports it too.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The connection pool, name cache and TLS sessions shared by every request of one client.
class Share {
 public:
  // When curl_share_init fails, handle_ stays null and no options are set; build_client checks
  // handle() and refuses to build the client.
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // libcurl keeps this pointer for the callbacks. The deleted copy operations also suppress the
    // implicit moves, so the object's address cannot change under libcurl.
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_ != nullptr) curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  // The requested access mode is ignored: shared and exclusive access both take the same exclusive
  // mutex for that data kind.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    // Any kind at or beyond CURL_LOCK_DATA_LAST falls back to mutex 0, so the array is never
    // indexed out of range.
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  // One mutex per data kind, so name-cache access does not wait on the connection pool.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Returns the first non-null, non-empty value, or "" when none is set. For example, http_proxy=""
// and HTTP_PROXY="h:8080" give "h:8080". ProxyConfig copies the text into its strings.
const char* first_set(const std::function<const char*(const char*)>& lookup,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

// A linear scan where the first match wins, so later duplicates are never returned. The view
// points into `headers` and is valid only while that vector is unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<uint64_t> ResponseHead::content_length() const {
  // A Transfer-Encoding header of any value voids the stated length.
  if (header("Transfer-Encoding")) return std::nullopt;
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    // Signs, blanks and "+" all reject the value; an empty value was already rejected above.
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Guards n*10+digit against exceeding UINT64_MAX. With "18446744073709551616", n reaches
    // 1844674407370955161 before the last digit 6, which is greater than (UINT64_MAX-6)/10 =
    // 1844674407370955160, so the value is rejected; a final 5 would pass.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

ProxyConfig proxy_config(const std::function<const char*(const char*)>& lookup) {
  // Lower case first, as the transfer library itself reads them; a scheme's own variable before
  // the catch-all.
  return ProxyConfig{
      .http = first_set(lookup, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}),
      .https = first_set(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
      .no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"}),
  };
}

ProxyConfig proxy_config_from_environment() {
  return proxy_config([](const char* name) -> const char* { return std::getenv(name); });
}

// The client owns the Share, so the pool outlives every request made through it.
struct Client::Impl {
  ClientOptions options;
  std::optional<url::Url> test_base;
  Share share;
};

namespace {

// One request/response exchange without redirects: the state that the transfer's callbacks share.
class Hop {
 public:
  // Holds references to url and sink; both outlive the Hop because it lives only inside one
  // perform call.
  Hop(const url::Url& url, const BodySink& sink, std::chrono::milliseconds read_timeout)
      : url_(url), sink_(sink), read_timeout_(read_timeout) {}

  // Outcomes, in the order perform() examines them.
  std::optional<url::Url> redirect_to;  // a redirect response with a usable Location
  std::optional<ResponseHead> head;     // the final response's head, once complete
  bool stopped = false;                 // the sink ended the transfer
  bool idle_timeout = false;            // no data within the read timeout
  // An exception thrown by a sink callback: it cannot cross the transfer library, so the
  // transfer is ended and the exception rethrown once the library has returned.
  std::exception_ptr thrown;

  // Returning fewer bytes than were delivered makes libcurl abort with a write error. That is how
  // a false from header_line or a caught exception ends the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    try {
      return hop->header_line(std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
      hop->thrown = std::current_exception();
      return 0;
    }
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    try {
      return hop->body(std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
      hop->thrown = std::current_exception();
      return 0;
    }
  }
  // libcurl calls this periodically even while no data flows, which is what lets the idle check
  // fire. A nonzero return aborts the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(self)->idle_check() ? 0 : 1;
  }
  // Called once the connection (and any proxy tunnel) stands, just before the request goes out:
  // from here on every wait is a wait for response data.
  static int on_connected(void* self, char*, char*, int, int) {
    auto* hop = static_cast<Hop*>(self);
    hop->waiting_ = true;
    // Restarting the clock here keeps connect and tunnel time from counting against the read
    // timeout.
    hop->last_data_ = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
  }

 private:
  bool header_line(std::string_view line) {
    // Each header line, status lines included, counts as received data for the idle timer.
    last_data_ = SteadyClock::now();
    if (head) return true;            // trailer lines of a chunked body
    if (line.starts_with("HTTP/")) {  // a new response: 1xx heads come before the final one
      // Clearing state drops the headers of any 1xx head. "HTTP/1.1 200 OK" and "HTTP/2 404" yield
      // 200 and 404 from the digits after the first space; with no space, the status stays 0.
      status_ = 0;
      headers_.clear();
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        int code = 0;
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        status_ = code;
      }
      return true;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A blank line ends a head. Status 0 or 1xx means another head follows, so reading continues;
    // otherwise head_complete decides whether the body is read.
    if (line.empty()) return status_ < 200 || head_complete();
    if (line.front() == ' ' || line.front() == '\t') {  // an obsolete continuation line
      // A continuation line that arrives before any header has nothing to join and is dropped.
      if (!headers_.empty()) {
        headers_.back().value += ' ';
        headers_.back().value += trim_blanks(line);
      }
      return true;
    }
    size_t colon = line.find(':');
    // Lines without a colon are ignored rather than failing the transfer.
    if (colon == std::string_view::npos) return true;
    headers_.push_back(Header{std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1)))});
    return true;
  }

  // The final head has arrived. False ends the transfer here, without its body.
  bool head_complete() {
    ResponseHead complete{.status = status_, .url = url_, .headers = std::move(headers_)};
    // Resets the moved-from vector to a known empty state.
    headers_.clear();
    if (is_redirect(status_)) {
      // A redirect with no Location, or one that cannot be parsed against url_, falls through and
      // is delivered to the sink as a final response.
      if (auto location = complete.header("Location")) {
        if (auto target = url::Url::parse(*location, &url_)) {
          redirect_to = std::move(*target);
          // Aborts this hop before its body; perform reports the redirect rather than the write
          // error.
          return false;
        }
      }
    }
    head = std::move(complete);
    if (sink_.on_head && !sink_.on_head(*head)) {
      // Sets stopped so that perform returns an incomplete Transfer instead of an error.
      stopped = true;
      return false;
    }
    return true;
  }

  bool body(std::string_view bytes) {
    last_data_ = SteadyClock::now();
    // Bytes arriving before a final head or after a stop abort the transfer.
    if (!head || stopped) return false;
    // Empty chunks are not passed on; without on_chunk the body is read and discarded.
    if (sink_.on_chunk && !bytes.empty() && !sink_.on_chunk(bytes)) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool idle_check() {
    if (!waiting_) return true;  // still connecting: the connect timeout rules
    // With a 30000 ms read timeout and the last data at t, a progress call at t+30.001 s sets
    // idle_timeout and aborts.
    if (SteadyClock::now() - last_data_ > read_timeout_) {
      idle_timeout = true;
      return false;
    }
    return true;
  }

  const url::Url& url_;
  const BodySink& sink_;
  std::chrono::milliseconds read_timeout_;
  bool waiting_ = false;
  SteadyClock::time_point last_data_ = SteadyClock::now();
  int status_ = 0;
  Headers headers_;
};

enum class HopEnd { Response, Redirect };

// Runs one hop on a fresh easy handle, so no handle state carries over between hops or threads. On
// success, exactly one out-parameter is filled: redirect_to for Redirect, transfer for Response.
std::expected<HopEnd, std::string> perform(const Client::Impl& client, const Request& request,
                                           const url::Url& url, const BodySink& sink,
                                           std::optional<std::chrono::milliseconds> time_left,
                                           std::optional<url::Url>& redirect_to,
                                           std::optional<Transfer>& transfer) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot create a transfer handle"));

  ListPtr headers;
  auto add_header = [&](std::string_view name, std::string_view value) -> bool {
    if (unsafe_header_text(name) || unsafe_header_text(value)) return false;
    // "Name;" is how an empty value is sent; "Name:" alone would remove the header.
    std::string line =
        value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const Header& h : request.headers)
    if (!add_header(h.name, h.value))
      return std::unexpected(fmt::format("invalid request header {}", h.name));
  // Appended after the caller's headers as an open-ended range; for example, 1000 gives
  // "bytes=1000-".
  if (request.range_from && !add_header("Range", fmt::format("bytes={}-", *request.range_from)))
    return std::unexpected(std::string("cannot build the request headers"));

  // Dereferenced unchecked because build_client always sets proxies.
  const ProxyConfig& proxies = *client.options.proxies;
  // Every scheme other than https uses the http proxy.
  const std::string& proxy = url.scheme() == "https" ? proxies.https : proxies.http;

  Hop hop(url, sink, client.options.read_timeout);
  // The buffer and the header list both live in this frame, so they outlive curl_easy_perform as
  // libcurl requires.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.href().c_str());
  // Dot segments are sent unchanged, so the request carries exactly the parsed href.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // get follows redirects itself, so every target passes security::is_allowed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl copies string options, so the temporary may end with this statement.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals, which is needed when several threads transfer at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Set even when empty: an empty proxy or exclusion list keeps the library from reading the
  // environment on its own (it ignores upper-case HTTP_PROXY, for one).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  // A proxy's CONNECT reply headers are not passed to on_header, so Hop sees only the server's
  // heads.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, client.share.handle());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(client.options.connect_timeout.count()));
  // Zero tells libcurl there is no overall limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left ? time_left->count() : 0));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  // A large receive buffer: a package arrives in a few thousand reads instead of tens of thousands.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // Enables the xferinfo callback that drives the idle check.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Hop::on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);

  CURLcode rc = curl_easy_perform(h);
  // A sink's exception takes precedence over whatever code libcurl returned.
  if (hop.thrown) std::rethrow_exception(hop.thrown);
  if (hop.redirect_to) {
    redirect_to = std::move(hop.redirect_to);
    return HopEnd::Redirect;
  }
  // A sink stop leaves rc as a write error but still yields a response marked incomplete. A head
  // followed by a broken body falls through to an error.
  if (hop.head && (rc == CURLE_OK || hop.stopped)) {
    transfer = Transfer{.head = std::move(*hop.head), .complete = rc == CURLE_OK};
    return HopEnd::Response;
  }
  if (hop.idle_timeout)
    return std::unexpected(
        fmt::format("read timed out: no data for {} ms", client.options.read_timeout.count()));
  // libcurl finished without delivering a final head.
  if (rc == CURLE_OK) return std::unexpected(std::string("no response"));
  // libcurl's detailed text is preferred to the generic text for the code.
  if (error_text[0] != '\0') return std::unexpected(std::string(error_text));
  return std::unexpected(std::string(curl_easy_strerror(rc)));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }
const std::optional<url::Url>& Client::test_base() const { return impl_->test_base; }

std::expected<Transfer, std::string> Client::get(const Request& request,
                                                 const BodySink& sink) const {
  std::optional<SteadyClock::time_point> deadline;
  // Computed once, so the limit spans every hop.
  if (request.timeout) deadline = SteadyClock::now() + *request.timeout;

  url::Url url = request.url;
  size_t requested = 1;  // URLs requested in this chain, the request's own included
  for (;;) {
    std::optional<std::chrono::milliseconds> time_left;
    if (deadline) {
      // Rounding up keeps 0.2 ms left as 1 ms rather than failing early; nothing left means no
      // further hop starts.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0)
        return std::unexpected(
            fmt::format("operation timed out after {} ms", request.timeout->count()));
      time_left = left;
    }
    std::optional<url::Url> next;
    std::optional<Transfer> transfer;
    auto end = perform(*impl_, request, url, sink, time_left, next, transfer);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end == HopEnd::Response) return std::move(*transfer);

    // The original URL counts as 1, so redirects are followed from 1 through 4; when the fifth URL
    // answers with another redirect, requested is 5 and the request fails.
    if (requested > 4) return std::unexpected(std::string("too many redirects"));
    // Only redirect targets are checked here; the caller checks the first URL.
    if (!security::is_allowed(*next, impl_->test_base))
      return std::unexpected(fmt::format("redirect to a non-allowed URL: {}", next->href()));
    url = std::move(*next);
    ++requested;
  }
}

Result<ClientHandle> build_client(const std::optional<url::Url>& test_base, ClientOptions options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    return std::unexpected(LError::with_message(
        "err.network",
        fmt::format("cannot initialise the HTTP client: {}", curl_easy_strerror(rc))));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A libcurl without TLS is refused, since https requests could not be made.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected(LError::make("err.network", "the HTTP client has no TLS support"));
  // The environment is read once, here, and kept for the client's life.
  if (!options.proxies) options.proxies = proxy_config_from_environment();

  auto impl = std::make_unique<Client::Impl>();
  if (impl->share.handle() == nullptr)
    return std::unexpected(LError::make("err.network", "cannot create the connection pool"));
  impl->options = std::move(options);
  impl->test_base = test_base;
  return std::make_shared<const Client>(std::move(impl));
}

Result<std::string> fetch_bytes(const url::Url& url, const std::optional<url::Url>& test_base,
                                const Client& client) {
  // Rejected before any request is sent.
  if (!security::is_allowed(url, test_base))
    return std::unexpected(LError::make("err.url_rejected", url.href()));

  Request request{.url = url, .headers = {}, .range_from = {}, .timeout = {}};
  // api::sign receives the bare request; Accept and Cache-Control are appended after whatever it
  // returns.
  request = api::sign(std::move(request));
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.timeout = client.options().json_timeout;

  // Set by the sink callbacks. A refusal makes the callback return false, so get reports an
  // incomplete transfer rather than an error, and this value carries the real reason.
  std::optional<LError> refusal;
  std::string body;
  auto too_large = [&] {
    return LError::with_message("err.manifest_invalid", fmt::format("{}: too large", url.href()));
  };
  BodySink sink{
      .on_head =
          [&](const ResponseHead& head) {
            // A non-2xx status is refused before the body is read.
            if (head.status < 200 || head.status > 299) {
              refusal = LError::with_message(api::error_key(api::server_code(head)),
                                             fmt::format("{}: HTTP {}", url.href(), head.status));
              return false;
            }
            if (auto length = head.content_length()) {
              if (*length > kMaxJsonBytes) {
                refusal = too_large();
                return false;
              }
              // Reserved only after the size check, so at most kMaxJsonBytes is reserved.
              body.reserve(*length);
            }
            return true;
          },
      .on_chunk =
          [&](std::string_view bytes) {
            // Counted as it arrives, so that a body without a stated length never grows past
            // the limit in memory.
            if (bytes.size() > kMaxJsonBytes - body.size()) {
              refusal = too_large();
              return false;
            }
            body.append(bytes);
            return true;
          },
  };
  auto transfer = client.get(request, sink);
  // Checked before the transfer result, because a refusal can accompany either a successful but
  // incomplete transfer or an error.
  if (refusal) return std::unexpected(std::move(*refusal));
  if (!transfer)
    return std::unexpected(
        LError::with_message("err.network", fmt::format("{}: {}", url.href(), transfer.error())));
  return body;
}

}  // namespace net
