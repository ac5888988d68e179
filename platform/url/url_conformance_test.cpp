// The web platform's own URL conformance data, run through Url::parse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/url/form_urlencoded.h"
#include "platform/url/url.h"

namespace url {
namespace {

json::Value load(const std::string& name) {
  std::ifstream in(std::string(NORVA_CONFORMANCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto value = json::parse<json::Value>(bytes.str());
  EXPECT_TRUE(value) << name << ": " << (value ? "" : value.error().text());
  return value ? *value : json::Value();
}

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
}

// The component getters of the URL API, computed from the accessors.
std::string search_of(const Url& u) {
  auto q = u.query();
  return q && !q->empty() ? fmt::format("?{}", *q) : "";
}
std::string hash_of(const Url& u) {
  auto f = u.fragment();
  return f && !f->empty() ? fmt::format("#{}", *f) : "";
}
std::string port_of(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string hostname_of(const Url& u) { return std::string(u.host().value_or("")); }

TEST(UrlConformanceTest, UrlTestData) {
  json::Value data = load("wpt-urltestdata.json");
  ASSERT_TRUE(data.is_array());
  size_t cases = 0;
  for (const json::Value& t : *data.as_array()) {
    if (!t.is_object()) continue;  // comments
    ++cases;
    const std::string input = member(t, "input");
    const json::Value* base_value = t.find("base");
    std::optional<Url> base;
    std::string where = "input " + input;
    if (base_value != nullptr && !base_value->is_null()) {
      auto parsed = Url::parse(*base_value->as_string());
      ASSERT_TRUE(parsed) << "base " << *base_value->as_string();
      base = *parsed;
      where += " base " + *base_value->as_string();
    }
    auto u = Url::parse(input, base ? &*base : nullptr);
    const json::Value* failure = t.find("failure");
    if (failure != nullptr && failure->as_bool().value_or(false)) {
      EXPECT_FALSE(u) << where << " parsed as " << u->href();
      continue;
    }
    if (!u) {
      ADD_FAILURE() << where << " failed: " << u.error().message();
      continue;
    }
    EXPECT_EQ(member(t, "href"), u->href()) << where;
    EXPECT_EQ(member(t, "protocol"), std::string(u->scheme()) + ":") << where;
    EXPECT_EQ(member(t, "username"), u->username()) << where;
    EXPECT_EQ(member(t, "password"), u->password().value_or("")) << where;
    EXPECT_EQ(member(t, "hostname"), hostname_of(*u)) << where;
    std::string host = hostname_of(*u);
    if (u->port()) host += fmt::format(":{}", port_of(*u));
    EXPECT_EQ(member(t, "host"), host) << where;
    EXPECT_EQ(member(t, "port"), port_of(*u)) << where;
    EXPECT_EQ(member(t, "pathname"), u->path()) << where;
    EXPECT_EQ(member(t, "search"), search_of(*u)) << where;
    EXPECT_EQ(member(t, "hash"), hash_of(*u)) << where;
    if (t.find("searchParams") != nullptr) {
      EXPECT_EQ(member(t, "searchParams"),
                form_urlencoded::encode(form_urlencoded::decode(u->query().value_or(""))))
          << where;
    }
    // The serialisation reads back as itself.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again) << where;
    EXPECT_EQ(u->href(), again->href()) << where;
  }
  EXPECT_GT(cases, 800u);
}

// Domains whose result we decide differently from the conformance data: ICU 72's IDNA mapping
// data (Unicode 15.0) predates later changes that the data already expects. Each entry gives the
// result we do give (none: refused), so that a newer ICU shows up here as a failure.
struct Deviation {
  std::string_view input;
  std::optional<std::string_view> ours;
  std::string_view reason;
};
const Deviation kToAsciiDeviations[] = {
    {"look\u180Eout.net", std::nullopt, "newer mapping data ignores U+180E; ICU 72 disallows it"},
    {"look\u206Bout.net", std::nullopt, "newer mapping data ignores U+206B; ICU 72 disallows it"},
    {"\u04C0.com", std::nullopt, "newer mapping data maps U+04C0 to U+04CF; ICU 72 disallows it"},
    {"\U0002F868.com", std::nullopt,
     "newer mapping data maps U+2F868 to U+36FC; ICU 72 disallows it"},
    {"\u2183.com", std::nullopt, "newer mapping data maps U+2183 to U+2184; ICU 72 disallows it"},
    {"\u1E9E.com", "ss.com", "newer mapping data maps U+1E9E to U+00DF; ICU 72 maps it to \"ss\""},
    {"\u1E9E.foo.com", "ss.foo.com",
     "newer mapping data maps U+1E9E to U+00DF; ICU 72 maps it to \"ss\""},
};

const Deviation* find_deviation(std::string_view input) {
  for (const Deviation& d : kToAsciiDeviations)
    if (d.input == input) return &d;
  return nullptr;
}

// Each domain is tested as the host of "https://{domain}/".
TEST(UrlConformanceTest, ToAscii) {
  json::Value data = load("wpt-toascii.json");
  ASSERT_TRUE(data.is_array());
  size_t cases = 0, deviations_seen = 0;
  for (const json::Value& t : *data.as_array()) {
    if (!t.is_object()) continue;
    ++cases;
    const std::string input = member(t, "input");
    auto u = Url::parse("https://" + input + "/");
    if (const Deviation* d = find_deviation(input)) {
      ++deviations_seen;
      if (d->ours) {
        ASSERT_TRUE(u) << input;
        EXPECT_EQ(*d->ours, hostname_of(*u)) << input << " (" << d->reason << ")";
      } else {
        EXPECT_FALSE(u) << input << " (" << d->reason << ")";
      }
      continue;
    }
    const json::Value* output = t.find("output");
    if (output == nullptr || output->is_null()) {
      EXPECT_FALSE(u) << input << " parsed as " << u->href();
      continue;
    }
    if (!u) {
      ADD_FAILURE() << input << " failed: " << u.error().message();
      continue;
    }
    EXPECT_EQ(*output->as_string(), hostname_of(*u)) << input;
  }
  EXPECT_GT(cases, 80u);
  // Every deviation names a case of the data.
  EXPECT_EQ(std::size(kToAsciiDeviations), deviations_seen);
}

}  // namespace
}  // namespace url
