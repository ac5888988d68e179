#include "launcher/server/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guard/digest.h"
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
using test_support::Connection;
using test_support::LoopbackServer;
using test_support::RawServer;
using test_support::read_file;
using test_support::Reply;
using test_support::TempDir;
using test_support::write_file;
using Steady = std::chrono::steady_clock;

// Bytes that no two offsets share by accident (zeros included).
std::string package(size_t n, uint32_t seed = 7) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string sha(std::string_view bytes) { return integrity::sha256_hex(bytes); }

const std::string kPackage = package(5000);
const std::string kName = "NORVA_7316_1.0.0_macos-universal.tar.gz";

// The pieces a download needs, wired to one server base.
class Rig {
 public:
  explicit Rig(const std::string& base_text) : base(security::parse_base(base_text)) {
    // Limits that only a hang reaches: no test here waits for one.
    auto built = net::build_client(base, net::ClientOptions{.connect_timeout = test_support::kPatience,
                                                            .read_timeout = test_support::kPatience,
                                                            .json_timeout = test_support::kPatience,
                                                            .proxies = net::ProxyConfig{}});
    EXPECT_TRUE(built.has_value());
    client = *built;
  }

  Result<fs::path> run(const manifest::DownloadFile& file, std::optional<std::string> name = kName,
                       const download::Clock& clock = {}) {
    return download::download_file(*client, file, folder, name, record, cancel, base, runtime, clock);
  }

  fs::path final_path(const std::string& name = kName) const { return folder / name; }
  fs::path partial_path(const std::string& name = kName) const { return folder / (name + ".part"); }

  std::vector<Progress> downloads() const {
    std::vector<Progress> out;
    for (const Progress& p : records)
      if (p.phase == Progress::kDownload) out.push_back(p);
    return out;
  }

  TempDir dir;
  // Not there yet: every download creates it.
  fs::path folder = dir / "cache/downloads";
  std::optional<url::Url> base;
  net::ClientHandle client;
  tasks::Runtime runtime{tasks::RuntimeOptions{.task_threads = 1, .blocking_threads = 2}};
  download::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<Progress> records;
  // Called for every record; the default keeps them.
  std::function<void(const Progress&)> on_record;
  download::ProgressFn record = [this](const Progress& p) {
    records.push_back(p);
    if (on_record) on_record(p);
  };
};

