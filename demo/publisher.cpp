#include "demo/publisher.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "guard/digest.h"
#include "launcher/server/security.h"
#include "launcher/server/version.h"
#include "launcher/shell/write_atomic.h"
#include "platform/json/json.h"
#include "tests/support/release.h"
#include "tests/support/temp_dir.h"

namespace demo {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write(const fs::path& file, std::string_view bytes) {
  auto written = files::write_atomic(file, bytes);
  if (!written) return std::unexpected(file.string() + ": " + written.error().text());
  return {};
}

bool folder_safe(std::string_view version) {
  if (version.empty() || version.front() == '.') return false;
  for (char c : version) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

json::Value entry(const std::string& url, const std::string& bytes) {
  return json::Object{{"url", url}, {"sha256", integrity::sha256_hex(bytes)}, {"size", bytes.size()}};
}

json::Value macos_only(json::Value file) {
  return json::Object{{"macos", std::move(file)}, {"windows", nullptr}};
}

std::string release_manifest(const Publication& p, const std::string& base,
                             const test_support::SignedRelease& r) {
  // The download endpoint's query needs no encoding: the version is made of safe characters.
  const std::string package_url = base + "launch/api/download.php?platform=macos&version=" + p.version;
  json::Object latest{
      {"version", p.version},
      {"date", p.time.substr(0, 10)},
      {"notes", json::Object{{"fr", fmt::format("Signal Lights {}, publié sur cette machine par la démo.", p.version)},
                             {"en", fmt::format("Signal Lights {}, published on this machine by the demo.", p.version)}}},
      {"downloads", macos_only(entry(package_url, r.package))},
      {"integrity", macos_only(entry(package_url + "&file=integrity", r.integrity))}};
  return json::to_string_pretty(json::Value(json::Object{
      {"schema", 2}, {"game", "NORVA 7316"}, {"channel", "demo"}, {"latest", std::move(latest)}}));
}

// The feed already served with this version's item in front (an earlier item of the same version
// is replaced).
std::expected<std::string, std::string> news_with(const Publication& p) {
  const fs::path file = p.served / "news.json";
  json::Array items;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto old = json::parse<json::Value>(test_support::read_file(file));
    const json::Value* list = old ? old->find("items") : nullptr;
    if (!list || !list->as_array()) return std::unexpected(file.string() + ": not a news feed of the demo");
    items = *list->as_array();
  }
  const std::string id = "release-" + p.version;
  std::erase_if(items, [&](const json::Value& item) {
    const json::Value* item_id = item.find("id");
    return item_id && item_id->as_string() && *item_id->as_string() == id;
  });
  items.insert(items.begin(),
               json::Object{{"id", id},
                            {"date", p.time},
                            {"tag", "update"},
                            {"title", json::Object{{"fr", "Signal Lights " + p.version + " est disponible"},
                                                   {"en", "Signal Lights " + p.version + " is out"}}},
                            {"body", json::Object{{"fr", "Allumez tous les feux du port. Version " + p.version +
                                                             ", signée avec la clé de démonstration."},
                                                  {"en", "Light every lamp of the harbour. Version " + p.version +
                                                             ", signed with the demo key."}}}});
  return json::to_string_pretty(json::Value(json::Object{{"schema", 1}, {"items", std::move(items)}}));
}

}  // namespace

std::expected<void, std::string> publish(const Publication& p) {
  if (!folder_safe(p.version) || !version::parse(p.version))
    return std::unexpected("not a version for a release: \"" + p.version + "\"");
  std::optional<url::Url> base = security::parse_base(p.base);
  if (!base) return std::unexpected("not an http or https server base: \"" + p.base + "\"");
  auto files = test_support::read_tree(p.from);
  if (!files) return std::unexpected(files.error());
  if (!files->contains(p.main))
    return std::unexpected(fmt::format("{}: no main file \"{}\"", p.from.string(), p.main));
  auto news = news_with(p);
  if (!news) return std::unexpected(news.error());

  const test_support::SignedRelease r = test_support::signed_release(p.version, std::move(*files), p.main, p.key);
  const fs::path release = p.served / "releases" / p.version;
  for (auto [name, bytes] : {std::pair{"package.tar.gz", &r.package}, std::pair{"integrity.json", &r.integrity}}) {
    if (auto w = write(release / name, *bytes); !w) return w;
  }
  if (auto w = write(p.served / "news.json", *news); !w) return w;
  return write(p.served / "manifest.json", release_manifest(p, base->href(), r));
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace demo
