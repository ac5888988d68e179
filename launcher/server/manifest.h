// The update server's two informative documents: the release manifest and the news feed.
//
// A release manifest is trusted or refused as a whole (not JSON of its shape, a format number
// above 2, an unusable latest version); a download entry or launcher entry that cannot be used is
// dropped silently. A news feed is refused only when it is not JSON of its shape or names an
// unknown format; unusable items are dropped, refused images and links removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/error.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace manifest {

// A French and an English text.
struct Localized {
  std::string fr;
  std::string en;

  bool operator==(const Localized&) const = default;

  static constexpr std::string_view json_name = "Localized";
  static constexpr auto json_fields = std::make_tuple(json::defaulted("fr", &Localized::fr),
                                                      json::defaulted("en", &Localized::en));

  // From an already parsed value: an object with optional string members "fr" and "en", or an
  // array of at most two strings. Anything else fails.
  static std::optional<Localized> deserialize_value(const json::Value& v);
};

struct DownloadFile {
  std::string url;     // as written; passed the URL policy
  std::string sha256;  // after validation: 64 lower-case hexadecimal digits
  uint64_t size = 0;

  static constexpr std::string_view json_name = "DownloadFile";
  static constexpr auto json_fields =
      std::make_tuple(json::field("url", &DownloadFile::url), json::field("sha256", &DownloadFile::sha256),
                      json::defaulted("size", &DownloadFile::size));
};

struct Downloads {
  std::optional<DownloadFile> macos;
  std::optional<DownloadFile> windows;

  static constexpr std::string_view json_name = "Downloads";
  static constexpr auto json_fields = std::make_tuple(json::defaulted("macos", &Downloads::macos),
                                                      json::defaulted("windows", &Downloads::windows));
};

struct Release {
  std::string version;  // passes version::parse; held exactly as written
  std::string date;
  Localized notes;
  Downloads downloads;
  Downloads integrity;

  static constexpr std::string_view json_name = "Release";
  static constexpr auto json_fields = std::make_tuple(
      json::field("version", &Release::version), json::defaulted("date", &Release::date),
      json::defaulted("notes", &Release::notes), json::defaulted("downloads", &Release::downloads),
      json::defaulted("integrity", &Release::integrity));
};

struct LauncherRelease {
  std::string version;
  Downloads downloads;

  static constexpr std::string_view json_name = "LauncherRelease";
  static constexpr auto json_fields = std::make_tuple(json::field("version", &LauncherRelease::version),
                                                      json::defaulted("downloads", &LauncherRelease::downloads));
};

struct Manifest {
  uint32_t schema = 1;
  std::string game;
  std::string channel;
  Release latest;
  std::optional<LauncherRelease> launcher;

  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields = std::make_tuple(
      json::defaulted("schema", &Manifest::schema), json::defaulted("game", &Manifest::game),
      json::defaulted("channel", &Manifest::channel), json::field("latest", &Manifest::latest),
      json::defaulted("launcher", &Manifest::launcher));
};

// Reads and validates a release manifest (a response body or the cached copy). Refusals:
// "err.manifest_invalid" (reading error with its position, or "bad version {}" with the version
// quoted), "err.manifest_schema" ("schema {}"). No side effect.
Result<Manifest> parse_manifest(std::string_view bytes, const std::optional<url::Url>& test_base);

// Drops each entry whose digest (trimmed) is not 64 hexadecimal digits or whose URL the policy
// refuses; keeps the others with the digest trimmed and lower-cased.
void check_downloads(Downloads& downloads, const std::optional<url::Url>& test_base);

// One news item as the page receives it.
struct NewsItem {
  std::string id;
  std::string date;  // the sort key, compared as bytes
  std::string tag;   // "update", "devlog", "alpha" or "event"
  Localized title;   // at least one text non-empty
  Localized body;
  std::optional<std::string> image;  // passed the URL policy
  std::optional<Localized> link;     // each text empty or a safe external link; never both empty

  static constexpr std::string_view json_name = "NewsItem";
  static constexpr auto json_fields = std::make_tuple(
      json::defaulted("id", &NewsItem::id), json::defaulted("date", &NewsItem::date),
      json::defaulted("tag", &NewsItem::tag), json::defaulted("title", &NewsItem::title),
      json::defaulted("body", &NewsItem::body), json::defaulted("image", &NewsItem::image),
      json::defaulted("link", &NewsItem::link));

  // An item from a parsed value (object, or array of at most seven members); nothing when any
  // member has the wrong type.
  static std::optional<NewsItem> deserialize_value(const json::Value& v);
};

// The feed as read: its format number and the raw items.
struct RawFeed {
  uint32_t schema = 1;
  std::vector<json::Value> items;

  static constexpr std::string_view json_name = "RawFeed";
  static constexpr auto json_fields = std::make_tuple(json::defaulted("schema", &RawFeed::schema),
                                                      json::defaulted("items", &RawFeed::items));
};

// Reads the feed, keeps the items that convert and pass the filter, sorts them newest first
// (stable) and keeps 40. Refusals: "err.news_invalid" (reading error, or "schema {}").
Result<std::vector<NewsItem>> parse_news(std::string_view bytes, const std::optional<url::Url>& test_base);

// The items that convert and pass the filter, in feed order.
std::vector<NewsItem> collect_news_items(std::vector<json::Value> raw, const std::optional<url::Url>& test_base);

// Cleans a converted item: nothing when it has no title text; otherwise the tag normalised and
// refused images and link texts removed.
std::optional<NewsItem> filter_news_item(NewsItem item, const std::optional<url::Url>& test_base);

}  // namespace manifest