std::optional<std::string> file_content(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

std::string error_text(const Result<fs::path>& r) { return r ? "ok" : r.error().text(); }

// ---------------------------------------------------------------------------------------------
// Outcomes against the loopback server: what is on disk before, how the server answers, what
// the download asks for, returns and leaves behind.

struct Case {
  const char* name;
  std::optional<std::string> partial_before = std::nullopt;
  std::optional<std::string> final_before = std::nullopt;
  // The server's answer: the signed endpoint serving kPackage (honouring Range or not), nothing
  // at all (the endpoint answers "not_found"), or a fixed reply at "/files/pkg".
  enum class Serve { Endpoint, EndpointIgnoringRange, Nothing, Route } serve = Serve::Endpoint;
  std::optional<Reply> reply = std::nullopt;
  std::optional<uint64_t> size = std::nullopt;       // default: kPackage's
  std::optional<std::string> digest = std::nullopt;  // default: kPackage's
  // The Range header of each request, "" for none.
  std::vector<std::string> ranges = {};
  // "ok", or "<key>: <detail>" with "{url}" standing for the requested URL.
  std::string outcome = "ok";
  std::optional<std::string> partial_after = std::nullopt;
  std::optional<std::string> final_after = std::nullopt;
};

Reply chunked(std::string body) {
  return Reply{.status = 200, .headers = {}, .body = std::move(body), .content_type = "application/octet-stream",
               .chunked = true};
}

TEST(Download, OutcomesAgainstTheServer) {
  const std::string P = kPackage;
  const std::string head = P.substr(0, 2000);
  const std::string longer = P + "tail";
  std::string flipped = P;
  flipped[4000] = static_cast<char>(flipped[4000] ^ 1);
  const std::string other = sha("other");
  std::string shouting = sha(P);
  for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const Case cases[] = {
      {.name = "fresh download", .ranges = {""}, .outcome = "ok", .final_after = P},
      {.name = "resume from a partial file",
       .partial_before = head,
       .ranges = {"bytes=2000-"},
       .outcome = "ok",
       .final_after = P},
      // The bytes already on disk count in the digest as much as the ones that arrive.
      {.name = "resume from a partial file with wrong bytes",
       .partial_before = std::string(2000, 'x'),
       .ranges = {"bytes=2000-"},
       .outcome = fmt::format("err.checksum: expected {}, got {}", sha(P), sha(std::string(2000, 'x') + P.substr(2000)))},
      // The whole file comes back with 200: the partial file is rewritten from the start.
      {.name = "server ignores Range",
       .partial_before = std::string(2000, 'x'),
       .serve = Case::Serve::EndpointIgnoringRange,
       .ranges = {"bytes=2000-"},
       .outcome = "ok",
       .final_after = P},
      {.name = "416, then a fresh start without the partial file",
       .partial_before = longer,
       .size = 0,
       .ranges = {"bytes=5004-", ""},
       .outcome = "ok",
       .final_after = P},
      {.name = "416 twice",
       .partial_before = longer,
       .serve = Case::Serve::Route,
       .reply = Reply{.status = 416, .headers = {}, .body = "", .content_type = "text/plain"},
       .size = 0,
       .ranges = {"bytes=5004-", ""},
       .outcome = "err.resume: range not satisfiable"},
      {.name = "partial file larger than expected",
       .partial_before = longer,
       .ranges = {""},
       .outcome = "ok",
       .final_after = P},
      {.name = "partial file complete", .partial_before = P, .ranges = {}, .outcome = "ok", .final_after = P},
      {.name = "partial file complete but wrong",
       .partial_before = flipped,
       .ranges = {},
       .outcome = fmt::format("err.checksum: expected {}, got {}", sha(P), sha(flipped))},
      {.name = "final file present and good", .final_before = P, .ranges = {}, .outcome = "ok", .final_after = P},
      {.name = "final file present but stale",
       .final_before = "old release",
       .ranges = {""},
       .outcome = "ok",
       .final_after = P},
      {.name = "final file stale, partial file resumed",
       .partial_before = head,
       .final_before = "old release",
       .ranges = {"bytes=2000-"},
       .outcome = "ok",
       .final_after = P},
      {.name = "wrong digest",
       .digest = other,
       .ranges = {""},
       .outcome = fmt::format("err.checksum: expected {}, got {}", other, sha(P))},
      {.name = "digest with blanks and capitals",
       .digest = " \t" + shouting + "\n",
       .ranges = {""},
       .outcome = "ok",
       .final_after = P},
      {.name = "mismatch shows the digest trimmed and in lower case",
       .digest = "  " + std::string(64, 'A') + " ",
       .ranges = {""},
       .outcome = fmt::format("err.checksum: expected {}, got {}", std::string(64, 'a'), sha(P))},
      {.name = "announced length differs from the expected size",
       .partial_before = P.substr(0, 100),
       .size = P.size() + 1,
       .ranges = {"bytes=100-"},
       .outcome = "err.size_mismatch: server announces 5000 bytes, manifest 5001",
       .partial_after = P.substr(0, 100)},
      {.name = "body without length ends short",
       .serve = Case::Serve::Route,
       .reply = chunked(P.substr(0, 3000)),
       .ranges = {""},
       .outcome = "err.network: incomplete download: 3000/5000 bytes",
       .partial_after = P.substr(0, 3000)},
      {.name = "body without length runs long",
       .serve = Case::Serve::Route,
       .reply = chunked(P + "extra"),
       .ranges = {""},
       .outcome = "err.size_mismatch: more than 5000 bytes received"},
      {.name = "no expected size and no stated length",
       .serve = Case::Serve::Route,
       .reply = chunked(P),
       .size = 0,
       .ranges = {""},
       .outcome = "ok",
       .final_after = P},
      {.name = "206 to a request without Range",
       .serve = Case::Serve::Route,
       .reply = Reply{.status = 206, .headers = {}, .body = P, .content_type = "application/octet-stream"},
       .ranges = {""},
       .outcome = "err.http_status: {url}: HTTP 206"},
      {.name = "server refuses with its error code",
       .partial_before = head,
       .serve = Case::Serve::Nothing,
       .ranges = {"bytes=2000-"},
       .outcome = "err.no_download: {url}: HTTP 404",
       .partial_after = head},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    Rig rig(server.base());
    std::string url = api::download_url(*rig.base, "macos", "1.0.0", "archive").href();
    switch (c.serve) {
      case Case::Serve::EndpointIgnoringRange:
        server.set_honour_range(false);
        [[fallthrough]];
      case Case::Serve::Endpoint:
        server.set_download("macos", "1.0.0", "archive", P);
        break;
      case Case::Serve::Nothing:
        break;
      case Case::Serve::Route:
        server.route("/files/pkg", *c.reply);
        url = server.url("files/pkg");
        break;
    }
    if (c.partial_before) write_file(rig.partial_path(), *c.partial_before);
    if (c.final_before) write_file(rig.final_path(), *c.final_before);

    auto result = rig.run({url, c.digest.value_or(sha(P)), c.size.value_or(P.size())});

    std::string expected = c.outcome;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(expected, error_text(result));
    if (result) {
      EXPECT_EQ(rig.final_path(), *result);
      ASSERT_FALSE(rig.records.empty());
      EXPECT_EQ(Progress::step(Progress::kVerify, 0, 0), rig.records.back());
    }
    std::vector<std::string> ranges = {};
    for (const auto& r : server.requests()) ranges.push_back(r.header("Range").value_or(""));
    EXPECT_EQ(c.ranges, ranges);
    EXPECT_EQ(c.partial_after, file_content(rig.partial_path()));
    EXPECT_EQ(c.final_after, file_content(rig.final_path()));
  }
}

TEST(Download, RefusedBeforeTouchingTheDisk) {
  LoopbackServer server;
  Rig rig(server.base());
  const std::string good = api::download_url(*rig.base, "macos", "1.0.0", "archive").href();
  const std::string elsewhere = "http://127.0.0.1:1/pkg";
  const std::pair<manifest::DownloadFile, std::string> cases[] = {
      {{elsewhere, sha(kPackage), 5000}, "err.url_rejected: " + elsewhere},
      {{"not a url", sha(kPackage), 5000}, "err.url_rejected: not a url: relative URL without a base"},
      {{good, "abc", 5000}, "err.manifest_invalid: malformed sha256"},
      {{good, std::string(63, 'a') + "g", 5000}, "err.manifest_invalid: malformed sha256"},
      {{good, std::string(65, 'a'), 5000}, "err.manifest_invalid: malformed sha256"},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(expected, error_text(rig.run(file)));
  }
  EXPECT_FALSE(fs::exists(rig.folder));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(rig.records.empty());
}

TEST(Download, NameComesFromTheUrlPathWhenNoneIsGiven) {
  LoopbackServer server;
  Rig rig(server.base());
  server.route("/files/My%20Game+1.tar.gz", Reply{.status = 200, .headers = {}, .body = kPackage});
  auto result = rig.run({server.url("files/My%20Game+1.tar.gz?v=2#x"), sha(kPackage), 5000}, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(rig.folder / "My_20Game_1.tar.gz", *result);
  EXPECT_EQ(kPackage, read_file(*result));
}

// ---------------------------------------------------------------------------------------------
// Progress records.

// A clock that reads the next of a list of times and lets the server wait until the download
// has read it a given number of times, so that each chunk arrives alone.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<Steady::duration> times) : times_(times.begin(), times.end()) {}

  download::Clock clock() {
    return [this] {
      std::lock_guard lock(mu_);
      ++reads_;
      cv_.notify_all();
      Steady::duration t = times_.empty() ? Steady::duration{} : times_.front();
      if (times_.size() > 1) times_.pop_front();
      return Steady::time_point{} + 1000s + t;
    };
  }
  bool wait_reads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test_support::kPatience, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Steady::duration> times_;
  int reads_ = 0;
};

TEST(Download, RecordsAreThrottledAndCarryASmoothedRate) {
  const std::string body = package(900);
  // Read when the file is opened, after each of the three chunks, and when the body ends.
  ScriptedClock times({0s, 2s, 2050ms, 3s, 3500ms});
  RawServer raw([&](Connection& c) {
    if (!c.read_request()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + body.substr(0, 300));
    if (!times.wait_reads(2)) return;
    c.send(body.substr(300, 300));
    if (!times.wait_reads(3)) return;
    c.send(body.substr(600));
    c.hold();
  });
  Rig rig(raw.base());
  auto result = rig.run({raw.url("pkg"), sha(body), 900}, kName, times.clock());
  ASSERT_TRUE(result.has_value()) << result.error().text();

  auto records = rig.downloads();
  ASSERT_EQ(3u, records.size());
  // First chunk: 300 bytes in 2 s; the estimate is 600 bytes at 150 bytes/s.
  EXPECT_EQ(300u, records[0].received);
  EXPECT_EQ(900u, records[0].total);
  EXPECT_DOUBLE_EQ(150.0, records[0].bytesPerSec);
  ASSERT_TRUE(records[0].etaSecs.has_value());
  EXPECT_DOUBLE_EQ(4.0, *records[0].etaSecs);
  // The second chunk came 50 ms later: no record. The third, 1 s after the first record, brings
  // 600 bytes in that second: 0.7 × 150 + 0.3 × 600. Nothing is left, so no estimate.
  EXPECT_EQ(900u, records[1].received);
  EXPECT_DOUBLE_EQ(285.0, records[1].bytesPerSec);
  EXPECT_FALSE(records[1].etaSecs.has_value());
  // The end of the body, 0.5 s later with no new byte: 0.7 × 285; the estimate is 0.
  EXPECT_EQ(900u, records[2].received);
  EXPECT_EQ(900u, records[2].total);
  EXPECT_DOUBLE_EQ(199.5, records[2].bytesPerSec);
  EXPECT_EQ(std::optional<double>(0.0), records[2].etaSecs);
  EXPECT_EQ(Progress::step(Progress::kVerify, 0, 0), rig.records.back());
}

TEST(Download, AClockThatStandsStillGivesOnlyTheFirstAndTheLastRecord) {
  // 64 KiB arrive in several chunks (a chunk is at most 16 KiB).
  const std::string body = package(64 * 1024);
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", body);
  Rig rig(server.base());
  const Steady::time_point frozen = Steady::now();
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(body), 0}, kName,
                        [&] { return frozen; });
  ASSERT_TRUE(result.has_value()) << result.error().text();

  auto records = rig.downloads();
  ASSERT_EQ(2u, records.size());
  EXPECT_LT(records[0].received, body.size());
  EXPECT_EQ(body.size(), records[0].total);  // the stated length, with no expected size
  EXPECT_FALSE(records[0].etaSecs.has_value());
  EXPECT_EQ((Progress{Progress::kDownload, body.size(), body.size(), 0.0, 0.0}), records[1]);
}

