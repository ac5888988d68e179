/*
 * Tests fetch_remote against local HTTP servers on the loopback interface. Each test starts a
 * server that answers the manifest path "/launch/api/manifest.php" and the news path
 * "/launch/news.json" in a chosen way, and prepares a temporary cache folder, with cached copies
 * and their modification times where wanted. It then builds a client with long timeouts aimed at
 * that server, calls fetch_remote, and checks the reply, the log lines and the cache files left
 * behind. The table test crosses server answers with cache states; the others cover the file type
 * and size of a cache file, the first error's text, both requests being in flight at once, a
 * failed cache write, concurrent fetches against a reader, and the JSON form of the reply.
 */
#include "launcher/server/catalogue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "launcher/server/api.h"
#include "launcher/server/security.h"
#include "tests/support/eventually.h"
#include "tests/support/fifo.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalogue::RemoteData;
using test_support::Connection;
using test_support::LoopbackServer;
using test_support::RawServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A minimal schema-1 manifest whose only varying field is latest.version, spliced into the JSON as
// raw text. The tests tell which copy reached the reply by that version: "1.2.0" from the server,
// "1.1.0" from the cache.
std::string manifest_doc(const std::string& version) {
  return R"({"schema":1,"game":"NORVA 7316","channel":"alpha","latest":{"version":")" + version + R"("}})";
}
// A feed of one item whose id tells the server's copy ("fresh") from the cache's ("cached").
std::string news_doc(const std::string& id) {
  return R"({"schema":1,"items":[{"id":")" + id + R"(","date":"2024-05-01","tag":"update","title":{"fr":"Titre","en":"Title"}}]})";
}

const std::string kServerManifest = manifest_doc("1.2.0");
const std::string kCachedManifest = manifest_doc("1.1.0");
const std::string kServerNews = news_doc("fresh");
const std::string kCachedNews = news_doc("cached");
// The two times differ so that updatedAt shows which cache file's modification time was used.
constexpr int64_t kManifestTime = 1'700'000'000;
constexpr int64_t kNewsTime = 1'600'000'000;

// Sets both the access and the modification time to `secs`, which may be negative. An ASSERT
// failure returns only from this helper, not from the calling test.
void set_mtime(const fs::path& path, int64_t secs) {
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Builds a complete response with a Content-Length taken from the body. Each header in `extra`
// must end in "\r\n", as the clock case's header does.
std::string http(int status, std::string_view reason, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}", status,
                     reason, extra, body.size(), body);
}

net::ClientHandle client_for(const std::optional<url::Url>& base) {
  // Limits that only a hang reaches: no test here waits for one.
  auto built = net::build_client(base, net::ClientOptions{.connect_timeout = test_support::kPatience,
                                                          .read_timeout = test_support::kPatience,
                                                          .json_timeout = test_support::kPatience,
                                                          .proxies = net::ProxyConfig{}});
  EXPECT_TRUE(built.has_value());
  return *built;
}

