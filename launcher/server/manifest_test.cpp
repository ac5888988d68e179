/*
 * Exercises the manifest and news parsers end to end from raw JSON text. Most tests build
 * documents by string concatenation with the file and doc helpers. Each document goes through
 * parse_manifest or parse_news, and the test compares either the re-serialised result or the error
 * text. Case tables therefore pair each input with its exact expected output. The URL cases rely
 * on security::server_host, and on security::parse_base for the optional test base, to show which
 * entries survive with and without that base.
 */
#include "launcher/server/manifest.h"

#include <gtest/gtest.h>

#include "launcher/server/security.h"

namespace {

using manifest::parse_manifest;
using manifest::parse_news;

// 64 lower-case hex digits, a digest that passes check_entry unchanged.
const std::string kHex(64, 'a');
const std::string kHost = std::string(security::server_host());
// An https URL on the server host, which the policy accepts without a test base.
const std::string kUrl = "https://" + kHost + "/files/game.tar.gz";

// Builds a DownloadFile object; size is spliced in raw, so a caller could pass any JSON text
// there.
std::string file(const std::string& url, const std::string& sha = kHex, const std::string& size = "10") {
  return R"({"url":")" + url + R"(","sha256":")" + sha + R"(","size":)" + size + "}";
}

// Uses the same entry for latest.downloads.macos and latest.integrity.macos; extra goes after
// latest and before the closing brace, so it must begin with a comma.
std::string doc(const std::string& schema, const std::string& version, const std::string& macos,
                const std::string& extra = "") {
  return R"({"schema":)" + schema + R"(,"game":"NORVA","channel":"alpha","latest":{"version":")" + version +
         R"(","date":"2024-01-02","notes":{"fr":"Notes","en":"Notes"},"downloads":{"macos":)" + macos +
         R"(,"windows":null},"integrity":{"macos":)" + macos + "}}" + extra + "}";
}

// Folds success and failure into one string (the re-serialised manifest or the error text) so one
// table can hold both kinds of case.
std::string outcome(const std::string& bytes, const std::optional<url::Url>& base = std::nullopt) {
  auto r = parse_manifest(bytes, base);
  return r ? json::to_string(*r) : r.error().text();
}