TEST(Download, WithoutAnyKnownSizeTheLastRecordCountsTheBytes) {
  LoopbackServer server;
  server.route("/files/pkg", chunked(kPackage));
  Rig rig(server.base());
  const Steady::time_point frozen = Steady::now();
  auto result = rig.run({server.url("files/pkg"), sha(kPackage), 0}, kName, [&] { return frozen; });
  ASSERT_TRUE(result.has_value()) << result.error().text();
  auto records = rig.downloads();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(0u, records.front().total);
  EXPECT_EQ((Progress{Progress::kDownload, 5000, 5000, 0.0, 0.0}), records.back());
}

TEST(Download, AFinalFileThatPassesIsReturnedWithOneVerifyRecord) {
  LoopbackServer server;
  Rig rig(server.base());
  write_file(rig.final_path(), kPackage);
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::vector<Progress>{Progress::step(Progress::kVerify, 0, 0)}, rig.records);
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Cancellation and interrupted transfers.

TEST(Download, CancelBeforeTheFirstChunkWritesNothing) {
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", kPackage);
  Rig rig(server.base());
  rig.cancel->store(true);
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  EXPECT_EQ("err.cancelled: cancelled by the user", error_text(result));
  EXPECT_EQ(std::optional<std::string>(""), file_content(rig.partial_path()));
  EXPECT_FALSE(fs::exists(rig.final_path()));
  EXPECT_TRUE(rig.records.empty());
}

