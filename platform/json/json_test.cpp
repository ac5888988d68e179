/*
 * Tests json::parse, json::Value and the writers with gtest, mostly by comparing exact error
 * texts, line and column included, or the values that are read. Three small records (Inner, Doc,
 * Cache) cover required, defaulted and optional members, nested records, maps and u128. error_of
 * turns a parse into "ok" or its positioned message, so tables of Case pairs can be checked in one
 * loop. Later tests compare skipping an unknown member with building a json::Value on the same
 * faulty text, and check locale-independent numbers, the 127-level limit, string scanning at every
 * offset and long-list records against plain ones. One test switches the process locale and sets
 * it back before checking anything.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Two required strings; Doc holds it as a nested record.
struct Inner {
  std::string alg;
  std::string key_id;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields =
      std::make_tuple(json::field("alg", &Inner::alg), json::field("key_id", &Inner::key_id));
};

// schema, name and sizes are required; inner is defaulted, so the array form may stop after sizes,
// as [1,"a",[]] does.
struct Doc {
  uint32_t schema = 0;
  std::string name;
  std::vector<uint64_t> sizes;
  std::optional<Inner> inner;
  static constexpr std::string_view json_name = "Doc";
  static constexpr auto json_fields = std::make_tuple(
      json::field("schema", &Doc::schema), json::field("name", &Doc::name),
      json::field("sizes", &Doc::sizes), json::defaulted("inner", &Doc::inner));
};

// note is optional: it may be absent from the object form, but the array form must still give it.
struct Cache {
  json::u128 mtime_ns = 0;
  std::map<std::string, uint64_t> entries;
  std::optional<std::string> note;
  static constexpr std::string_view json_name = "Cache";
  static constexpr auto json_fields = std::make_tuple(json::field("mtime_ns", &Cache::mtime_ns),
                                                      json::field("entries", &Cache::entries),
                                                      json::optional("note", &Cache::note));
};

template <class T>
std::string error_of(std::string_view input) {
  auto r = json::parse<T>(input);
  if (r) return "ok";
  return r.error().text();
}

struct Case {
  const char* input;
  const char* expected;
};

// Numbers are classed before the member's type is checked: a fraction, an exponent, "-0" or an
// integer beyond u64 counts as floating point and gives "invalid type". So 1e2 shows as `100.0`
// and 18446744073709551616 as `1.8446744073709552e19`, while a negative or too large integer gives
// "invalid value".
TEST(JsonReader, RecordErrorsAndPositions) {
  const Case cases[] = {
      {R"({"schema":1,"name":"a","sizes":[1,2]})", "ok"},
      {R"([1,"a",[],null])", "ok"},
      {R"([1,"a",[]])", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `schema` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `schema` at line 1 column 12"},
      {R"({"Schema":1,"name":"a","sizes":[]})", "missing field `schema` at line 1 column 34"},
      {R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 20"},
      {R"({"schema":1,"schema" :1})", "duplicate field `schema` at line 1 column 21"},
      {R"({"schema":1,"name":"a","sizes":[],"inner":null,"inner":null})",
       "duplicate field `inner` at line 1 column 54"},
      {"[1]", "invalid length 1, expected struct Doc with 4 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Doc with 4 elements at line 1 column 2"},
      {R"([1,"a",[],null,5])", "trailing characters at line 1 column 16"},
      {R"([1,"a",[],null,])", "trailing comma at line 1 column 16"},
      {R"({"schema":1,"name":"a","sizes":[]} x)", "trailing characters at line 1 column 36"},
      {R"({"schema":1,"name":"a","sizes":[]}{})", "trailing characters at line 1 column 35"},
      {R"({"schema":1,"name":"a","sizes":[],})", "trailing comma at line 1 column 35"},
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Doc at line 1 column 3"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"({"schema":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"schema":12.0})", "invalid type: floating point `12.0`, expected u32 at line 1 column 14"},
      {R"({"schema":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 13"},
      {R"({"schema":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"schema":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
      {R"({"schema":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"schema":true})", "invalid type: boolean `true`, expected u32 at line 1 column 14"},
      {R"({"schema":null})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"({"schema":[]})", "invalid type: sequence, expected u32 at line 1 column 10"},
      {R"({"schema":{}})", "invalid type: map, expected u32 at line 1 column 10"},
      {R"({"schema":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"schema":1,"name":"a","sizes":{}})",
       "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"schema":1,"name":"a","sizes":[18446744073709551615]})", "ok"},
      {R"({"schema":1,"name":"a","sizes":[18446744073709551616]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 52"},
      {R"({"schema":1,"name":"a","sizes":[],"inner":5})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 43"},
      {R"({"schema":1,"name":"a","sizes":[],"inner":[]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 44"},
      {"{\"schema\":1,\n\"name\":\"a\"}", "missing field `sizes` at line 2 column 11"},
      {"{\"schema\":1,\r\n  \"x\":tru}", "expected ident at line 2 column 10"},
      {R"({"schema":01})", "invalid number at line 1 column 12"},
      {R"({"schema":1.})", "invalid number at line 1 column 13"},
      {R"({"schema":-})", "invalid number at line 1 column 12"},
      {R"({"schema":1e})", "invalid number at line 1 column 13"},
      {R"({"schema":1e999})", "number out of range at line 1 column 15"},
      {R"({"schema" 1})", "expected `:` at line 1 column 11"},
      {R"({"schema":1 "name":"a"})", "expected `,` or `}` at line 1 column 13"},
      {R"({schema:1})", "key must be a string at line 1 column 2"},
      {R"({"schema":})", "expected value at line 1 column 11"},
      {R"({"schema":1,"name":"a)", "EOF while parsing a string at line 1 column 21"},
      {R"({"schema":1,"name":"a\q"})", "invalid escape at line 1 column 23"},
      {"{\"schema\":1,\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while "
                                             "parsing a string at line 1 column 22"},
      {R"({"schema":1,"name":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
      {R"({"schema":1,"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {"{\"schema\":1,\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 22"},
      {R"({"schema":1,"sizes":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"schema":1,"sizes":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"schema":1,"sizes":[1)", "EOF while parsing a list at line 1 column 22"},
      {R"({"schema":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"schema":1,"x":[1,{"a":[true,null,"\u00e9",-2.5e-3]}],"name":"a","sizes":[]})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, error_of<Doc>(c.input)) << c.input;
}

TEST(JsonReader, ReadsMembersWithEscapesAndDefaults) {
  auto r = json::parse<Doc>(R"( {"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","sizes":[0,7],"schema":3} )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(3u, r->schema);
  EXPECT_EQ("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", r->name);
  EXPECT_EQ((std::vector<uint64_t>{0, 7}), r->sizes);
  EXPECT_FALSE(r->inner.has_value());

  // The array form with all four elements; the fourth, an Inner, is itself in array form.
  auto arr = json::parse<Doc>(R"([1,"n",[],["ed25519",""]])");
  ASSERT_TRUE(arr) << arr.error().text();
  ASSERT_TRUE(arr->inner.has_value());
  EXPECT_EQ("ed25519", arr->inner->alg);
}

TEST(JsonReader, OptionalMemberIsRequiredInArrayForm) {
  EXPECT_EQ("ok", error_of<Cache>(R"({"mtime_ns":1,"entries":{}})"));
  // [1,{}] ends before note, which the array form still needs: field 2 of 3, at column 6, just
  // after the closing bracket.
  EXPECT_EQ("invalid length 2, expected struct Cache with 3 elements at line 1 column 6",
            error_of<Cache>("[1,{}]"));
}

TEST(JsonReader, U128AndMaps) {
  // The largest u128, 2^128 − 1, reads exactly.
  auto r = json::parse<Cache>(
      R"({"mtime_ns":340282366920938463463374607431768211455,"entries":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(~json::u128{0}, r->mtime_ns);
  EXPECT_EQ(3u, r->entries.at("a"));  // a key given twice in a map: the later value wins
  EXPECT_EQ(2u, r->entries.size());

  // u128 takes only a plain non-negative integer. A '-' is out of range, and a string is an
  // invalid number rather than an invalid type. 12.0 reads as 12 and leaves the '.' to the
  // enclosing object, hence "expected `,` or `}`" at column 15. Overflow is found at the digit
  // that passes 2^128 − 1, so 2^128 fails at column 51, just after its 39th digit.
  const Case cases[] = {
      {R"({"mtime_ns":340282366920938463463374607431768211456,"entries":{}})",
       "number out of range at line 1 column 51"},
      {R"({"mtime_ns":-1,"entries":{}})", "number out of range at line 1 column 13"},
      {R"({"mtime_ns":12.0,"entries":{}})", "expected `,` or `}` at line 1 column 15"},
      {R"({"mtime_ns":"1","entries":{}})", "invalid number at line 1 column 13"},
      {R"({"mtime_ns":1,"entries":{"a":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"mtime_ns":1,"entries":[]})", "invalid type: sequence, expected a map at line 1 column 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, error_of<Cache>(c.input)) << c.input;
}

// An unknown member is skipped whatever valid JSON it holds, also values that no member type
// could hold; its syntax is still checked, with the error and position a typed read gives.
TEST(JsonReader, SkipsUnknownMembersBySyntaxOnly) {
  // Valid JSON that no typed member can hold: lone surrogate escapes, and numbers beyond the range
  // of a double, one of them with an exponent too large for 64 bits.
  const char* representable_nowhere[] = {
      R"("\ud800")", R"("\udc00")", R"("a\ud800b\udc00")", "1e400", "-1e400", "1e99999999999999999999",
      R"([{"\ud800":1e999},["\udfff"]])", R"({"k":{"\udc00":-2e308}})"};
  for (const char* v : representable_nowhere) {
    // Each value goes in as the unknown member "x", between the required ones.
    const std::string doc = std::string(R"({"schema":1,"x":)") + v + R"(,"name":"a","sizes":[]})";
    EXPECT_EQ("ok", error_of<Doc>(doc)) << v;
    // Building the value still refuses it.
    EXPECT_NE("ok", error_of<json::Value>(doc)) << v;
  }
  // Syntax errors inside the skipped member: exactly what the value reader reports.
  const char* malformed[] = {
      R"("a\q")", R"("\u12")", R"("\u12x4")", "\"a\tb\"", "\"\xff\"", "\"\xc3\\u00e9\"", R"("abc)",
      "tru", "nul", "01", "1.", "-", "1e", "1e+", "[1 2]", "[1,]", R"({"a" 1})", R"({"a":1,})",
      R"({1:2})", R"({"\q":1})", "{\"\xff\":1}", "[", "{", "]", "@"};
  for (const char* v : malformed) {
    // The rest of the record follows the malformed value, so the fault stands at the same offset
    // for both readers.
    const std::string doc = std::string(R"({"schema":1,"x":)") + v;
    const std::string skipped = error_of<Doc>(doc + R"(,"name":"a","sizes":[]})");
    EXPECT_NE("ok", skipped) << v;
    // Reading the same document as a json::Value builds the member instead of skipping it, so any
    // difference in message or position between the two paths shows here.
    EXPECT_EQ(error_of<json::Value>(doc + R"(,"name":"a","sizes":[]})"), skipped) << v;
  }
}

// Numbers read the same whatever the process locale; a French one writes 1,5 for 1.5.
TEST(JsonReader, NumbersIgnoreTheLocale) {
  // The name is copied because the string setlocale returns may be overwritten by the next call.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(nullptr, std::setlocale(LC_ALL, "fr_FR.UTF-8")) << "the fr_FR.UTF-8 locale is missing: run scripts/setup";
  // Underflow gives zero with its sign (1e-400 is +0, -1e-400 is −0), 5e-324 is the smallest
  // subnormal, and 0.001e310 is 1e307 even though its exponent alone is beyond range.
  auto list = json::parse<std::vector<double>>("[1.5, 2.75e1, -0.125, 1e-400, -1e-400, 100e-400, 5e-324, 0.001e310]");
  auto value = json::parse<json::Value>(R"({"x":0.5,"y":[1.25E+2]})");
  // Just above the largest double rounds out of range; the error points after the last digit, at
  // column 23.
  auto too_large = json::parse<std::vector<double>>("[1.7976931348623159e308]");
  auto skipped = json::parse<Doc>(R"({"schema":1,"x":1e400,"name":"a","sizes":[]})");
  // The locale is set back before any result is checked, so a failing check does not leave the
  // French locale in the process.
  std::setlocale(LC_ALL, before.c_str());

  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(8u, list->size());
  EXPECT_EQ(1.5, (*list)[0]);
  EXPECT_EQ(27.5, (*list)[1]);
  EXPECT_EQ(-0.125, (*list)[2]);
  EXPECT_EQ(0.0, (*list)[3]);
  EXPECT_FALSE(std::signbit((*list)[3]));
  EXPECT_TRUE(std::signbit((*list)[4]));
  EXPECT_EQ(0.0, (*list)[5]);
  EXPECT_EQ(5e-324, (*list)[6]);
  EXPECT_EQ(1e307, (*list)[7]);
  ASSERT_TRUE(value) << value.error().text();
  // The writer also uses '.', and 1.25E+2 comes back as 125.0.
  EXPECT_EQ(R"({"x":0.5,"y":[125.0]})", json::to_string(*value));
  ASSERT_FALSE(too_large);
  EXPECT_EQ("number out of range at line 1 column 23", too_large.error().text());
  EXPECT_TRUE(skipped) << skipped.error().text();
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // 127 nested arrays read as a Value; one more level fails at the 128th bracket.
  EXPECT_TRUE(json::parse<json::Value>(nested(127)));
  auto deep = json::parse<json::Value>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ("recursion limit exceeded at line 1 column 128", deep.error().text());
  // An unknown member is skipped at any depth; a million levels overflow no stack.
  auto skipped = json::parse<Doc>(R"({"schema":1,"x":)" + nested(1000000) + R"(,"name":"a","sizes":[]})");
  EXPECT_TRUE(skipped) << skipped.error().text();
}

// A skipped value nested deep reports every fault as a shallow one does, at the same place in
// its text. The value opens `depth` levels, one per line, arrays and objects in turn ("[" and
// {"k":), ending in an object; then comes `core` on its own line, then the closing brackets
// one per line; `tail` follows the core, or the first `closed` of them.
TEST(JsonReader, DeepSkippedValuesFailAsShallowOnesDo) {
  // Where the tail goes: None right after the core, Half after depth/2 closing brackets, AllButOne
  // after depth − 1 of them.
  enum Closed { None, Half, AllButOne };
  struct DeepCase {
    const char* core;
    Closed closed;
    const char* tail;
    bool cut;  // the document ends after the tail
    const char* at_4;
    const char* at_3000;
  };
  const DeepCase cases[] = {
      {"[]", None, "", false, "ok", "ok"},
      {R"({"a":[1,{"b":null}],"c":"\ud800","d":1e400})", None, "", false, "ok", "ok"},
      {"[1,]", None, "", false, "trailing comma at line 5 column 4", "trailing comma at line 3001 column 4"},
      {"[1 2]", None, "", false, "expected `,` or `]` at line 5 column 4",
       "expected `,` or `]` at line 3001 column 4"},
      {R"({"a" 1})", None, "", false, "expected `:` at line 5 column 6", "expected `:` at line 3001 column 6"},
      {"{1:2}", None, "", false, "key must be a string at line 5 column 2",
       "key must be a string at line 3001 column 2"},
      {R"({"a":1,})", None, "", false, "trailing comma at line 5 column 8", "trailing comma at line 3001 column 8"},
      // The byte that breaks the token is the line feed after it.
      {"tru", None, "", false, "expected ident at line 6 column 0", "expected ident at line 3002 column 0"},
      {R"("a\q")", None, "", false, "invalid escape at line 5 column 4", "invalid escape at line 3001 column 4"},
      {"\"\xff\"", None, "", false, "invalid unicode code point at line 5 column 3",
       "invalid unicode code point at line 3001 column 3"},
      {"-", None, "", false, "invalid number at line 6 column 0", "invalid number at line 3002 column 0"},
      {"[}", None, "", false, "expected value at line 5 column 2", "expected value at line 3001 column 2"},
      {"1]", None, "", false, "expected `,` or `}` at line 5 column 2", "expected `,` or `}` at line 3001 column 2"},
      {"1", Half, " 2", false, "expected `,` or `}` at line 8 column 2", "expected `,` or `}` at line 4502 column 2"},
      {"1", Half, ",}", false, "trailing comma at line 8 column 2", "trailing comma at line 4502 column 2"},
      {"1", AllButOne, ",]", false, "trailing comma at line 9 column 2", "trailing comma at line 6001 column 2"},
      // Closed one level too many: the fault lies in the document around the skipped value.
      {"1", AllButOne, "]]", false, "expected `,` or `}` at line 9 column 2",
       "expected `,` or `}` at line 6001 column 2"},
      {"", None, "", true, "EOF while parsing a value at line 5 column 0",
       "EOF while parsing a value at line 3001 column 0"},
      {"[1,", None, "", true, "EOF while parsing a value at line 5 column 3",
       "EOF while parsing a value at line 3001 column 3"},
      {R"({"a)", None, "", true, "EOF while parsing a string at line 5 column 3",
       "EOF while parsing a string at line 3001 column 3"},
      {"1", Half, "", true, "EOF while parsing an object at line 8 column 0",
       "EOF while parsing an object at line 4502 column 0"},
      {"1", AllButOne, "", true, "EOF while parsing a list at line 9 column 0",
       "EOF while parsing a list at line 6001 column 0"},
  };
  auto document = [](const DeepCase& c, size_t depth) {
    std::string doc = R"({"schema":1,"x":)";
    // Even levels open an array and odd ones an object key, so with an even depth the core is the
    // value of the innermost "k"; that is why "1]" fails with "expected `,` or `}`".
    for (size_t level = 0; level < depth; ++level) doc += level % 2 == 0 ? "[\n" : "{\"k\":\n";
    doc += c.core;
    if (c.closed == None) {
      doc += c.tail;
      // With no closing and cut set, the document ends right after the core with no newline, so an
      // empty core meets EOF at column 0 of line depth + 1.
      if (c.cut) return doc;
    }
    doc += "\n";
    const size_t closed = c.closed == Half ? depth / 2 : depth - 1;
    for (size_t k = 0; k < depth; ++k) {
      if (c.closed != None && k == closed) {
        doc += c.tail;
        if (c.cut) return doc;
      }
      // Levels close innermost first: k = 0 closes level depth − 1, so with depth 4 the closers
      // run }, ], }, ].
      doc += (depth - 1 - k) % 2 == 0 ? "]\n" : "}\n";
    }
    return doc + R"(,"name":"a","sizes":[]})";
  };
  for (const DeepCase& c : cases) {
    const std::string shallow = document(c, 4);
    EXPECT_EQ(c.at_4, error_of<Doc>(shallow)) << shallow;
    // Within the nesting limit the value reader agrees, on every text it can build.
    if (std::string_view(c.at_4) != "ok") {
      EXPECT_EQ(c.at_4, error_of<json::Value>(shallow)) << shallow;
    }
    // At depth 3000 only skipping can walk the value, since a built Value stops at 127 levels, so
    // only Doc is checked there.
    EXPECT_EQ(c.at_3000, error_of<Doc>(document(c, 3000))) << c.core << c.tail;
  }
}

TEST(JsonValue, ReadsAndWritesEveryKind) {
  auto v = json::parse<json::Value>(
      R"({"n":null,"t":true,"u":18446744073709551615,"i":-5,"f":0.5,"s":"\u0001\u007f/","a":[],"o":{},"k":1,"k":2})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(R"({"n":null,"t":true,"u":18446744073709551615,"i":-5,"f":0.5,"s":"\u0001)"
            "\x7f"
            R"(/","a":[],"o":{},"k":2})",
            json::to_string(*v));
  // A non-negative int is stored as unsigned, so Value(5) equals Value(uint64_t{5}).
  EXPECT_EQ(json::Value(uint64_t{5}), json::Value(5));
  EXPECT_EQ(-5, *v->find("i")->as_i64());
  EXPECT_FALSE(v->find("i")->as_u64());
  EXPECT_EQ(nullptr, v->find("missing"));
}

TEST(JsonWriter, PrettyAndCompactForms) {
  json::Value v;
  // set() on a default (null) Value turns it into an object; members keep the order they were set
  // in.
  v.set("language", nullptr);
  v.set("afterLaunch", "minimize");
  v.set("list", json::Array{1, json::Object{}, json::Array{}});
  // The pretty form uses two blanks per level and ": " after a key, and writes empty containers as
  // {} and [].
  EXPECT_EQ("{\n  \"language\": null,\n  \"afterLaunch\": \"minimize\",\n  \"list\": [\n    1,\n"
            "    {},\n    []\n  ]\n}",
            json::to_string_pretty(v));
  EXPECT_EQ(R"({"language":null,"afterLaunch":"minimize","list":[1,{},[]]})", json::to_string(v));

  Doc d;
  d.schema = 1;
  d.name = "q\"\\\b\f\n\r\t\x1f";
  EXPECT_EQ(R"({"schema":1,"name":"q\"\\\b\f\n\r\t\u001f","sizes":[],"inner":null})",
            json::to_string(d));
}

TEST(JsonWriter, ShortestFloats) {
  // Integral values get ".0". Fixed notation holds up to 1e15 and an exponent starts at 1e16. On
  // the small side 0.00001 stays fixed while 1e-6 takes an exponent; −0.0 keeps its sign, and
  // infinity and NaN write null.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},     {12.5, "12.5"},           {0.0, "0.0"},
      {-0.0, "-0.0"},     {0.1, "0.1"},             {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e17, "1.5e17"},       {123456.789, "123456.789"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},        {1.25e-7, "1.25e-7"},
      {-3.5, "-3.5"},     {5e-324, "5e-324"},       {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (auto [d, expected] : cases) EXPECT_EQ(expected, json::format_f64(d)) << d;
  EXPECT_EQ("340282366920938463463374607431768211455", json::format_u128(~json::u128{0}));
  EXPECT_EQ("0", json::format_u128(0));
}

// Strings are scanned several bytes at a time; whatever stands at whatever offset, reading,
// skipping and writing give what a byte-by-byte look gives: the first control character is
// refused where it stands, text that is not UTF-8 after the closing quote, the rest is read.
TEST(JsonReader, StringsGiveTheSameResultWhateverTheOffset) {
  struct Special {
    std::string text;     // as it stands between the quotes
    std::string decoded;  // what it reads as
    // Control: a raw byte below 0x20, refused at that byte; NotUtf8: text that is not UTF-8,
    // refused only after the closing quote.
    enum { Ok, Control, NotUtf8 } outcome;
  };
  const Special specials[] = {
      {"\x01", "", Special::Control},          {"\x1f", "", Special::Control},
      {"\xff", "", Special::NotUtf8},          {"\xc3", "", Special::NotUtf8},
      {"\xc0\xaf", "", Special::NotUtf8},     {"\xed\xa0\x80", "", Special::NotUtf8},
      {"\xc3\xa9", "\xc3\xa9", Special::Ok},
      {"\xe2\x82\xac", "\xe2\x82\xac", Special::Ok}, {"\x7f", "\x7f", Special::Ok},
      {" ", " ", Special::Ok},                 {"\\n", "\n", Special::Ok},
      {"\\\"", "\"", Special::Ok},            {"\\u00e9", "\xc3\xa9", Special::Ok},
      {"\\u0001", "\x01", Special::Ok},        {"\xc3\xa9\x02", "", Special::Control},
  };
  // The special is placed at every offset in strings with 0 to 19 padding bytes.
  for (size_t len = 0; len <= 19; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const Special& sp : specials) {
        const std::string raw = std::string(at, 'a') + sp.text + std::string(len - at, 'b');
        const std::string want = std::string(at, 'a') + sp.decoded + std::string(len - at, 'b');
        std::string expected = "ok";
        if (sp.outcome == Special::Control) {
          // Column = the opening quote plus the bytes through the control byte: "\xc3\xa9\x02" at
          // offset 3 gives control 5 and column 7.
          const size_t control = at + sp.text.size() - 1;  // the control byte ends the special
          expected = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                     std::to_string(control + 2);
        } else if (sp.outcome == Special::NotUtf8) {
          // Both quotes have been consumed by then, so "\xff" alone gives column 3.
          expected = "invalid unicode code point at line 1 column " + std::to_string(raw.size() + 2);
        }
        const std::string where = "special " + sp.text + " at " + std::to_string(at) + " of " + std::to_string(len);

        auto read = json::parse<std::string>("\"" + raw + "\"");
        EXPECT_EQ(expected, read ? "ok" : read.error().text()) << where;
        if (read) {
          EXPECT_EQ(want, *read) << where;
        }

        // The same string as an unknown member is only skipped; its errors stand 5 bytes later.
        auto skipped = json::parse<Doc>(R"({"x":")" + raw + R"(","schema":1,"name":"","sizes":[]})");
        std::string skip_expected = expected;
        if (expected != "ok") {
          // The column is the number after the last space of the message.
          const size_t column = std::stoul(expected.substr(expected.rfind(' ') + 1));
          skip_expected = expected.substr(0, expected.rfind(' ') + 1) + std::to_string(column + 5);
        }
        EXPECT_EQ(skip_expected, skipped ? "ok" : skipped.error().text()) << where;

        if (!read) continue;
        const std::string written = json::to_string(json::Value(want));
        // Writing escapes every control character, so no written byte is below 0x20, and the text
        // reads back to the same string.
        for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << where;
        auto back = json::parse<std::string>(written);
        ASSERT_TRUE(back) << where;
        EXPECT_EQ(want, *back) << where;
      }
    }
  }
}

struct Item {
  std::string path;
  uint64_t size = 0;
  bool operator==(const Item&) const = default;
  static constexpr std::string_view json_name = "Item";
  static constexpr auto json_fields = std::make_tuple(json::field("path", &Item::path), json::field("size", &Item::size));
};

// The same record, declared to come in long lists.
struct LongItem : Item {
  static constexpr bool json_long_lists = true;
  static constexpr auto json_fields =
      std::make_tuple(json::field("path", &LongItem::path), json::field("size", &LongItem::size));
};

// items is required and tail defaulted; tail puts bytes after the list, making the rest of the
// document longer than the remaining elements.
template <class T>
struct Listing {
  std::vector<T> items;
  std::string tail;
  static constexpr std::string_view json_name = "Listing";
  static constexpr auto json_fields =
      std::make_tuple(json::field("items", &Listing::items), json::defaulted("tail", &Listing::tail));
};

// A list of a long-list record reads as the same list does by doubling, whatever the lengths of
// its elements and whatever follows it, with at most eight times its length allocated, and
// about its length when its elements are alike; every error is the same.
TEST(JsonReader, LongListsReadAsOtherListsDo) {
  // n elements; element k has a path of length(k, n) copies of one letter and size k; then tail
  // 't' bytes follow the list.
  auto document = [](size_t n, size_t (*length)(size_t, size_t), size_t tail) {
    std::string doc = R"({"items":[)";
    for (size_t k = 0; k < n; ++k) {
      if (k) doc += ',';
      doc += R"({"path":")" + std::string(length(k, n), static_cast<char>('a' + k % 26)) + R"(","size":)" +
             std::to_string(k) + "}";
    }
    return doc + R"(],"tail":")" + std::string(tail, 't') + R"("})";
  };
  using Length = size_t (*)(size_t, size_t);
  // Alike elements make the average exact; growing and shrinking ones make the average of the
  // elements read so far differ from that of the rest.
  const struct {
    const char* name;
    Length length;
  } shapes[] = {
      {"alike", [](size_t, size_t) -> size_t { return 20; }},
      {"growing", [](size_t k, size_t) -> size_t { return 1 + k / 4; }},
      {"shrinking", [](size_t k, size_t n) -> size_t { return 1 + (n - k) / 4; }},
  };
  for (const auto& shape : shapes) {
    // Lengths around 16, where a long list first reserves, plus a long one.
    for (size_t n : {0, 1, 15, 16, 17, 40, 1100}) {
      for (size_t tail : {0, 20000}) {
        const std::string doc = document(n, shape.length, tail);
        const std::string where = std::string(shape.name) + " " + std::to_string(n) + " tail " + std::to_string(tail);
        auto plain = json::parse<Listing<Item>>(doc);
        auto long_list = json::parse<Listing<LongItem>>(doc);
        ASSERT_TRUE(plain && long_list) << where;
        ASSERT_EQ(n, long_list->items.size()) << where;
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(plain->items[k], static_cast<const Item&>(long_list->items[k])) << where;
        // Capacity stays within eight times the length, or 16 for short lists.
        EXPECT_LE(long_list->items.capacity(), std::max<size_t>(16, 8 * n)) << where;
        if (std::string(shape.name) == "alike" && tail == 0 && n == 1100) {
          // With alike elements and nothing after the list the estimate is close: at most 1237
          // slots for 1100 elements.
          EXPECT_LE(long_list->items.capacity(), n * 9 / 8) << where;
        }
        // Cut short, or broken at the last element, the middle one, an early one: the same error.
        const size_t last = doc.rfind(R"("size")");
        const size_t middle = doc.find(R"("size":)" + std::to_string(n / 2) + "}");
        // An element just past the 16 at which reserving starts, or the first one in short lists.
        const size_t early = doc.find(R"("size":)" + std::to_string(n < 20 ? 0 : 17) + "}");
        // Cut in half, and cut 3 bytes before the end.
        std::vector<std::string> broken = {doc.substr(0, doc.size() / 2), doc.substr(0, doc.size() - 3)};
        for (size_t at : {last, middle, early}) {
          if (at == std::string::npos) continue;
          // Each break replaces the 7 bytes of "size": and keeps the digits after them. A "-1" in
          // front makes a negative integer, "1" puts a string before the digits, a bare key lacks
          // its colon, and }, ends the element early.
          broken.push_back(doc.substr(0, at) + R"("size":-1)" + doc.substr(at + 7));
          broken.push_back(doc.substr(0, at) + R"("size":"1")" + doc.substr(at + 7));
          broken.push_back(doc.substr(0, at) + R"("size")" + doc.substr(at + 7));
          broken.push_back(doc.substr(0, at) + "}," + doc.substr(at));
        }
        for (const std::string& b : broken) {
          const std::string expected = error_of<Listing<Item>>(b);
          EXPECT_NE("ok", expected) << where << ": " << b.substr(0, 80);
          // The long-list reader must report exactly what the plain one reports.
          EXPECT_EQ(expected, error_of<Listing<LongItem>>(b)) << where;
        }
      }
    }
  }
}

TEST(JsonReader, MapKeysInAnyOrderAndRepeated) {
  auto r = json::parse<std::map<std::string, uint64_t>>(R"({"b":1,"a":2,"b":3,"c":4,"a":5,"":6})");
  ASSERT_TRUE(r) << r.error().text();
  // Later values win (b is 3, a is 5), and the empty string is a key like any other.
  EXPECT_EQ((std::map<std::string, uint64_t>{{"", 6}, {"a", 5}, {"b", 3}, {"c", 4}}), *r);
}

TEST(JsonReader, U128Limits) {
  const Case cases[] = {
      {R"({"mtime_ns":340282366920938463463374607431768211455,"entries":{}})", "ok"},
      {R"({"mtime_ns":340282366920938463463374607431768211460,"entries":{}})",
       "number out of range at line 1 column 51"},
      {R"({"mtime_ns":3402823669209384634633746074317682114550,"entries":{}})",
       "number out of range at line 1 column 52"},
      {R"({"mtime_ns":34028236692093846346337460743176821145,"entries":{}})", "ok"},
      {R"({"mtime_ns":018446744073709551616,"entries":{}})", "invalid number at line 1 column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, error_of<Cache>(c.input)) << c.input;
  // Values around the u64 boundary and the u128 extremes are written as format_u128 gives them,
  // with the empty note as null, and read back unchanged.
  for (json::u128 v : {json::u128{0}, json::u128{UINT64_MAX}, json::u128{UINT64_MAX} + 1,
                       json::u128{UINT64_MAX} * 10 + 7, ~json::u128{0}}) {
    Cache c;
    c.mtime_ns = v;
    const std::string written = json::to_string(c);
    EXPECT_EQ(R"({"mtime_ns":)" + json::format_u128(v) + R"(,"entries":{},"note":null})", written);
    auto back = json::parse<Cache>(written);
    ASSERT_TRUE(back) << written;
    EXPECT_TRUE(back->mtime_ns == v) << written;
  }
  EXPECT_EQ("18446744073709551615", json::format_u128(UINT64_MAX));
  EXPECT_EQ("18446744073709551616", json::format_u128(json::u128{UINT64_MAX} + 1));
  EXPECT_EQ("184467440737095516157", json::format_u128(json::u128{UINT64_MAX} * 10 + 7));
}

// Random inputs never crash the reader and always give a positioned error or a value that
// writes and reads back the same.
TEST(JsonReader, RandomisedInputsNeverCrash) {
  // Structural bytes, number and literal letters, an escape start, white space and non-ASCII
  // bytes, some of them not valid UTF-8.
  const std::string alphabet = "{}[]\":,0123456789-+.eE ntrufals\\u\n\t\xc3\xa9\xff";
  // A xorshift64 generator with a fixed seed, so every run tries the same inputs.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    size_t len = next() % 24;
    for (size_t k = 0; k < len; ++k) input.push_back(alphabet[next() % alphabet.size()]);
    auto v = json::parse<json::Value>(input);
    if (v) {
      // A value that reads must write text that reads back and writes the same again.
      auto again = json::parse<json::Value>(json::to_string(*v));
      ASSERT_TRUE(again) << input;
      EXPECT_EQ(json::to_string(*v), json::to_string(*again)) << input;
    } else {
      // line is 0 only while an error has no position, so at least 1 means it got one.
      EXPECT_GE(v.error().line, 1u) << input;
    }
    auto d = json::parse<Doc>(input);
    if (!d) {
      EXPECT_GE(d.error().line, 1u) << input;
    }
  }
}

}  // namespace
