// The remote catalogue: what the page shows about the game's releases and the publisher's news,
// fresh from the update server when it answers, otherwise from the copies that the last good
// fetch left on disk.
//
// The two cache files hold the body of the last response of their endpoint that parsed, byte
// for byte as received. They are written only here, each complete file by rename, so a reader
// (the install and repair flows read "manifest.json" at any time) never sees half a file, and
// two catalogue fetches may run at once: the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/server/manifest.h"
#include "launcher/server/net.h"
#include "launcher/shell/error.h"
#include "platform/url/url.h"

namespace catalogue {

// Where the last good documents are kept ("manifest.json" and "news.json" in the folder "cache"
// of the data directory).
struct CataloguePaths {
  std::filesystem::path manifest_cache;
  std::filesystem::path news_cache;
};

// The reply of fetch_remote, members in the order of its JSON form.
struct RemoteData {
  // From the server or the cache; none when neither gave a valid one.
  std::optional<manifest::Manifest> manifest;
  // From the server or the cache; empty when neither gave a valid list.
  std::vector<manifest::NewsItem> news;
  // The server could not be reached or refused the launcher.
  bool offline = false;
  // Seconds since 1970 of the data shown: now when the manifest is fresh, else the modification
  // time of the cache file it came from (the manifest's, else the news').
  std::optional<uint64_t> updatedAt;
  // The first failure: the manifest's if it had one, otherwise the news'.
  std::optional<LError> error;
  // The manifest was fetched from the server and parsed in this call.
  bool manifestFresh = false;

  // Compact JSON: {"manifest":{…}|null,"news":[…],"offline":false,"updatedAt":123|null,
  // "error":{"key":…,"detail":…}|null,"manifestFresh":true}.
  std::string serialize() const;
};

// The bytes of a cache file, read as fd::read_file reads: a regular file of at most
// net::kMaxJsonBytes, the most a fetch accepts. None when it is missing or unreadable, when a
// link, pipe or device stands in its place (refused at once, never waited on), or when it is
// larger.
std::optional<std::string> read_cache(const std::filesystem::path& path);

// Writes one line of the catalogue's course (at level "INFO").
using LogFn = std::function<void(std::string_view)>;

// Fetches the release manifest and the news feed from the server base (the test base when set)
// with both requests in flight at once, and waits for both. Never fails:
//  - a document that arrives and parses is returned and its raw bytes replace its cache file
//    (a failed write is logged as "cache write failed (manifest|news): <system text>");
//  - otherwise the failure is logged ("manifest unavailable: {}", "news unavailable: {}") and
//    the cache file is read instead (read_cache), if it parses; a cache file that is missing,
//    unreadable or invalid is passed over silently;
//  - offline is set by "err.clock", "err.network", "err.http_status" or "err.api_refused" from
//    the manifest, and by "err.network" or "err.http_status" from the news; other keys (invalid
//    documents, refused URLs) leave it alone.
// Thread-safe: any number of calls may run at once. `log` is called on the calling thread.
RemoteData fetch_remote(const CataloguePaths& paths, const std::optional<url::Url>& test_base,
                        const net::Client& client, const LogFn& log);

}  // namespace catalogue