TEST(Download, CancelDuringTheTransferKeepsThePartialFileForTheNextResume) {
  const std::string body = package(64 * 1024);
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", body);
  Rig rig(server.base());
  const manifest::DownloadFile file{api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(body),
                                    body.size()};
  rig.on_record = [&](const Progress&) { rig.cancel->store(true); };

  auto first = rig.run(file);
  EXPECT_EQ("err.cancelled: cancelled by the user", error_text(first));
  ASSERT_EQ(1u, rig.downloads().size());
  const uint64_t kept = rig.downloads()[0].received;
  ASSERT_LT(kept, body.size());
  EXPECT_EQ(body.substr(0, kept), read_file(rig.partial_path()));

  rig.on_record = nullptr;
  rig.cancel->store(false);
  rig.records.clear();
  auto second = rig.run(file);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(body, read_file(*second));
  EXPECT_FALSE(fs::exists(rig.partial_path()));
  auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(fmt::format("bytes={}-", kept), requests[1].header("Range").value_or(""));
  // The resumed transfer counts from what the partial file already held.
  EXPECT_GT(rig.downloads().front().received, kept);
}

TEST(Download, ATransferThatBreaksOffIsResumedLater) {
  const std::string body = package(100);
  // Announces 100 bytes, sends 10 and closes the connection.
  RawServer raw([&](Connection& c) {
    if (!c.read_request()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body.substr(0, 10));
  });
  Rig broken(raw.base());
  const manifest::DownloadFile file{raw.url("pkg"), sha(body), 100};

  // A cancel made while the body is awaited is reported when the body breaks off.
  broken.on_record = [&](const Progress&) { broken.cancel->store(true); };
  EXPECT_EQ("err.cancelled: cancelled by the user", error_text(broken.run(file)));
  EXPECT_EQ(body.substr(0, 10), read_file(broken.partial_path()));

  broken.on_record = nullptr;
  broken.cancel->store(false);
  auto cut = broken.run(file);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ("err.network", cut.error().key);
  EXPECT_FALSE(cut.error().detail.starts_with("http")) << cut.error().detail;  // the client's text alone
  EXPECT_EQ(body.substr(0, 10), read_file(broken.partial_path()));
  ASSERT_EQ(2u, raw.requests().size());
  EXPECT_EQ("bytes=10-", raw.requests()[1].header("Range").value_or(""));

  // Later, from a server that answers: the download continues at byte 10 into the same folder.
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", body);
  Rig healthy(server.base());
  healthy.folder = broken.folder;
  auto done = healthy.run({api::download_url(*healthy.base, "macos", "1.0.0", "archive").href(), sha(body), 100});
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(body, read_file(*done));
  EXPECT_EQ("bytes=10-", server.requests().at(0).header("Range").value_or(""));
}

