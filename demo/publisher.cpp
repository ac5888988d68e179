/*
 * Builds a signed release from a game folder and publishes it in two steps. stage writes and
 * flushes every file into a fresh staging directory; make_current, holding the flock on the
 * publishers' lock file, checks the version again and renames that directory to the next free
 * number with RENAME_NOREPLACE. A Staged value owns the staging directory and removes it unless
 * the rename succeeded. wait_until_served then polls the server's manifest endpoint, compares the
 * body with the manifest.json of this or a later publication, and probes the port to tell a
 * missing server from a slow one.
 */
#include "demo/publisher.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "demo/publications.h"
#include "guard/digest.h"
#include "launcher/server/api.h"
#include "launcher/server/net.h"
#include "launcher/server/security.h"
#include "launcher/server/version.h"
#include "launcher/shell/write_atomic.h"
#include "platform/fd/file.h"
#include "platform/fd/regular.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"

namespace demo {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write(const fs::path& file, std::string_view bytes) {
  auto written = files::write_atomic(file, bytes);
  // The path is put in front of write_atomic's error so the refusal names which staged file
  // failed.
  if (!written) return std::unexpected(file.string() + ": " + written.error().text());
  return {};
}

// Refuses `version` of release `name` when it is not above the version of publication `current`.
std::expected<void, std::string> above(const std::string& name, const std::string& version,
                                       const std::optional<PublicationName>& current) {
  // A version below the one served would be offered as the latest beside a newer one installed;
  // the same version again would give one version two different packages.
  if (current && version::compare(version, current->version) != std::weak_ordering::greater)
    return std::unexpected(fmt::format("{} {} is not above {}, the version served: give a version above {}", name,
                                       version, current->version, current->version));
  return {};
}

// Only ASCII letters, digits, '.', '+' and '-' pass, and the first character may not be '.'. The
// version is therefore one plain path component: it has no '/', cannot be "." or "..", and cannot
// look like a hidden staging folder.
bool folder_safe(std::string_view version) {
  if (version.empty() || version.front() == '.') return false;
  for (char c : version) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

json::Value entry(const std::string& url, const std::string& bytes) {
  // Each downloadable file is described by its URL, the hex SHA-256 of its bytes and its size in
  // bytes.
  return json::Object{{"url", url}, {"sha256", integrity::sha256_hex(bytes)}, {"size", bytes.size()}};
}

json::Value macos_only(json::Value file) {
  // Only a macOS build is published; the windows slot is written as JSON null.
  return json::Object{{"macos", std::move(file)}, {"windows", nullptr}};
}

std::string release_manifest(const Publication& p, const std::string& name, const std::string& base,
                             const test_support::SignedRelease& r) {
  // The download endpoint's query needs no encoding: the version is made of safe characters.
  const std::string package_url = base + "launch/api/download.php?platform=macos&version=" + p.version;
  // The date is the first ten characters of p.time, its YYYY-MM-DD part. The integrity file uses
  // the same download URL with &file=integrity appended.
  json::Object latest{
      {"version", p.version},
      {"date", p.time.substr(0, 10)},
      {"notes", json::Object{{"fr", fmt::format("{} {}, publié sur cette machine par la démo.", name, p.version)},
                             {"en", fmt::format("{} {}, published on this machine by the demo.", name, p.version)}}},
      {"downloads", macos_only(entry(package_url, r.package))},
      {"integrity", macos_only(entry(package_url + "&file=integrity", r.integrity))}};
  // game and channel are fixed values whatever the release name; the release name appears only in
  // the notes.
  return json::to_string_pretty(json::Value(json::Object{
      {"schema", 2}, {"game", "NORVA 7316"}, {"channel", "demo"}, {"latest", std::move(latest)}}));
}

// The news item's body: the demo's own game says what it is about; of any other game, nothing is
// known but its name.
json::Value news_body(const std::string& name, const std::string& version) {
  // This is an exact comparison with the folder name, so a folder named differently, even only by
  // case, gets the generic texts.
  if (name == kDemoGame)
    return json::Object{
        {"fr", "Allumez tous les feux du port. Version " + version + ", signée avec la clé de démonstration."},
        {"en", "Light every lamp of the harbour. Version " + version + ", signed with the demo key."}};
  return json::Object{{"fr", fmt::format("Une nouvelle version de {}, publiée sur cette machine par la démo. "
                                         "Version {}, signée avec la clé de démonstration.",
                                         name, version)},
                      {"en", fmt::format("A new release of {}, published on this machine by the demo. "
                                         "Version {}, signed with the demo key.",
                                         name, version)}};
}

// The current publication's feed with this version's item in front (an earlier item of the same
// version is replaced).
std::expected<std::string, std::string> news_with(const Publication& p, const std::string& name) {
  json::Array items;
  // With nothing published the feed starts empty. Otherwise the current feed must parse and hold
  // an "items" array, or staging is refused so that its earlier items are not dropped.
  if (auto current = current_publication(p.served)) {
    const fs::path file = publications_folder(p.served) / current->folder / "news.json";
    auto old = json::parse<json::Value>(test_support::read_file(file));
    const json::Value* list = old ? old->find("items") : nullptr;
    if (!list || !list->as_array()) return std::unexpected(file.string() + ": not a news feed of the demo");
    items = *list->as_array();
  }
  const std::string id = "release-" + p.version;
  // Dropping any item whose id is "release-<version>" keeps exactly one item for this version, the
  // one inserted at the front below.
  std::erase_if(items, [&](const json::Value& item) {
    const json::Value* item_id = item.find("id");
    return item_id && item_id->as_string() && *item_id->as_string() == id;
  });
  items.insert(items.begin(),
               json::Object{{"id", id},
                            {"date", p.time},
                            {"tag", "update"},
                            {"title", json::Object{{"fr", name + " " + p.version + " est disponible"},
                                                   {"en", name + " " + p.version + " is out"}}},
                            {"body", news_body(name, p.version)}});
  return json::to_string_pretty(json::Value(json::Object{{"schema", 1}, {"items", std::move(items)}}));
}

// Flushes the folder's entries to stable storage; false when it cannot.
bool flush_folder(const fs::path& folder) {
  // fsync on a directory descriptor makes its entries durable: the files just created in it, or an
  // entry renamed into it.
  fd::File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.is_open() && ::fsync(dir.fd()) == 0;
}

// Whether something accepts connections at the base's host and port. False only when no address
// of the host takes the connection: refused, unreachable, or no address at all. A connection
// still being set up after `patience` counts as accepted: a server that is slow to accept is
// still a server.
bool accepts_connections(const url::Url& base, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  std::string host(base.host().value_or(""));
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1", the form getaddrinfo takes.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // With no explicit port and no known default for the scheme, the port string becomes "0".
  const std::string port = std::to_string(base.port_or_known_default().value_or(0));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Each resolved address is tried in turn with a non-blocking socket, so one connect waits at
  // most `patience` before the result is decided.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd::File sock(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!sock.is_open()) continue;
    if (::connect(sock.fd(), a->ai_addr, a->ai_addrlen) == 0) return true;
    // Any immediate error other than EINPROGRESS, such as refused or unreachable, moves on to the
    // next address.
    if (errno != EINPROGRESS) continue;
    pollfd p{sock.fd(), POLLOUT, 0};
    // patience.count() is in milliseconds, the unit poll's timeout takes. A poll failure (-1)
    // falls through to the next address.
    const int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
    if (ready == 0) return true;
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also turns writable when the connect fails, so SO_ERROR decides: 0 means connected,
    // anything else (for example ECONNREFUSED) tries the next address.
    if (ready == 1 && ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return true;
  }
  return false;
}

}  // namespace

Staged::Staged(Staged&& other) noexcept
    : served_(std::move(other.served_)),
      version_(std::move(other.version_)),
      name_(std::move(other.name_)),
      folder_(std::move(other.folder_)) {
  // Emptying the moved-from folder_ leaves only the new owner to remove the staging folder in its
  // destructor.
  other.folder_.clear();
}

Staged::~Staged() {
  std::error_code ec;
  // Errors are ignored because a destructor cannot report them. An empty folder_, whether moved
  // from or already made current, means there is nothing to remove.
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::string release_name(const fs::path& from) {
  std::error_code ec;
  // Normalizing the absolute path turns "games/x/" or "." into a path ending in a separator, whose
  // filename is empty. The parent is then taken, so both yield the folder's own name, "x" in the
  // first case.
  fs::path folder = fs::absolute(from, ec).lexically_normal();
  if (ec) folder = from.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  return text::from_utf8_lossy(folder.filename().string());
}

std::expected<void, std::string> check_version(const Publication& p) {
  // folder_safe runs before version::parse so that an accepted text is also a usable folder-name
  // component.
  if (!folder_safe(p.version) || !version::parse(p.version))
    return std::unexpected("not a version for a release: \"" + p.version + "\"");
  // This compares against the current publication as read now, without the lock; make_current
  // repeats the comparison while holding it.
  return above(release_name(p.from), p.version, current_publication(p.served));
}

std::expected<PublishLock, std::string> lock_publishing(const fs::path& served) {
  const fs::path path = publish_lock_file(served);
  std::error_code ec;
  // The publications folder may not exist before the first publish, and the lock file lives inside
  // it.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  auto file = fd::open_regular(path, O_RDWR | O_CREAT, 0644);
  if (!file) return std::unexpected(path.string() + ": " + file.error().message());
  // flock blocks until any other holder closes its descriptor; a signal interrupting the wait
  // (EINTR) simply retries.
  while (::flock(file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  // The descriptor moves into the PublishLock, so the lock lasts exactly as long as that value.
  return PublishLock(std::move(*file));
}

std::expected<Staged, std::string> stage(const Publication& p) {
  // The version is checked first, so a refused version writes nothing at all.
  if (auto checked = check_version(p); !checked) return std::unexpected(checked.error());
  std::optional<url::Url> base = security::parse_base(p.base);
  if (!base) return std::unexpected("not an http or https server base: \"" + p.base + "\"");
  auto files = test_support::read_tree(p.from);
  if (!files) return std::unexpected(files.error());
  if (!files->contains(p.main))
    return std::unexpected(fmt::format("{}: no main file \"{}\"", p.from.string(), p.main));
  const std::string name = release_name(p.from);
  // The news feed is built before the staging folder exists, so a foreign feed is refused with
  // nothing to clean up.
  auto news = news_with(p, name);
  if (!news) return std::unexpected(news.error());

  const fs::path all = publications_folder(p.served);
  std::error_code ec;
  fs::create_directories(all, ec);
  // mkdtemp replaces XXXXXX in place, hence the mutable string. The ".staging-" prefix fails
  // parse_publication, so the folder is never listed or served.
  std::string folder = (all / ".staging-XXXXXX").string();
  if (ec || ::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(all.string() + ": " + (ec ? ec.message() : std::strerror(errno)));
  // From here on, every early return destroys staged, and its destructor removes the half-written
  // folder.
  Staged staged(p.served, p.version, name, folder);

  const test_support::SignedRelease r = test_support::signed_release(p.version, std::move(*files), p.main, p.key);
  // manifest.json is written after these, from the same package and integrity bytes held in r, so
  // its sizes and hashes match the files beside it.
  const std::pair<const char*, const std::string*> written[] = {{"package.tar.gz", &r.package},
                                                                 {"integrity.json", &r.integrity},
                                                                 {"news.json", &*news},
                                                                 {"name.txt", &name}};
  for (auto [file, bytes] : written) {
    if (auto w = write(staged.folder() / file, *bytes); !w) return std::unexpected(w.error());
  }
  if (auto w = write(staged.folder() / "manifest.json", release_manifest(p, name, base->href(), r)); !w)
    return std::unexpected(w.error());
  // Flushing before returning makes every written file's directory entry durable before the rename
  // can make the publication current.
  if (!flush_folder(staged.folder())) return std::unexpected(staged.folder().string() + ": " + std::strerror(errno));
  return staged;
}

std::expected<fs::path, std::string> make_current(Staged staged) {
  const fs::path all = publications_folder(staged.served_);
  // Held from the check to the rename: no other publisher makes a publication current between.
  auto lock = lock_publishing(staged.served_);
  if (!lock) return std::unexpected(lock.error());
  // The rename never replaces a publication: a number taken all the same (by something that does
  // not take the lock) is checked against, and the next one is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The current publication is read again on each attempt. After EEXIST, the rival folder is the
    // highest, so the next number lies above it and this version is checked against that rival's
    // version too.
    auto current = current_publication(staged.served_);
    if (auto checked = above(staged.name_, staged.version_, current); !checked)
      return std::unexpected(checked.error());
    // With publications 1 to 7, version 2.0 targets "000008-2.0"; with none published it targets
    // "000001-2.0".
    const fs::path target = all / publication_folder(current ? current->number + 1 : 1, staged.version_);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting a folder already at the target;
    // renameat2 is Linux-specific.
    if (::renameat2(AT_FDCWD, staged.folder_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // Clearing folder_ stops the destructor from removing what is now the published folder.
      staged.folder_.clear();
      flush_folder(all);  // the publication is current already; a failed flush only delays its durability
      return target;
    }
    // Only EEXIST leads to another attempt. Any other failure is refused, and staged's destructor
    // then removes the staging folder.
    if (errno != EEXIST) return std::unexpected(target.string() + ": " + std::strerror(errno));
  }
  // After 100 taken numbers in a row the staged folder is dropped, and the destructor removes it.
  return std::unexpected(all.string() + ": no free publication number");
}

std::expected<fs::path, std::string> publish(const Publication& p) {
  auto staged = stage(p);
  if (!staged) return std::unexpected(staged.error());
  return make_current(std::move(*staged));
}

std::expected<Uptake, std::string> wait_until_served(const std::string& base, const fs::path& served,
                                                     const PublicationName& mine, std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  auto parsed = security::parse_base(base);
  if (!parsed) return std::unexpected("not an http or https server base: \"" + base + "\"");
  // Each request may take what is left of the limit, and at least this long: a server that is slow
  // to answer is waited for, and the last request is not cut short.
  constexpr milliseconds kRequestLimit = std::chrono::seconds(15);
  // The demo's own server on this machine: never through a proxy.
  auto client = net::build_client(std::nullopt, net::ClientOptions{.connect_timeout = std::chrono::seconds(5),
                                                                    .read_timeout = std::max(limit, kRequestLimit),
                                                                    .json_timeout = kRequestLimit,
                                                                    .proxies = net::ProxyConfig{}});
  if (!client) return std::unexpected(client.error().text());
  const fs::path all = publications_folder(served);
  // The server's body is compared byte for byte with this publication's manifest.json, so only an
  // identical answer counts as serving it.
  const std::string own = test_support::read_file(all / mine.folder / "manifest.json");
  // steady_clock keeps changes to the wall clock from shortening or stretching the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last;  // what the server did on the last request, for the refusal at the limit
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    const net::Request request{.url = api::endpoint(*parsed, api::kManifestPath),
                               .headers = {},
                               .range_from = {},
                               .timeout = std::max(left, kRequestLimit)};
    std::string body;
    auto got = (*client)->get(request, net::BodySink{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                                                       body += chunk;
                                                       // Returning false stops the download once the body
                                                       // passes kMaxJsonBytes. The incomplete result is
                                                       // then reported below as an oversized manifest.
                                                       return body.size() <= net::kMaxJsonBytes;
                                                     }});
    if (got && got->complete && got->head.status == 200) {
      if (body == own) return Uptake{Uptake::Kind::served, mine.version};
      // Only publications numbered after mine are matched. A server still answering an earlier
      // manifest has not taken this one up yet, so it is asked again.
      for (const PublicationName& later : publications(served)) {
        if (later.number > mine.number && test_support::read_file(all / later.folder / "manifest.json") == body)
          return Uptake{Uptake::Kind::later, later.version};
      }
      last = fmt::format("still answers another release manifest: is it serving {}?", served.string());
    } else if (got) {
      last = got->complete ? fmt::format("answers HTTP {} for its release manifest", got->head.status)
                           : std::string("answers a release manifest larger than any of ours");
    } else if (!accepts_connections(*parsed)) {
      return Uptake{Uptake::Kind::no_server, {}};
    } else {
      last = fmt::format("accepts connections but has not answered ({})", got.error());
    }
    // The limit is checked only after a request, so even a zero limit makes at least one request.
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(fmt::format("after {:g} s the server at {} {}", static_cast<double>(limit.count()) / 1000,
                                         base, last));
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // gmtime_r gives UTC; tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace demo
