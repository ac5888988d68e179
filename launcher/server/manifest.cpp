/*
 * Turns server response bytes into a checked Manifest or a list of NewsItem values. parse_manifest
 * lets json::parse build the whole structure. It then refuses the document on a high schema or an
 * unparseable version, and prunes unusable download entries in place through check_downloads and
 * check_entry. parse_news reads a RawFeed whose items stay raw json::Value; it converts each item
 * with NewsItem::deserialize_value, cleans it with filter_news_item, then sorts and truncates the
 * list. Both entry points pass the optional test base through to the security URL checks.
 */
#include "launcher/server/manifest.h"

#include <algorithm>

#include "launcher/server/security.h"
#include "launcher/server/version.h"
#include "platform/text/text.h"

namespace manifest {

namespace {

// The cap on items returned by parse_news, applied after sorting so the 40 greatest dates survive.
constexpr size_t kMaxNews = 40;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Maps only ASCII A-Z, so other bytes, including UTF-8 sequences, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An absent entry is left alone; a present one is either reset or has its digest rewritten, so a
// kept entry holds exactly 64 lower-case hex digits.
void check_entry(std::optional<DownloadFile>& entry, const std::optional<url::Url>& test_base) {
  if (!entry) return;
  // Trimming comes first, so surrounding whitespace such as a tab or a no-break space is accepted;
  // the 64 characters that remain must all be hex.
  std::string_view digest = text::trim_unicode(entry->sha256);
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex) ||
      !security::check_url(entry->url, test_base)) {
    entry.reset();
    return;
  }
  // Example: a digest of " FF…F " with 64 F becomes 64 'f', while the URL keeps its text as
  // written.
  entry->sha256 = ascii_lower(digest);
}

// A string member of an item: absent keeps the default; any other type fails.
bool read_string(const json::Value* v, std::string& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = *v->as_string();
  return true;
}

// Absent keeps the default, but JSON null is not treated as absent here: it is neither object nor
// array, so the item fails.
bool read_localized(const json::Value* v, Localized& out) {
  if (!v) return true;
  auto l = Localized::deserialize_value(*v);
  if (!l) return false;
  out = std::move(*l);
  return true;
}

// Unlike read_localized, null counts as absent and leaves the optional empty.
bool read_image(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = *v->as_string();
  return true;
}

bool read_link(const json::Value* v, std::optional<Localized>& out) {
  if (!v || v->is_null()) return true;
  auto l = Localized::deserialize_value(*v);
  if (!l) return false;
  out = std::move(*l);
  return true;
}

}  // namespace