// ---------------------------------------------------------------------------------------------
// File-system failures.

TEST(Download, ACheckThatCannotRunKeepsThePartialFile) {
  LoopbackServer server;
  Rig rig(server.base());
  write_file(rig.partial_path(), kPackage);
  rig.runtime.shutdown();
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  EXPECT_EQ("err.disk: " + tasks::cancelled_text(), error_text(result));
  EXPECT_EQ(kPackage, read_file(rig.partial_path()));
}

TEST(Download, AFailedRenameKeepsTheCheckedPartialFile) {
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", kPackage);
  Rig rig(server.base());
  // A folder comes into the final file's way while the package is being checked.
  rig.on_record = [&](const Progress& p) {
    if (p.phase == Progress::kVerify) fs::create_directories(rig.final_path() / "in-the-way");
  };
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ("err.disk", result.error().key);
  EXPECT_EQ(kPackage, read_file(rig.partial_path()));
}

TEST(Download, APartialFileThatCannotBeOpenedIsADiskError) {
  LoopbackServer server;
  Rig rig(server.base());
  // A folder takes the partial file's place while the request is being answered. The server's
  // thread gets its own copy of the name: it shares nothing with the rig.
  server.route("/package.bin", [partial = rig.partial_path()](const test_support::RecordedRequest&) {
    fs::create_directories(partial);
    return test_support::Reply{.status = 200, .headers = {}, .body = std::string(kPackage)};
  });
  auto result = rig.run({server.url("package.bin"), sha(kPackage), 5000});
  EXPECT_EQ("err.disk: Is a directory (os error 21)", error_text(result));
}