// The cache folder and the log lines of one test.
struct Cache {
  // Declared before `paths`, so the folder exists when the paths are built from it.
  TempDir dir;
  catalogue::CataloguePaths paths{dir / "cache/manifest.json", dir / "cache/news.json"};
  std::mutex mu;
  std::vector<std::string> lines;
  // Guarded by `mu` because ConcurrentFetchesNeverLeaveAHalfWrittenCache shares one Cache between
  // two fetching threads. The lambda captures `this`, so a Cache must stay where it was built.
  catalogue::LogFn log = [this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
};

// Returns "none" for a missing manifest, the same word the table uses for "nothing expected".
std::string manifest_version(const RemoteData& r) { return r.manifest ? r.manifest->latest.version : "none"; }
// Joins the item ids with commas, e.g. "fresh" or "a,b"; an empty list gives "none".
std::string news_ids(const RemoteData& r) {
  std::string ids;
  for (const auto& item : r.news) ids += (ids.empty() ? "" : ",") + item.id;
  return ids.empty() ? "none" : ids;
}

// ---------------------------------------------------------------------------------------------

enum class Answer { Valid, NotJson, BadSchema, NotFound, Clock, Unreachable };

struct Case {
  const char* name;
  Answer manifest;
  Answer news;
  bool manifest_cached = false;
  bool news_cached = false;
  // Set to -100 in one case to check the fallback to the news cache's time.
  int64_t manifest_time = kManifestTime;  // of the cached "manifest.json"
  // Expected: the manifest's version and the news ids ("none" for nothing), offline, the error's
  // key ("" for none), updatedAt ("now", a number, or "null"), and the log lines' beginnings.
  std::string manifest_version;
  std::string news_ids;
  bool offline;
  std::string error;
  std::string updated;
  std::vector<std::string> logs;
};

// Each case gets its own server, client and cache folder, so no state carries over between cases.
TEST(Catalogue, ServerAnswersAndCacheFallbacks) {
  const std::string now = "now";
  const std::string at_manifest = std::to_string(kManifestTime);
  const std::string at_news = std::to_string(kNewsTime);
  // Worked case, "news refused for the clock": the manifest is fresh, so the first error is the
  // news' err.clock. offline stays false because err.clock from the news does not set it, and
  // updatedAt is now. In "manifest cache time before 1970", the manifest cache's time of -100
  // cannot be given as seconds since 1970, so updatedAt is the news cache's 1600000000.
  const Case cases[] = {
      {"both documents fresh, caches replaced", Answer::Valid, Answer::Valid, true, true, kManifestTime, "1.2.0",
       "fresh", false, "", now, {}},
      {"server unreachable, both caches", Answer::Unreachable, Answer::Unreachable, true, true, kManifestTime,
       "1.1.0", "cached", true, "err.network", at_manifest,
       {"manifest unavailable: err.network: ", "news unavailable: err.network: "}},
      {"server unreachable, no cache", Answer::Unreachable, Answer::Unreachable, false, false, kManifestTime, "none",
       "none", true, "err.network", "null",
       {"manifest unavailable: err.network: ", "news unavailable: err.network: "}},
      {"manifest not JSON, its cache kept", Answer::NotJson, Answer::Valid, true, false, kManifestTime, "1.1.0",
       "fresh", false, "err.manifest_invalid", at_manifest, {"manifest unavailable: err.manifest_invalid: "}},
      {"manifest fresh, news unreachable from its cache", Answer::Valid, Answer::Unreachable, false, true,
       kManifestTime, "1.2.0", "cached", true, "err.network", now, {"news unavailable: err.network: "}},
      {"manifest fresh, news of an unknown format", Answer::Valid, Answer::BadSchema, false, false, kManifestTime,
       "1.2.0", "none", false, "err.news_invalid", now, {"news unavailable: err.news_invalid: schema 2"}},
      {"manifest refused for the clock", Answer::Clock, Answer::Valid, false, false, kManifestTime, "none", "fresh",
       true, "err.clock", "null", {"manifest unavailable: err.clock: "}},
      {"news refused for the clock", Answer::Valid, Answer::Clock, false, false, kManifestTime, "1.2.0", "none",
       false, "err.clock", now, {"news unavailable: err.clock: "}},
      {"both missing on the server", Answer::NotFound, Answer::NotFound, false, false, kManifestTime, "none", "none",
       true, "err.http_status", "null",
       {"manifest unavailable: err.http_status: ", "news unavailable: err.http_status: "}},
      {"manifest cache time before 1970: the news cache's time", Answer::Unreachable, Answer::Unreachable, true, true,
       -100, "1.1.0", "cached", true, "err.network", at_news,
       {"manifest unavailable: err.network: ", "news unavailable: err.network: "}},
      {"no manifest anywhere, news from its cache", Answer::NotJson, Answer::Unreachable, false, true, kManifestTime,
       "none", "cached", true, "err.manifest_invalid", at_news,
       {"manifest unavailable: err.manifest_invalid: ", "news unavailable: err.network: "}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves requests on one connection until it ends; a request for any other path closes it.
    RawServer raw([&](Connection& conn) {
      while (auto request = conn.read_request()) {
        bool is_manifest = request->path == "/launch/api/manifest.php";
        bool is_news = request->path == "/launch/news.json";
        if (!is_manifest && !is_news) return;
        std::string reply;
        switch (is_manifest ? c.manifest : c.news) {
          case Answer::Valid:
            reply = http(200, "OK", is_manifest ? kServerManifest : kServerNews);
            break;
          case Answer::NotJson:
            reply = http(200, "OK", "<html>maintenance</html>");
            break;
          case Answer::BadSchema:
            reply = http(200, "OK", R"({"schema":2,"items":[]})");
            break;
          case Answer::NotFound:
            reply = http(404, "Not Found", "");
            break;
          case Answer::Clock:
            // The header marks the refusal as caused by the clock, which the client reports as
            // err.clock.
            reply = http(403, "Forbidden", "clock", "x-norva-error: clock\r\n");
            break;
          case Answer::Unreachable:
            // The client sees a connection closed with no answer and reports err.network.
            return;  // the connection closes without an answer
        }
        if (!conn.send(reply)) return;
      }
    });
    // The same base builds the client and is passed as the test base, so fetch_remote sends its
    // requests to this server.
    const auto base = security::parse_base(raw.base());
    const auto client = client_for(base);
    Cache cache;
    if (c.manifest_cached) {
      write_file(cache.paths.manifest_cache, kCachedManifest);
      set_mtime(cache.paths.manifest_cache, c.manifest_time);
    }
    if (c.news_cached) {
      write_file(cache.paths.news_cache, kCachedNews);
      set_mtime(cache.paths.news_cache, kNewsTime);
    }

    // The call is bracketed by two readings of the clock, so "now" is checked as falling in that
    // range without controlling the clock.
    const uint64_t before = api::now_unix();
    RemoteData r = catalogue::fetch_remote(cache.paths, base, *client, cache.log);
    const uint64_t after = api::now_unix();

    EXPECT_EQ(c.manifest_version, manifest_version(r));
    EXPECT_EQ(c.news_ids, news_ids(r));
    EXPECT_EQ(c.offline, r.offline);
    EXPECT_EQ(c.error, r.error ? r.error->key : "");
    // manifestFresh is expected exactly when the server's manifest was valid.
    EXPECT_EQ(c.manifest == Answer::Valid, r.manifestFresh);
    if (c.updated == "now") {
      ASSERT_TRUE(r.updatedAt.has_value());
      EXPECT_LE(before, *r.updatedAt);
      EXPECT_GE(after, *r.updatedAt);
    } else {
      EXPECT_EQ(c.updated, r.updatedAt ? std::to_string(*r.updatedAt) : "null");
    }
    // On a count mismatch, every line logged is printed. Lines are then compared by their
    // beginning only, because the detail after the key (a URL or a system message) varies; the
    // bad-schema case's prefix includes "schema 2".
    ASSERT_EQ(c.logs.size(), cache.lines.size()) << fmt::format("{}", fmt::join(cache.lines, "\n"));
    for (size_t i = 0; i < c.logs.size(); ++i) EXPECT_TRUE(cache.lines[i].starts_with(c.logs[i])) << cache.lines[i];

    // A cache file changes only when its document arrived and parsed.
    std::optional<std::string> manifest_file, news_file;
    if (fs::exists(cache.paths.manifest_cache)) manifest_file = read_file(cache.paths.manifest_cache);
    if (fs::exists(cache.paths.news_cache)) news_file = read_file(cache.paths.news_cache);
    // A served document that parsed leaves its bytes exactly; otherwise any earlier cached copy
    // stays unchanged, and without one no file exists.
    auto expected_file = [](bool fresh, bool cached, const std::string& served,
                            const std::string& kept) -> std::optional<std::string> {
      if (fresh) return served;
      if (cached) return kept;
      return std::nullopt;
    };
    EXPECT_EQ(expected_file(c.manifest == Answer::Valid, c.manifest_cached, kServerManifest, kCachedManifest),
              manifest_file);
    EXPECT_EQ(expected_file(c.news == Answer::Valid, c.news_cached, kServerNews, kCachedNews), news_file);
  }
}

// A cache file is read only when it is a regular file no larger than a fetch accepts. A pipe
// whose other end would feed it a valid document, a link to a valid document, or a file one
// byte over the bound is no cached copy: the reply is what it is without a cache, at once, and
// the file is left as it was. A file of exactly the bound is a cached copy.
TEST(Catalogue, OnlyARegularFileWithinTheBoundIsACachedCopy) {
  // Both documents get 404, so every form below is expected to give err.http_status and offline.
  LoopbackServer server;  // serves neither document
  const auto base = security::parse_base(server.base());
  const auto client = client_for(base);
  // The cached document followed by spaces, to exactly kMaxJsonBytes bytes; the trailing spaces
  // still parse. The over-the-bound form adds one more space.
  const std::string padded_manifest = kCachedManifest + std::string(net::kMaxJsonBytes - kCachedManifest.size(), ' ');
  const std::string padded_news = kCachedNews + std::string(net::kMaxJsonBytes - kCachedNews.size(), ' ');
  enum class Form { Pipe, Link, OverTheBound, AtTheBound };
  for (Form form : {Form::Pipe, Form::Link, Form::OverTheBound, Form::AtTheBound}) {
    // The trace shows the form's number: 0 Pipe, 1 Link, 2 OverTheBound, 3 AtTheBound.
    SCOPED_TRACE(static_cast<int>(form));
    Cache cache;
    fs::create_directories(cache.paths.manifest_cache.parent_path());
    // Holds the writers of the pipes so that they stay open for the whole fetch.
    std::vector<std::unique_ptr<test_support::FifoPeer>> peers;
    for (const auto& [path, doc, padded] : {std::tuple{cache.paths.manifest_cache, kCachedManifest, padded_manifest},
                                            std::tuple{cache.paths.news_cache, kCachedNews, padded_news}}) {
      switch (form) {
        case Form::Pipe:
          // A pipe whose peer would write a valid document. Reading it would make the document
          // appear in the reply, which the checks below rule out.
          peers.push_back(test_support::FifoPeer::feeding(path, doc));
          break;
        case Form::Link:
          // The link's target is a regular file outside the cache folder, named like the cache
          // file, holding a valid document.
          write_file(cache.dir.path() / path.filename(), doc);
          fs::create_symlink(cache.dir.path() / path.filename(), path);
          break;
        case Form::OverTheBound:
          write_file(path, padded + " ");
          break;
        case Form::AtTheBound:
          write_file(path, padded);
          break;
      }
    }
    RemoteData r = catalogue::fetch_remote(cache.paths, base, *client, cache.log);
    // Ends the pipe writers right after the fetch.
    peers.clear();
    const bool cached = form == Form::AtTheBound;
    EXPECT_EQ(cached ? "1.1.0" : "none", manifest_version(r));
    EXPECT_EQ(cached ? "cached" : "none", news_ids(r));
    // updatedAt comes only from a cache file that was used, and only the at-the-bound form has
    // one.
    EXPECT_EQ(cached, r.updatedAt.has_value());
    EXPECT_TRUE(r.offline);
    EXPECT_EQ("err.http_status", r.error ? r.error->key : "");
    ASSERT_EQ(2u, cache.lines.size());
    EXPECT_TRUE(cache.lines[0].starts_with("manifest unavailable: err.http_status: ")) << cache.lines[0];
    EXPECT_TRUE(cache.lines[1].starts_with("news unavailable: err.http_status: ")) << cache.lines[1];
    // The pipe and the link's target are checked to be left in place and unchanged.
    if (form == Form::Pipe) {
      EXPECT_EQ(fs::file_type::fifo, fs::symlink_status(cache.paths.news_cache).type());
    }
    if (form == Form::Link) {
      EXPECT_TRUE(fs::is_symlink(cache.paths.manifest_cache));
      EXPECT_EQ(kCachedManifest, read_file(cache.dir / "manifest.json"));
    }
  }
}

TEST(Catalogue, TheFirstErrorIsTheManifestsAndTellsWhatFailed) {
  LoopbackServer server;  // serves neither document: 404 for both
  const auto base = security::parse_base(server.base());
  Cache cache;
  RemoteData r = catalogue::fetch_remote(cache.paths, base, *client_for(base), cache.log);
  ASSERT_TRUE(r.error.has_value());
  // Only the manifest's failure becomes the reply's error: its key, and a detail of the manifest
  // URL followed by ": HTTP 404". The news failure appears only in the log.
  EXPECT_EQ(LError::make("err.http_status", server.url("launch/api/manifest.php") + ": HTTP 404"), *r.error);
  EXPECT_EQ((std::vector<std::string>{
                "manifest unavailable: err.http_status: " + server.url("launch/api/manifest.php") + ": HTTP 404",
                "news unavailable: err.http_status: " + server.url("launch/news.json") + ": HTTP 404"}),
            cache.lines);
}

TEST(Catalogue, BothRequestsAreInFlightAtOnce) {
  // The manifest is answered only once the news request has arrived.
  std::mutex mu;
  std::condition_variable cv;
  bool news_seen = false;
  RawServer raw([&](Connection& conn) {
    while (auto request = conn.read_request()) {
      std::string reply;
      if (request->path == "/launch/news.json") {
        {
          std::lock_guard lock(mu);
          // The flag is set under the lock and the waiter is notified after the lock is released.
          news_seen = true;
        }
        cv.notify_all();
        reply = http(200, "OK", kServerNews);
      } else {
        std::unique_lock lock(mu);
        // The predicate covers both a spurious wakeup and a news request that arrived before the
        // wait began.
        bool seen = cv.wait_for(lock, test_support::kPatience, [&] { return news_seen; });
        reply = seen ? http(200, "OK", kServerManifest) : http(503, "Unavailable", "");
      }
      if (!conn.send(reply)) return;
    }
  });
  const auto base = security::parse_base(raw.base());
  Cache cache;
  RemoteData r = catalogue::fetch_remote(cache.paths, base, *client_for(base), cache.log);
  EXPECT_TRUE(r.manifestFresh);
  EXPECT_EQ("1.2.0", manifest_version(r));
  EXPECT_EQ("fresh", news_ids(r));
  // No lines: both documents arrived fresh and both cache writes succeeded.
  EXPECT_TRUE(cache.lines.empty());
}

TEST(Catalogue, ACacheThatCannotBeWrittenIsOnlyLogged) {
  LoopbackServer server;
  server.set_manifest(kServerManifest);
  server.set_news(kServerNews);
  const auto base = security::parse_base(server.base());
  Cache cache;
  // A non-empty folder now stands at the manifest cache's path, so the complete file cannot be
  // renamed onto it and the write fails.
  fs::create_directories(cache.paths.manifest_cache / "in-the-way");
  RemoteData r = catalogue::fetch_remote(cache.paths, base, *client_for(base), cache.log);
  EXPECT_TRUE(r.manifestFresh);
  EXPECT_EQ("1.2.0", manifest_version(r));
  EXPECT_EQ("fresh", news_ids(r));
  EXPECT_FALSE(r.offline);
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(1u, cache.lines.size());
  EXPECT_TRUE(cache.lines[0].starts_with("cache write failed (manifest): ")) << cache.lines[0];
  EXPECT_TRUE(cache.lines[0].ends_with(")")) << cache.lines[0];  // "... (os error N)"
  // The news cache is still written: a failed manifest write does not stop it.
  EXPECT_EQ(kServerNews, read_file(cache.paths.news_cache));
}

TEST(Catalogue, ConcurrentFetchesNeverLeaveAHalfWrittenCache) {
  const std::string a = manifest_doc("1.2.0");
  // The two bodies differ greatly in size, so a reader that caught a file half written would see a
  // length matching neither.
  const std::string b = manifest_doc("1.3.0") + std::string(100'000, ' ');  // a longer body
  LoopbackServer server;
  server.set_manifest(a);
  server.set_news(kServerNews);
  const auto base = security::parse_base(server.base());
  const auto client = client_for(base);
  Cache cache;

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  // Reads the manifest cache over and over while the fetches run. Any content other than `a` or
  // `b` counts as a torn read.
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      if (!fs::exists(cache.paths.manifest_cache, ec)) continue;
      std::string seen = read_file(cache.paths.manifest_cache);
      ++reads;
      if (seen != a && seen != b) ++bad_reads;
    }
  });
  auto fetcher = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Each pass switches the served manifest: `b` on even passes, `a` on odd ones. Both threads
      // do this, but every value served is `a` or `b`.
      server.set_manifest(i % 2 ? a : b);
      RemoteData r = catalogue::fetch_remote(cache.paths, base, *client, cache.log);
      EXPECT_TRUE(r.manifestFresh);
    }
  };
  std::thread first(fetcher, 6);
  std::thread second(fetcher, 6);
  first.join();
  second.join();
  done = true;
  reader.join();

  EXPECT_EQ(0, bad_reads.load());
  // The reader must have seen the file at least once, or the check above proves nothing.
  EXPECT_GT(reads.load(), 0);
  std::string last = read_file(cache.paths.manifest_cache);
  // Whichever rename came last wins; either body is accepted.
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(kServerNews, read_file(cache.paths.news_cache));
  EXPECT_TRUE(cache.lines.empty());
}