std::optional<Localized> Localized::deserialize_value(const json::Value& v) {
  Localized out;
  if (v.is_object()) {
    if (!read_string(v.find("fr"), out.fr) || !read_string(v.find("en"), out.en)) return std::nullopt;
    return out;
  }
  if (const json::Array* a = v.as_array()) {
    // Extra positions fail instead of being ignored; an empty array gives two empty texts.
    if (a->size() > 2) return std::nullopt;
    if (a->size() > 0 && !read_string(&(*a)[0], out.fr)) return std::nullopt;
    if (a->size() > 1 && !read_string(&(*a)[1], out.en)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<NewsItem> NewsItem::deserialize_value(const json::Value& v) {
  // The members in declaration order, from the object's keys or the array's positions.
  const json::Value* members[7] = {};
  // The order must match the read calls below, because array position i lands in members[i].
  static constexpr std::string_view kKeys[7] = {"id", "date", "tag", "title", "body", "image", "link"};
  if (v.is_object()) {
    for (size_t i = 0; i < 7; ++i) members[i] = v.find(kKeys[i]);
  } else if (const json::Array* a = v.as_array()) {
    // A shorter array leaves the trailing members null, and the readers treat them as absent.
    if (a->size() > 7) return std::nullopt;
    for (size_t i = 0; i < a->size(); ++i) members[i] = &(*a)[i];
  } else {
    return std::nullopt;
  }
  NewsItem item;
  // A single wrong-typed member drops the whole item rather than defaulting that member.
  if (!read_string(members[0], item.id) || !read_string(members[1], item.date) ||
      !read_string(members[2], item.tag) || !read_localized(members[3], item.title) ||
      !read_localized(members[4], item.body) || !read_image(members[5], item.image) ||
      !read_link(members[6], item.link))
    return std::nullopt;
  return item;
}

void check_downloads(Downloads& downloads, const std::optional<url::Url>& test_base) {
  check_entry(downloads.macos, test_base);
  check_entry(downloads.windows, test_base);
}

Result<Manifest> parse_manifest(std::string_view bytes, const std::optional<url::Url>& test_base) {
  auto parsed = json::parse<Manifest>(bytes);
  if (!parsed) return std::unexpected(LError::make("err.manifest_invalid", parsed.error().text()));
  Manifest m = std::move(*parsed);
  // The schema is checked before the version, so schema 3 with version "x" reports the schema
  // error.
  if (m.schema > 2) return std::unexpected(LError::make("err.manifest_schema", "schema " + std::to_string(m.schema)));
  if (!version::parse(m.latest.version))
    return std::unexpected(LError::make("err.manifest_invalid", "bad version " + text::quoted(m.latest.version)));
  // Entries are checked even when the code below clears them; that clearing touches only latest,
  // never the launcher's downloads.
  check_downloads(m.latest.downloads, test_base);
  check_downloads(m.latest.integrity, test_base);
  if (m.schema < 2) {
    m.latest.downloads = {};
    m.latest.integrity = {};
  }
  if (m.launcher) {
    check_downloads(m.launcher->downloads, test_base);
    // A bad launcher version drops only the launcher section; the manifest is still returned.
    if (!version::parse(m.launcher->version)) m.launcher.reset();
  }
  return m;
}

std::optional<NewsItem> filter_news_item(NewsItem item, const std::optional<url::Url>& test_base) {
  // Raw texts are tested, so a title of a single space counts as present.
  if (item.title.fr.empty() && item.title.en.empty()) return std::nullopt;
  std::string tag = ascii_lower(text::trim_unicode(item.tag));
  // The tag is trimmed and lower-cased before matching: " Update " becomes "update", while an
  // unknown or empty tag becomes "devlog".
  item.tag = (tag == "update" || tag == "devlog" || tag == "alpha" || tag == "event") ? tag : "devlog";
  if (item.image && !security::check_url(*item.image, test_base)) item.image.reset();
  if (item.link) {
    // Each language is checked separately and a refused text is emptied; the link goes only when
    // both texts end up empty.
    if (!security::is_safe_external_link(item.link->fr)) item.link->fr.clear();
    if (!security::is_safe_external_link(item.link->en)) item.link->en.clear();
    if (item.link->fr.empty() && item.link->en.empty()) item.link.reset();
  }
  return item;
}

std::vector<NewsItem> collect_news_items(std::vector<json::Value> raw, const std::optional<url::Url>& test_base) {
  std::vector<NewsItem> out;
  for (json::Value& v : raw) {
    auto item = NewsItem::deserialize_value(v);
    if (!item) continue;
    if (auto kept = filter_news_item(std::move(*item), test_base)) out.push_back(std::move(*kept));
  }
  return out;
}

Result<std::vector<NewsItem>> parse_news(std::string_view bytes, const std::optional<url::Url>& test_base) {
  auto feed = json::parse<RawFeed>(bytes);
  if (!feed) return std::unexpected(LError::make("err.news_invalid", feed.error().text()));
  // Schema 0 and 1 are accepted; any higher number refuses the whole feed.
  if (feed->schema > 1) return std::unexpected(LError::make("err.news_invalid", "schema " + std::to_string(feed->schema)));
  std::vector<NewsItem> items = collect_news_items(std::move(feed->items), test_base);
  // Dates compare as raw bytes, greatest first, so "2024-9-30" ranks above "2024-10-01" and an
  // empty date ranks last; the stable sort keeps feed order among equal dates.
  std::stable_sort(items.begin(), items.end(),
                   [](const NewsItem& a, const NewsItem& b) { return a.date > b.date; });
  if (items.size() > kMaxNews) items.resize(kMaxNews);
  return items;
}

}  // namespace manifest