// Whatever stands at the partial file's or the final file's name and is no regular file (a pipe,
// whose other end would feed it the package's first bytes; a link, also to a file that matches;
// a folder) is a leftover: it is removed without being followed or read, and the package is
// downloaded whole. What a link led to is untouched.
TEST(Download, LeftoversAtTheFilesNamesAreRemovedUnfollowed) {
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", kPackage);
  const manifest::DownloadFile file{"", sha(kPackage), 5000};
  struct Case {
    const char* name;
    std::function<void(Rig&)> plant;
  };
  const Case cases[] = {
      {"pipe at the partial file", [](Rig& rig) {
         ASSERT_EQ(0, ::mkfifo(rig.partial_path().c_str(), 0600));
       }},
      {"link at the partial file", [](Rig& rig) { fs::create_symlink(rig.dir / "elsewhere", rig.partial_path()); }},
      {"folder at the partial file", [](Rig& rig) { fs::create_directories(rig.partial_path() / "x"); }},
      {"link at the final file to a matching package", [](Rig& rig) {
         fs::create_symlink(rig.dir / "matching", rig.final_path());
       }},
      {"pipe at the final file", [](Rig& rig) { ASSERT_EQ(0, ::mkfifo(rig.final_path().c_str(), 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(server.base());
    fs::create_directories(rig.folder);
    write_file(rig.dir / "elsewhere", kPackage.substr(0, 2000));
    write_file(rig.dir / "matching", kPackage);
    c.plant(rig);
    manifest::DownloadFile f = file;
    f.url = api::download_url(*rig.base, "macos", "1.0.0", "archive").href();
    auto result = rig.run(f);
    ASSERT_EQ("ok", error_text(result));
    EXPECT_EQ(fs::file_type::regular, fs::symlink_status(*result).type());
    EXPECT_EQ(kPackage, read_file(*result));
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.partial_path())));
    EXPECT_EQ(5000u, rig.downloads().back().received);
    EXPECT_EQ(kPackage.substr(0, 2000), read_file(rig.dir / "elsewhere"));
    EXPECT_EQ(kPackage, read_file(rig.dir / "matching"));
  }
}

// The downloads folder is the launcher's own: when a link stands in its place, nothing is
// written through it.
TEST(Download, ADownloadsFolderThatIsALinkIsRefused) {
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", kPackage);
  Rig rig(server.base());
  fs::create_directories(rig.dir / "theirs");
  write_file(rig.dir / "theirs/photo.jpg", "pixels");
  fs::create_directories(rig.folder.parent_path());
  fs::create_symlink(rig.dir / "theirs", rig.folder);
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  EXPECT_EQ("err.disk: " + rig.folder.string() + ": is a symbolic link", error_text(result));
  EXPECT_EQ((std::set<std::string>{"photo.jpg"}), [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rig.dir / "theirs")) names.insert(e.path().filename().string());
    return names;
  }());
}