TEST(Catalogue, ReplyJsonForm) {
  RemoteData offline;
  offline.offline = true;
  // The detail holds quotes, which the JSON form must escape as \".
  offline.error = LError::make("err.network", "http://x/: \"refused\"");
  EXPECT_EQ(
      R"({"manifest":null,"news":[],"offline":true,"updatedAt":null,"error":{"key":"err.network","detail":"http://x/: \"refused\""},"manifestFresh":false})",
      offline.serialize());

  RemoteData fresh;
  // Fields absent from the minimal documents appear in the output with empty or null values, e.g.
  // date "", downloads null, launcher null, image null.
  fresh.manifest = *manifest::parse_manifest(manifest_doc("1.2.0"), std::nullopt);
  fresh.news = *manifest::parse_news(news_doc("n1"), std::nullopt);
  fresh.updatedAt = 1'700'000'000;
  fresh.manifestFresh = true;
  EXPECT_EQ(
      R"({"manifest":{"schema":1,"game":"NORVA 7316","channel":"alpha","latest":{"version":"1.2.0","date":"","notes":{"fr":"","en":""},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null},)"
      R"("news":[{"id":"n1","date":"2024-05-01","tag":"update","title":{"fr":"Titre","en":"Title"},"body":{"fr":"","en":""},"image":null,"link":null}],)"
      R"("offline":false,"updatedAt":1700000000,"error":null,"manifestFresh":true})",
      fresh.serialize());
}

}  // namespace