TEST(ReleaseManifest, DocumentRules) {
  const std::string entry = file(kUrl);
  // The entry as expected after serialisation, equal to the input because the digest needs no
  // trimming or lower-casing.
  const std::string kept = R"({"url":")" + kUrl + R"(","sha256":")" + kHex + R"(","size":10})";
  // The cases cover schema 2 keeping entries and schema 1 clearing them, defaults for missing
  // members, and a differently cased "Schema" key that is ignored so schema stays 1. They also
  // show schema 0 accepted with a spaced version kept as written, schema refused before the
  // version is looked at, and reader errors for out-of-range or wrong-type values, the array form,
  // trailing data and empty input.
  const std::pair<std::string, std::string> cases[] = {
      {doc("2", "1.2.0", entry),
       R"({"schema":2,"game":"NORVA","channel":"alpha","latest":{"version":"1.2.0","date":"2024-01-02","notes":{"fr":"Notes","en":"Notes"},"downloads":{"macos":)" +
           kept + R"(,"windows":null},"integrity":{"macos":)" + kept + R"(,"windows":null}},"launcher":null})"},
      // Below schema 2 the latest entries are removed.
      {doc("1", "1.2.0", entry),
       R"({"schema":1,"game":"NORVA","channel":"alpha","latest":{"version":"1.2.0","date":"2024-01-02","notes":{"fr":"Notes","en":"Notes"},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null})"},
      {R"({"latest":{"version":"1"}})",
       R"({"schema":1,"game":"","channel":"","latest":{"version":"1","date":"","notes":{"fr":"","en":""},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null})"},
      {R"({"Schema":3,"latest":{"version":"1"}})",
       R"({"schema":1,"game":"","channel":"","latest":{"version":"1","date":"","notes":{"fr":"","en":""},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null})"},
      {R"({"schema":0,"latest":{"version":" v1.2 "}})",
       R"({"schema":0,"game":"","channel":"","latest":{"version":" v1.2 ","date":"","notes":{"fr":"","en":""},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null})"},
      {doc("3", "x", entry), "err.manifest_schema: schema 3"},
      {doc("2", "1.2.3.x", entry), "err.manifest_invalid: bad version \"1.2.3.x\""},
      {doc("2", "", entry), "err.manifest_invalid: bad version \"\""},
      {doc("4294967296", "1", entry),
       "err.manifest_invalid: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {doc("-1", "1", entry), "err.manifest_invalid: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {doc("1.5", "1", entry),
       "err.manifest_invalid: invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"latest":{"version":"1","notes":null}})",
       "err.manifest_invalid: invalid type: null, expected struct Localized at line 1 column 37"},
      {R"({"latest":{"version":"1","downloads":{"macos":{"sha256":"x"}}}})",
       "err.manifest_invalid: missing field `url` at line 1 column 60"},
      {R"([1,"g","c",{"version":"1"},null])",
       R"({"schema":1,"game":"g","channel":"c","latest":{"version":"1","date":"","notes":{"fr":"","en":""},"downloads":{"macos":null,"windows":null},"integrity":{"macos":null,"windows":null}},"launcher":null})"},
      {R"([1,"g","c"])", "err.manifest_invalid: invalid length 3, expected struct Manifest with 5 elements at line 1 column 11"},
      {"[]", "err.manifest_invalid: invalid length 3, expected struct Manifest with 5 elements at line 1 column 2"},
      {R"([1,"g","c",["1"],null,1])", "err.manifest_invalid: trailing characters at line 1 column 23"},
      {R"({"latest":[]})", "err.manifest_invalid: invalid length 0, expected struct Release with 5 elements at line 1 column 12"},
      {R"({"latest":{"version":"1"}} {})", "err.manifest_invalid: trailing characters at line 1 column 28"},
      {"", "err.manifest_invalid: EOF while parsing a value at line 1 column 0"},
  };
  // Streaming the input into the failure message shows which case broke.
  for (const auto& [in, expected] : cases) EXPECT_EQ(expected, outcome(in)) << in;
}

TEST(ReleaseManifest, DownloadEntriesAreCheckedOneByOne) {
  auto base = security::parse_base("http://127.0.0.1:8080/srv");
  const std::string upper(64, 'F');
  struct Case {
    std::string entry;
    bool kept_without_base;
    bool kept_with_base;
  };
  // In the second entry the JSON \t escape decodes to a tab and the trailing bytes are a UTF-8
  // no-break space; both are trimmed away. Digests of 63 or 65 digits, or with a non-hex digit,
  // drop the entry.
  const Case cases[] = {
      {file(kUrl), true, true},
      {file(kUrl, " \\t" + upper + "\xc2\xa0"), true, true},
      {file(kUrl, std::string(63, 'a')), false, false},
      {file(kUrl, std::string(65, 'a')), false, false},
      {file(kUrl, std::string(63, 'a') + "g"), false, false},
      {file("https://elsewhere.example/x"), false, false},
      {file("http://" + kHost + "/x"), false, false},
      {file("http://127.0.0.1:8080/any/path?q=1"), false, true},
      {file("https://127.0.0.1:8080/x"), false, false},
      {file("https://user@" + kHost + "/x"), false, false},
      {file("not a url"), false, false},
  };
  for (const Case& c : cases) {
    for (bool with_base : {false, true}) {
      auto m = parse_manifest(doc("2", "1", c.entry), with_base ? base : std::nullopt);
      ASSERT_TRUE(m) << m.error().text();
      bool kept = m->latest.downloads.macos.has_value();
      EXPECT_EQ(with_base ? c.kept_with_base : c.kept_without_base, kept) << c.entry << " base " << with_base;
      if (kept) {
        // Whatever whitespace surrounded it, a kept digest is exactly 64 characters.
        EXPECT_EQ(kHex.size(), m->latest.downloads.macos->sha256.size());
      }
    }
  }
  // An upper-case digest with spaces comes back trimmed and lower-cased, while the URL keeps its
  // exact text.
  auto m = parse_manifest(doc("2", "1", file(kUrl, " " + upper + " ")), std::nullopt);
  EXPECT_EQ(std::string(64, 'f'), m->latest.downloads.macos->sha256);
  EXPECT_EQ(kUrl, m->latest.downloads.macos->url);
  // Without size, the defaulted member stays 0 and the entry is still kept.
  auto no_size = parse_manifest(doc("2", "1", R"({"url":")" + kUrl + R"(","sha256":")" + kHex + "\"}"), std::nullopt);
  EXPECT_EQ(0u, no_size->latest.downloads.macos->size);
}