// The downloads folder is opened once: a link that takes its place while the package is being
// checked is not followed by the check or the rename (through it, a matching file of theirs would
// be checked and renamed over another of theirs). The package lands in the folder that was opened.
TEST(Download, ALinkPutInTheFoldersPlaceDuringTheCheckIsNotFollowed) {
  LoopbackServer server;
  server.set_download("macos", "1.0.0", "archive", kPackage);
  Rig rig(server.base());
  const fs::path theirs = rig.dir / "theirs";
  write_file(theirs / (kName + ".part"), kPackage);
  write_file(theirs / kName, "pixels");
  const fs::path moved = rig.dir / "cache/moved";
  rig.on_record = [&](const Progress& p) {
    if (p.phase != Progress::kVerify) return;
    fs::rename(rig.folder, moved);
    fs::create_symlink(theirs, rig.folder);
  };
  auto result = rig.run({api::download_url(*rig.base, "macos", "1.0.0", "archive").href(), sha(kPackage), 5000});
  ASSERT_EQ("ok", error_text(result));
  EXPECT_EQ(sha(kPackage), sha(read_file(moved / kName)));
  EXPECT_EQ(sha(kPackage), sha(read_file(theirs / (kName + ".part"))));
  EXPECT_EQ("pixels", read_file(theirs / kName));
}

// ---------------------------------------------------------------------------------------------
// Digests and names.

TEST(Download, VerifySha256) {
  TempDir dir;
  write_file(dir / "f", "abc");
  const std::string abc = sha("abc");
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> cases[] = {
      {abc, "ok"},
      {" \n" + upper + "\t", "ok"},
      {"\u3000" + abc + "\u00a0", "ok"},  // Unicode blanks
      {abc.substr(1), "err.checksum: expected " + abc.substr(1) + ", got " + abc},
      {"  " + std::string(64, 'F') + " ", "err.checksum: expected " + std::string(64, 'f') + ", got " + abc},
  };
  for (const auto& [expected, outcome] : cases) {
    auto r = download::verify_sha256(dir / "f", expected);
    EXPECT_EQ(outcome, r ? "ok" : r.error().text()) << expected;
  }
  auto missing = download::verify_sha256(dir / "absent", abc);
  EXPECT_EQ("err.disk: No such file or directory (os error 2)", missing ? "ok" : missing.error().text());
  // Only a regular file is hashed; a pipe or a link is refused at once instead of blocking.
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  fs::create_symlink(dir / "f", dir / "link");
  const std::pair<const char*, const char*> special[] = {
      {"fifo", "err.disk: not a regular file"},
      {"link", "err.disk: is a symbolic link"},
  };
  for (const auto& [name, outcome] : special) {
    auto r = download::verify_sha256(dir / name, abc);
    EXPECT_EQ(outcome, r ? "ok" : r.error().text()) << name;
  }
  auto task = download::verify_task(dir / "f", "  " + abc);
  EXPECT_TRUE(task().has_value());
}

TEST(Download, SanitizeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"NORVA_7316_1.0.0_macos-universal.tar.gz", "NORVA_7316_1.0.0_macos-universal.tar.gz"},
      {"...", "download.bin"},
      {"", "download.bin"},
      {".hidden", "hidden"},
      {"..a.b", "a.b"},
      {"a+b", "a_b"},
      {"a/b\\c:d%20e f", "a_b_c_d_20e_f"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"été", "_t_"},  // each non-ASCII character becomes one "_"
      {"😀.bin", "_.bin"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, download::sanitize_name(in)) << in;
}

TEST(Download, FileNameForUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/files/game.tar.gz", "game.tar.gz"},
      {"https://h/files/game.tar.gz?x=1#y", "game.tar.gz"},
      {"https://h/files/", "download.bin"},
      {"https://h", "download.bin"},
      {"https://h/a%20b", "a_20b"},
      {"https://h/.profile", "profile"},
      {"mailto:someone", "download.bin"},
  };
  for (const auto& [in, out] : cases) {
    auto u = url::Url::parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(out, download::file_name_for(*u)) << in;
  }
  EXPECT_EQ("game.tar.gz.part", download::partial_name("game.tar.gz"));
}

}  // namespace
