#include "launcher/server/catalogue.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>
#include <utility>

#include "launcher/server/api.h"
#include "launcher/server/security.h"
#include "launcher/shell/write_atomic.h"
#include "platform/fd/disk.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace catalogue {

namespace fs = std::filesystem;

namespace {

// The failures that mean "the server could not be reached or refused us", per document.
bool manifest_offline(const LError& e) {
  return e.key == "err.clock" || e.key == "err.network" || e.key == "err.http_status" || e.key == "err.api_refused";
}
bool news_offline(const LError& e) { return e.key == "err.network" || e.key == "err.http_status"; }

// The file's modification time in whole seconds since 1970; none when it cannot be read or lies
// before 1970.
std::optional<uint64_t> modified_unix(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

// Writes a cached copy. The cache folder is the launcher's own: it is opened once and the copy
// written in that open folder; when a link stands in its place, nothing is written through it
// (the rename would replace a file of the same name in someone else's folder), and the copy is
// then simply not kept.
Result<void> write_cache(const fs::path& path, std::string_view bytes) {
  auto folder = fd::make_own_folder(fd::real_disk(), path.parent_path());
  if (!folder) {
    if (folder.error() == fd::FileError::symbolic_link)
      return std::unexpected(LError::make("err.disk", text::from_utf8_lossy(path.parent_path().native()) +
                                                          ": is a symbolic link"));
    return std::unexpected(LError::io("err.disk", folder.error()));
  }
  return files::write_atomic_at(folder->fd(), path.filename().string(), bytes);
}

}  // namespace

std::optional<std::string> read_cache(const fs::path& path) {
  auto bytes = fd::read_file(path, net::kMaxJsonBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string RemoteData::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("manifest");
  json::write(w, manifest);
  w.key("news");
  json::write(w, news);
  w.key("offline");
  w.boolean(offline);
  w.key("updatedAt");
  json::write(w, updatedAt);
  w.key("error");
  if (error)
    w.raw(error->serialize_json());
  else
    w.null();
  w.key("manifestFresh");
  w.boolean(manifestFresh);
  w.end_object();
  return w.take();
}

RemoteData fetch_remote(const CataloguePaths& paths, const std::optional<url::Url>& test_base,
                        const net::Client& client, const LogFn& log) {
  const url::Url base = security::base_url(test_base);
  const url::Url manifest_url = api::endpoint(base, api::kManifestPath);
  const url::Url news_url = api::endpoint(base, api::kNewsPath);

  // The news request runs on a thread of its own beside the manifest request; the thread is
  // joined before either answer is looked at. Should no thread be available, the two requests
  // are made one after the other.
  std::optional<Result<std::string>> news_body;
  Result<std::string> manifest_body;
  {
    std::jthread news_fetch;
    try {
      news_fetch = std::jthread([&] { news_body.emplace(net::fetch_bytes(news_url, test_base, client)); });
    } catch (const std::system_error&) {
    }
    manifest_body = net::fetch_bytes(manifest_url, test_base, client);
  }
  if (!news_body) news_body.emplace(net::fetch_bytes(news_url, test_base, client));

  RemoteData reply;

  Result<manifest::Manifest> fresh = manifest_body ? manifest::parse_manifest(*manifest_body, test_base)
                                                   : Result<manifest::Manifest>(std::unexpected(manifest_body.error()));
  if (fresh) {
    if (auto written = write_cache(paths.manifest_cache, *manifest_body); !written)
      log("cache write failed (manifest): " + written.error().detail);
    reply.manifest = std::move(*fresh);
    reply.manifestFresh = true;
    reply.updatedAt = api::now_unix();
  } else {
    LError e = std::move(fresh.error());
    log("manifest unavailable: " + e.text());
    if (manifest_offline(e)) reply.offline = true;
    reply.error = std::move(e);
    if (auto bytes = read_cache(paths.manifest_cache)) {
      if (auto cached = manifest::parse_manifest(*bytes, test_base)) {
        reply.manifest = std::move(*cached);
        reply.updatedAt = modified_unix(paths.manifest_cache);
      }
    }
  }

  Result<std::vector<manifest::NewsItem>> news =
      *news_body ? manifest::parse_news(**news_body, test_base)
                 : Result<std::vector<manifest::NewsItem>>(std::unexpected(news_body->error()));
  if (news) {
    if (auto written = write_cache(paths.news_cache, **news_body); !written)
      log("cache write failed (news): " + written.error().detail);
    reply.news = std::move(*news);
  } else {
    LError e = std::move(news.error());
    log("news unavailable: " + e.text());
    if (news_offline(e)) reply.offline = true;
    if (auto bytes = read_cache(paths.news_cache)) {
      if (auto cached = manifest::parse_news(*bytes, test_base)) {
        reply.news = std::move(*cached);
        if (!reply.updatedAt) reply.updatedAt = modified_unix(paths.news_cache);
      }
    }
    if (!reply.error) reply.error = std::move(e);
  }
  return reply;
}

}  // namespace catalogue