TEST(ReleaseManifest, LauncherEntry) {
  const std::string good = file("https://" + kHost + "/launcher.dmg");
  // The launcher version "one" is refused by version::parse, which drops the launcher but not the
  // manifest.
  auto bad_version = parse_manifest(
      doc("1", "1", "null", R"(,"launcher":{"version":"one","downloads":{"macos":)" + good + "}}"), std::nullopt);
  ASSERT_TRUE(bad_version);
  EXPECT_FALSE(bad_version->launcher);
  // Below schema 2 the launcher keeps its downloads; a bad entry is dropped alone.
  auto kept = parse_manifest(doc("1", "1", "null",
                                 R"(,"launcher":{"version":"0.4.0","downloads":{"macos":)" + good +
                                     R"(,"windows":)" + file("ftp://x/y") + "}}"),
                             std::nullopt);
  ASSERT_TRUE(kept && kept->launcher);
  EXPECT_TRUE(kept->launcher->downloads.macos);
  EXPECT_FALSE(kept->launcher->downloads.windows);
  // An explicit null launcher reads as absent.
  auto null_launcher = parse_manifest(doc("1", "1", "null", R"(,"launcher":null)"), std::nullopt);
  EXPECT_FALSE(null_launcher->launcher);
}

// Serialise, parse and serialise again; equal text shows that the output form is itself a valid
// manifest and reads back unchanged.
TEST(ReleaseManifest, PageFormReadsBack) {
  auto m = parse_manifest(doc("2", "1.0.0-beta", file(kUrl)), std::nullopt);
  ASSERT_TRUE(m);
  std::string page = json::to_string(*m);
  auto again = parse_manifest(page, std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(page, json::to_string(*again));
}

std::string news_outcome(const std::string& bytes, const std::optional<url::Url>& base = std::nullopt) {
  auto r = parse_news(bytes, base);
  return r ? json::to_string(*r) : r.error().text();
}

TEST(NewsFeed, DocumentRules) {
  // An empty object or array yields no items, and a differently cased "Items" key is ignored.
  // Schema 2 or a non-sequence items member refuses the feed; the last case shows tag
  // normalisation and the defaults.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "[]"},
      {"[]", "[]"},
      {R"({"schema":0,"items":[]})", "[]"},
      {R"({"Items":[{"title":{"en":"x"}}]})", "[]"},
      {R"({"schema":2,"items":[]})", "err.news_invalid: schema 2"},
      {R"({"items":null})", "err.news_invalid: invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"items":{}})", "err.news_invalid: invalid type: map, expected a sequence at line 1 column 9"},
      {R"([1,[],3])", "err.news_invalid: trailing characters at line 1 column 7"},
      {"7", "err.news_invalid: invalid type: integer `7`, expected struct RawFeed at line 1 column 1"},
      {R"({"items":[{"title":{"en":"Only English"},"tag":" Update "}]})",
       R"([{"id":"","date":"","tag":"update","title":{"fr":"","en":"Only English"},"body":{"fr":"","en":""},"image":null,"link":null}])"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(expected, news_outcome(in)) << in;
}

TEST(NewsFeed, ItemsAreConvertedAndFiltered) {
  const std::string img = "https://" + kHost + "/img/a.png";
  // Dropped at conversion: the bare values, the null title, the title given as a string, the
  // numeric date, the three-element title, the object image, the null body and the eight-member
  // array. "no-title" and "empty-title" fail the filter. The rest are kept, with refused images
  // and link texts removed.
  const std::string items = R"({"items":[
    "text", 5, null, {"title":null},
    {"id":"no-title"},
    {"id":"empty-title","title":{"fr":"","en":""}},
    {"id":"blank","title":" ","tag":"news"},
    {"id":"blank2","title":[" "],"tag":"news"},
    {"id":"num","title":{"en":"x"},"date":5},
    {"id":"three","title":["a","b","c"]},
    {"id":"img-other","title":{"fr":"x"},"image":"https://elsewhere.example/a.png"},
    {"id":"img-http","title":{"fr":"x"},"image":"http://)" + kHost + R"(/a.png"},
    {"id":"img-empty","title":{"fr":"x"},"image":""},
    {"id":"img-ok","title":{"fr":"x"},"image":")" + img + R"("},
    {"id":"img-obj","title":{"fr":"x"},"image":{}},
    {"id":"link-half","title":{"fr":"x"},"link":{"fr":"https://example.org/fr","en":"http://example.org/en"}},
    {"id":"link-none","title":{"fr":"x"},"link":["mailto:a@b","https://u@example.org/"]},
    {"id":"dup","title":{"en":"first"},"title":{"en":"second"}},
    ["arr","2024-01-01","ALPHA",["Titre"],[],null,null],
    ["null-body","2024-01-01","x",["t"],null],
    ["too","many","x",["t"],null,null,null,8]
  ]})";
  auto r = parse_news(items, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& item : *r) ids.push_back(item.id);
  // Sorted by date, greatest first; the only dated item comes first, the rest keep feed order.
  EXPECT_EQ((std::vector<std::string>{"arr", "blank2", "img-other", "img-http", "img-empty", "img-ok", "link-half",
                                      "link-none", "dup"}),
            ids);
  // Used only with ids that appear in the expected list above.
  auto find = [&](const std::string& id) {
    return *std::find_if(r->begin(), r->end(), [&](const manifest::NewsItem& i) { return i.id == id; });
  };
  // "ALPHA" is lower-cased; blank2's tag "news" is not a known tag, so it becomes devlog.
  EXPECT_EQ("alpha", find("arr").tag);
  EXPECT_EQ("Titre", find("arr").title.fr);
  EXPECT_EQ("devlog", find("blank2").tag);
  EXPECT_FALSE(find("img-other").image);
  EXPECT_FALSE(find("img-http").image);
  EXPECT_FALSE(find("img-empty").image);
  EXPECT_EQ(img, *find("img-ok").image);
  // Only the https text survives in link-half; link-none loses both texts, so its link is removed.
  EXPECT_EQ("https://example.org/fr", find("link-half").link->fr);
  EXPECT_EQ("", find("link-half").link->en);
  EXPECT_FALSE(find("link-none").link);
  // When the key is repeated, the later title is the one read.
  EXPECT_EQ("second", find("dup").title.en);
}

TEST(NewsFeed, NewestFortyByTextDate) {
  std::string items = R"({"items":[)";
  // Dates: i 0..27 give 2024-01-01..28 and i 28..44 give 2024-02-01..17.
  for (int i = 0; i < 45; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
    items += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","date":")" + date +
             R"(","title":{"en":"t"}})";
  }
  // Of the 48 items, byte order keeps late, oct, then 44 down to 7 (38 items) for 40 in all; items
  // 6..0 and the undated one, whose empty date ranks last, are cut.
  items += R"(,{"id":"late","date":"2024-9-30","title":{"en":"t"}},{"id":"oct","date":"2024-10-01","title":{"en":"t"}})";
  items += R"(,{"id":"undated","title":{"en":"t"}}]})";
  auto r = parse_news(items, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(40u, r->size());
  EXPECT_EQ("late", (*r)[0].id);  // "2024-9-30" sorts after "2024-10-01" as text
  EXPECT_EQ("oct", (*r)[1].id);
  EXPECT_EQ("44", (*r)[2].id);
  EXPECT_EQ("7", r->back().id);
}

TEST(NewsFeed, TestBaseAllowsItsImages) {
  // The http loopback image survives because this base is passed; without a base, http on the
  // loopback address is refused, as the download cases show.
  auto base = security::parse_base("http://127.0.0.1:9000");
  auto r = parse_news(R"({"items":[{"title":{"en":"t"},"image":"http://127.0.0.1:9000/a.png"}]})", base);
  ASSERT_TRUE(r);
  EXPECT_EQ("http://127.0.0.1:9000/a.png", *(*r)[0].image);
}

}  // namespace
