/*
 * Tests plist::parse on the binary, XML and text property-list forms by feeding it byte strings
 * and comparing the returned Value or its error text. A small hand-built binary writer produces
 * files with odd integer sizes, shared objects, bad offsets and cycles. That writer is big_endian,
 * with_count, the b_ helpers and BinaryFile. One Dictionary from document() is the expected result
 * for the same data written as a binary file, as XML and as text, and utf16() also re-encodes
 * those sources as UTF-16. Later tests cover nesting limits and size budgets, and a mutation loop
 * requires every corrupted input either to parse with valid UTF-8 strings or to give a non-empty
 * error.
 */
#include "platform/plist/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tests/support/mutator.h"

namespace plist {

// Indexed by a 4-bit nibble, so every index from 0 to 15 stays inside the sixteen digits.
constexpr char kHexDigits[] = "0123456789abcdef";

// Readable failure messages.
void PrintTo(const Value& v, std::ostream* os) {
  // gtest finds this overload by argument-dependent lookup because it sits in namespace plist, so
  // failing EXPECT_EQ checks on Values print them in this compact form. Arrays and dictionaries
  // recurse and leave a separator after every element, including the last.
  switch (v.kind()) {
    case Value::Kind::String: *os << text::quoted(*v.as_string()); break;
    case Value::Kind::Integer:
      // as_i64 yields nothing for integers above INT64_MAX, so those fall through to as_u64 and
      // get a u suffix. UINT64_MAX prints as 18446744073709551615u, while -1 prints as -1.
      if (auto i = v.as_i64()) *os << *i; else *os << *v.as_u64() << "u";
      break;
    case Value::Kind::Real: *os << *v.as_real() << "r"; break;
    case Value::Kind::Boolean: *os << (*v.as_bool() ? "true" : "false"); break;
    case Value::Kind::Date: *os << "date(" << v.as_date()->seconds << ")"; break;
    case Value::Kind::Data:
      *os << "<";
      // High nibble first, then low: byte 0xFE prints as fe, so Data{0x00, 0x01, 0xFE, 0xFF}
      // prints as <0001feff>.
      for (uint8_t b : *v.as_data()) *os << kHexDigits[b >> 4] << kHexDigits[b & 15];
      *os << ">";
      break;
    case Value::Kind::Uid: *os << "uid(" << v.as_uid()->value << ")"; break;
    case Value::Kind::Array: {
      *os << "(";
      for (const Value& item : *v.as_array()) {
        PrintTo(item, os);
        *os << ",";
      }
      *os << ")";
      break;
    }
    case Value::Kind::Dictionary: {
      *os << "{";
      // Keys go through text::quoted as well, so an empty key or one holding = or ; stays
      // readable.
      for (const auto& [k, item] : *v.as_dictionary()) {
        *os << text::quoted(k) << "=";
        PrintTo(item, os);
        *os << ";";
      }
      *os << "}";
      break;
    }
  }
}

}  // namespace plist

namespace {

using plist::Array;
using plist::Data;
using plist::Date;
using plist::Dictionary;
using plist::Uid;
using plist::Value;

// Turns pairs of hex digits into bytes. A trailing odd digit is dropped because the loop needs
// both characters of a pair. Example: "0aff" gives the bytes 0x0A and 0xFF.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Collapses a parse result to one string so that error cases need a single EXPECT_EQ. A successful
// parse becomes "(no error)", which matches no expected error text, so input that unexpectedly
// parses fails with a readable message.
std::string error_of(std::string_view bytes) {
  auto v = plist::parse(bytes);
  if (v) return "(no error)";
  return v.error();
}

// ---------------------------------------------------------------------------------------------
// A tiny writer of the binary form, for files no ordinary writer makes.

std::string big_endian(uint64_t v, size_t n) {
  // Writes the low n bytes of v, most significant first, and discards bits above 8*n. So
  // big_endian(0x0102, 2) is the bytes 01 02, and big_endian(0x1FF, 1) is the single byte FF.
  std::string s;
  for (size_t i = n; i-- > 0;) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string with_count(unsigned type, uint64_t n) {
  // Counts below 15 fit in the marker's low nibble: type 0x5 with a count of 3 gives the single
  // byte 0x53.
  if (n < 15) return std::string(1, static_cast<char>(type << 4 | n));
  // Nibble 0xF means a separate count object follows, written here as an eight-byte integer with
  // marker 0x13. A count of 20 therefore becomes 5F 13, then seven zero bytes, then 14.
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + "\x13" + big_endian(n, 8);
}

// An ASCII string object: marker type 0x5 with the byte count, then the bytes unchanged.
std::string b_ascii(std::string_view s) { return with_count(0x5, s.size()) + std::string(s); }
// Type 0x6 counts UTF-16 code units, not bytes, and writes each unit big-endian in two bytes, so
// lone surrogates go into the file exactly as given.
std::string b_utf16(std::u16string_view s) {
  std::string out = with_count(0x6, s.size());
  for (char16_t u : s) out += big_endian(u, 2);
  return out;
}
// Always uses the eight-byte integer form, and a negative value goes in as its two's-complement
// bit pattern. So -3 is 13 followed by seven FF bytes and then FD.
std::string b_int(int64_t v) { return fmt::format("\x13{}", big_endian(static_cast<uint64_t>(v), 8)); }
std::string b_refs(unsigned type, const std::vector<uint64_t>& refs, size_t ref_size = 1) {
  // For dictionaries (0xD) the marker counts pairs while the list holds keys and then values,
  // hence the halving: {1, 1} yields D1 followed by two references.
  std::string out = with_count(type, type == 0xD ? refs.size() / 2 : refs.size());
  // Each reference is ref_size bytes wide, and this width must match the BinaryFile's ref_size or
  // the reader will slice the references at different places.
  for (uint64_t r : refs) out += big_endian(r, ref_size);
  return out;
}
// Uses one-byte references, so object numbers up to 255 fit.
std::string b_array(const std::vector<uint64_t>& refs) { return b_refs(0xA, refs); }
// Keys first, then values, as the form lays them out.
std::string b_dict(const std::vector<uint64_t>& keys_then_values) {
  return b_refs(0xD, keys_then_values);
}

// Assembles a binary file from the eight-byte header, the objects in order, an offset table and a
// 32-byte trailer. By default every trailer field is derived from the objects. Each optional field
// lets a case write a wrong value on purpose.
struct BinaryFile {
  std::vector<std::string> objects;
  // Index of the root object, copied into the trailer as given.
  uint64_t top = 0;
  // Width in bytes of each object reference, written into the trailer. The object bytes must use
  // the same width.
  size_t ref_size = 1;
  // Width of each offset-table entry. build() keeps only the low offset_size bytes of each offset,
  // so an object placed past offset 255 needs at least 2.
  size_t offset_size = 1;
  // When set, replaces the object count in the trailer, so the table can claim more or fewer
  // entries than were written.
  std::optional<uint64_t> count{};
  // When set, replaces the offset-table position in the trailer.
  std::optional<uint64_t> table{};
  // A replacement offset is written in place of the object's real offset, but the object itself
  // stays where it is.
  std::map<size_t, uint64_t> offsets{};  // replaced offsets by object number

  std::string build() const {
    // Objects start right after this eight-byte header, so the first object is always at offset 8,
    // the position the error texts quote as "at 8".
    std::string out = "bplist00";
    // Records where each object begins, in order, for the offset table.
    std::vector<uint64_t> at;
    for (const std::string& o : objects) {
      at.push_back(out.size());
      out += o;
    }
    // The offset table begins right after the last object, so an object that claims more bytes
    // than it has runs into the table.
    const uint64_t table_at = out.size();
    for (size_t i = 0; i < at.size(); ++i) {
      auto it = offsets.find(i);
      // A replaced offset can point anywhere, for example into the header or into the table, while
      // the real layout is unchanged.
      out += big_endian(it == offsets.end() ? at[i] : it->second, offset_size);
    }
    // Six unused bytes, then the offset size and the reference size in one byte each, then count,
    // top and table position as eight-byte big-endian numbers: 32 bytes in all.
    out += std::string(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size);
    // value_or keeps the real count and table position unless a case overrode them.
    out += big_endian(count.value_or(objects.size()), 8);
    out += big_endian(top, 8);
    out += big_endian(table.value_or(table_at), 8);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// One document in every form.

// Written by a standard binary writer at test-writing time.
constexpr std::string_view kWriterBinary =
    "62706c6973743030df10100102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f255f10"
    "12434642756e646c654964656e7469666965725f101a434642756e646c6553686f727456657273696f6e537472"
    "696e675f100f434642756e646c6556657273696f6e544e616d6555536d616c6c584e656761746976655342696758"
    "496e7436344d617858496e7436344d696e55526174696f545768656e54426c6f6253596573524e6f544c69737453"
    "5265665f1012636f6d2e6e6f727661373331362e67616d655720312e322e3320533132336f1011004e004f005200"
    "5600410020201300200037003300310036002026030020d83dde00100713ffffffffffffffd61400000000000000"
    "00ffffffffffffffff137fffffffffffffff138000000000000000233fe00000000000003341c5c8582b80000044"
    "0001feff0908a42021222410015374776fa12323400a000000000000d080050008002b0040005d006f0074007a00"
    "83008700900099009f00a400a900ad00b000b500b900ce00d600da00ff0101010a011b0124012d0136013f014401"
    "450146014b014d01510153015c015d000000000000020100000000000000260000000000000000000000000000015"
    "f";

// Compared against document(), so its entries must stay in step with it. The base64 inside <data>
// is split by newlines and tabs that the reader has to skip.
constexpr std::string_view kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Example//DTD PLIST 1.0//EN" "plist.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.norva7316.game</string>
	<key>CFBundleShortVersionString</key>
	<string> 1.2.3 </string>
	<key>CFBundleVersion</key>
	<string>123</string>
	<key>Name</key>
	<string>NORVA – 7316 ☃ 😀</string>
	<key>Small</key>
	<integer>7</integer>
	<key>Negative</key>
	<integer>-42</integer>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Int64Max</key>
	<integer>9223372036854775807</integer>
	<key>Int64Min</key>
	<integer>-9223372036854775808</integer>
	<key>Ratio</key>
	<real>0.5</real>
	<key>When</key>
	<date>2024-02-29T12:30:15Z</date>
	<key>Blob</key>
	<data>
	AAH+/w==
	</data>
	<key>Yes</key>
	<true/>
	<key>No</key>
	<false/>
	<key>List</key>
	<array>
		<integer>1</integer>
		<string>two</string>
		<array>
			<real>3.25</real>
		</array>
		<dict/>
	</array>
</dict>
</plist>
)";

// Numbers, booleans, dates and data use the <*…> typed forms, because bare words read as strings.
// The \U escapes spell Name's non-ASCII characters as UTF-16 units, with the emoji as a surrogate
// pair. When's 13:30:15 minus the +0100 offset equals the XML's 12:30:15Z, so both give the same
// Date.
constexpr std::string_view kText = R"(// written by hand
{
    CFBundleIdentifier = com.norva7316.game;
    CFBundleShortVersionString = " 1.2.3 ";
    CFBundleVersion = 123;
    Name = "NORVA \U2013 7316 \U2603 \UD83D\UDE00";
    Small = <*I7>;
    Negative = <*I-42>;
    Big = <*I18446744073709551615>;
    Int64Max = <*I9223372036854775807>;
    Int64Min = <*I-9223372036854775808>;
    Ratio = <*R0.5>;
    When = <*D2024-02-29 13:30:15 +0100>;   /* an hour east of UTC */
    Blob = <0001 feff>;
    Yes = <*BY>;
    No = <*BN>;
    List = (<*I1>, two, (<*R3.25>), {});
}
)";

// Lists the entries in the same order as the keys in the XML and text sources. Big needs the
// unsigned range and Int64Min the most negative signed value, so both ends of the integer range
// are read by every form.
Dictionary document() {
  return Dictionary{
      {"CFBundleIdentifier", "com.norva7316.game"},
      {"CFBundleShortVersionString", " 1.2.3 "},
      {"CFBundleVersion", "123"},
      {"Name", "NORVA \u2013 7316 \u2603 \U0001F600"},
      {"Small", 7},
      {"Negative", -42},
      {"Big", UINT64_MAX},
      {"Int64Max", INT64_MAX},
      {"Int64Min", INT64_MIN},
      {"Ratio", 0.5},
      {"When", Date{730902615.0}},
      {"Blob", Data{0x00, 0x01, 0xFE, 0xFF}},
      {"Yes", true},
      {"No", false},
      {"List", Array{1, "two", Array{3.25}, Dictionary{}}},
  };
}

// Re-encodes UTF-8 as UTF-16 behind a byte-order mark: FE FF for big-endian, FF FE for
// little-endian. The reader therefore has to detect both the byte order and the form from the
// bytes alone.
std::string utf16(std::string_view utf8, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t cp = text::next_code_point(utf8, pos);
    // Writes one 16-bit unit in the chosen order: 0x2603 becomes 26 03 in big-endian and 03 26 in
    // little-endian.
    auto unit = [&](char16_t u) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big_endian ? hi : lo;
      out += big_endian ? lo : hi;
    };
    // Code points above 0xFFFF become a surrogate pair. For U+1F600, subtracting 0x10000 gives
    // 0xF600; its top ten bits 0x3D give 0xD83D, and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Eight encodings of one document, including a UTF-8 mark and both UTF-16 byte orders for XML and
// text. Each must both equal the expected tree and answer find on the root, so a reader that
// builds the right shape but breaks lookup still fails.
TEST(Plist, ReadsOneDocumentInEveryForm) {
  Dictionary binary_expected = document();
  binary_expected.emplace_back("Ref", Uid{5});  // only the binary form has identifiers
  const struct {
    std::string name;
    std::string bytes;
    Value expected;
  } cases[] = {
      {"binary", unhex(kWriterBinary), binary_expected},
      {"XML", std::string(kXml), document()},
      {"XML with UTF-8 mark", "\xEF\xBB\xBF" + std::string(kXml), document()},
      {"XML in UTF-16BE", utf16(kXml, true), document()},
      {"XML in UTF-16LE", utf16(kXml, false), document()},
      {"text", std::string(kText), document()},
      {"text in UTF-16LE", utf16(kText, false), document()},
      {"text in UTF-16BE", utf16(kText, true), document()},
  };
  for (const auto& c : cases) {
    auto v = plist::parse(c.bytes);
    // ASSERT ends the test at the first encoding that fails to parse, because the lines after it
    // dereference the value.
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    EXPECT_EQ(c.expected, *v) << c.name;
    ASSERT_NE(nullptr, v->find("CFBundleIdentifier")) << c.name;
    EXPECT_EQ("com.norva7316.game", *v->find("CFBundleIdentifier")->as_string()) << c.name;
  }
}

// as_i64 and as_u64 each return nothing for values outside their range. Every accessor of the
// wrong kind returns an empty optional or nullptr, as the checks below show.
TEST(Plist, Accessors) {
  const Value big(UINT64_MAX), negative(-1), small(uint64_t{5});
  EXPECT_EQ(std::nullopt, big.as_i64());
  EXPECT_EQ(UINT64_MAX, big.as_u64());
  EXPECT_EQ(std::nullopt, negative.as_u64());
  EXPECT_EQ(-1, negative.as_i64());
  // A Value built from uint64_t 5 equals one built from int 5.
  EXPECT_EQ(Value(5), small);  // one integer kind, whatever the C++ type
  EXPECT_EQ(std::nullopt, small.as_real());
  EXPECT_EQ(nullptr, small.as_string());
  EXPECT_EQ(nullptr, small.find("a"));  // not a dictionary
  const Value dict(Dictionary{{"a", 1}, {"b", "x"}});
  // Lookup is case-sensitive: "A" does not find "a".
  EXPECT_EQ(nullptr, dict.find("A"));
  EXPECT_EQ("x", *dict.find("b")->as_string());
}

// ---------------------------------------------------------------------------------------------
// XML

TEST(PlistXml, Values) {
  // NaN compares unequal to itself, so it cannot sit in the table and is checked after the loop
  // with std::isnan.
  const double inf = INFINITY;
  // The cases show several things about the XML reader. It decodes entities and decimal and hex
  // character references and keeps CDATA verbatim. It drops comments and processing instructions
  // inside text and turns CRLF and lone CR into LF. It replaces an invalid byte with U+FFFD. It
  // accepts hex, signed and zero-padded integers, and infinities.
  const struct {
    std::string_view xml;
    // Partial dates fill in the missing fields. 1970Z gives -978307200, which is 11323 days of
    // 86400 seconds before Date{0}. 2000-03Z gives -26438400, which is 306 days before it, so the
    // missing day counts as the first of the month.
    Value expected;
  } cases[] = {
      {"<string>a &lt;&gt;&amp;&quot;&apos; &#65;&#x42;&#x1F600;</string>",
       "a <>&\"' AB\U0001F600"},
      {"<string><![CDATA[<not> &amp; a tag]]></string>", "<not> &amp; a tag"},
      {"<string>a<!-- c -->b<?pi x?>c</string>", "abc"},
      {"<string>one\r\ntwo\rthree\n</string>", "one\ntwo\nthree\n"},
      {"<string>bad \xff byte</string>", "bad \uFFFD byte"},
      {"<string/>", ""},
      {"<string></string>", ""},
      {"<integer> 0x1F </integer>", 31},
      {"<integer>+5</integer>", 5},
      {"<integer>-0x10</integer>", -16},
      {"<integer>007</integer>", 7},
      {"<real>1e3</real>", 1000.0},
      {"<real>\n -0.25 </real>", -0.25},
      {"<real>-inf</real>", -inf},
      {"<real>+Infinity</real>", inf},
      {"<real>5</real>", 5.0},
      {"<date>2001-01-01T00:00:00Z</date>", Date{0}},
      {"<date>2000-12-31T23:59:59Z</date>", Date{-1}},
      {"<date>1970Z</date>", Date{-978307200.0}},
      {"<date>2000-03Z</date>", Date{-26438400.0}},
      {"<data>\n  AAH+\n  /w\n</data>", Data{0x00, 0x01, 0xFE, 0xFF}},
      {"<data>TWE=</data>", Data{'M', 'a'}},
      {"<data/>", Data{}},
      {"<true/>", true},
      {"<false></false>", false},
      {"<true> </true>", true},
      {"<array/>", Array{}},
      {"<dict/>", Dictionary{}},
      {"<plist version='1.0'>\n<array><array/><dict></dict></array></plist>",
       Array{Array{}, Dictionary{}}},
      // A key given twice keeps its later value, at its first place.
      {"<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
       "<key>a</key><integer>3</integer></dict>",
       Dictionary{{"a", 3}, {"b", 2}}},
      {"<dict><key/><string>empty key</string><key>&amp;</key><string>x</string></dict>",
       Dictionary{{"", "empty key"}, {"&", "x"}}},
      {"<?xml version=\"1.0\"?>\n<!-- before -->\n<!DOCTYPE plist [ <!ENTITY x \"]>\"> ]>\n"
       "<plist><!-- inside --><string>x</string><!-- after --></plist>\n<!-- end -->\n",
       "x"},
  };
  // A repeated dict key keeps its later value at the place of the first occurrence, so order and
  // content are both checked by EXPECT_EQ.
  for (const auto& c : cases) {
    auto v = plist::parse(c.xml);
    ASSERT_TRUE(v) << c.xml << ": " << v.error();
    EXPECT_EQ(c.expected, *v) << c.xml;
  }
  auto nan = plist::parse("<real>nan</real>");
  ASSERT_TRUE(nan && nan->as_real());
  EXPECT_TRUE(std::isnan(*nan->as_real()));
}

TEST(PlistXml, Errors) {
  const struct {
    std::string_view xml;
    // Each expected text ends with the line number of the failure. The last case puts the bad
    // integer on the third line, so the count has to follow newlines.
    std::string_view error;  // after "invalid XML property list: "
  } cases[] = {
      {"<plist><dict><key>a</key></dict></plist>", "<key> without a value at line 1"},
      {"<dict><string>x</string></dict>", "expected <key> in <dict>, found <string> at line 1"},
      {"<plist version=\"1.0\"><foo/></plist>", "unknown element <foo> at line 1"},
      {"<String>x</String>", "unknown element <String> at line 1"},
      {"<key>a</key>", "<key> outside a <dict> at line 1"},
      {"<string>a &bogus; b</string>", "unknown entity &bogus; at line 1"},
      {"<string>a & b</string>", "malformed entity reference at line 1"},
      {"<string>&#xD800;</string>", "invalid character reference &#xD800; at line 1"},
      {"<string>&#0;</string>", "invalid character reference &#0; at line 1"},
      {"<string>&#x110000;</string>", "invalid character reference &#x110000; at line 1"},
      {"<string>abc", "unterminated <string> at line 1"},
      {"<string>a</strin>", "expected </string>, found </strin> at line 1"},
      {"<string><b>x</b></string>", "unexpected element inside <string> at line 1"},
      {"<string><![CDATA[x</string>", "unterminated CDATA section at line 1"},
      {"<integer>12a</integer>", "invalid <integer> \"12a\" at line 1"},
      {"<integer></integer>", "invalid <integer> \"\" at line 1"},
      {"<integer>18446744073709551616</integer>",
       "invalid <integer> \"18446744073709551616\" at line 1"},
      {"<integer>-9223372036854775809</integer>",
       "invalid <integer> \"-9223372036854775809\" at line 1"},
      {"<integer>1 2</integer>", "invalid <integer> \"1 2\" at line 1"},
      {"<real>1.5.2</real>", "invalid <real> \"1.5.2\" at line 1"},
      {"<real>1e999</real>", "invalid <real> \"1e999\" at line 1"},
      {"<date>2023-02-29T00:00:00Z</date>", "invalid <date> \"2023-02-29T00:00:00Z\" at line 1"},
      {"<date>2024-01-01T00:00:00</date>", "invalid <date> \"2024-01-01T00:00:00\" at line 1"},
      {"<date>2024-01-01T24:00:00Z</date>", "invalid <date> \"2024-01-01T24:00:00Z\" at line 1"},
      {"<data>AB$=</data>", "invalid base64 in <data> at line 1"},
      {"<data>QUJD=A</data>", "invalid base64 in <data> at line 1"},
      {"<data>QUJDR</data>", "invalid base64 in <data> at line 1"},
      {"<true>x</true>", "invalid <true> \"x\" at line 1"},
      {"<array><string>a</string>", "unterminated <array> at line 1"},
      {"<array>text</array>", "unexpected text in <array> at line 1"},
      {"<array></dict>", "expected </array>, found </dict> at line 1"},
      {"<plist><string>a</string><string>b</string></plist>",
       "more than one value in <plist> at line 1"},
      {"<plist></plist>", "empty <plist> at line 1"},
      {"<plist/>", "empty <plist> at line 1"},
      {"</plist>", "unexpected </plist> at line 1"},
      {"<string>a</string><string>b</string>", "content after the root element at line 1"},
      {"<string>a</string> b", "content after the root element at line 1"},
      {"<!-- never closed", "unterminated comment at line 1"},
      {"<?xml version=\"1.0\"?>", "no root element at line 1"},
      {"<?xml version=\"1.0\"", "unterminated processing instruction at line 1"},
      {"<!DOCTYPE plist [ <!ENTITY x \"y\"> ", "unterminated DOCTYPE at line 1"},
      {"<dict a=\"x>", "unterminated attribute value at line 1"},
      {"<dict a>", "malformed attribute at line 1"},
      {"<dict", "unterminated tag at line 1"},
      {"<dict>\n<key>a</key>\n<integer>x</integer>\n</dict>",
       "invalid <integer> \"x\" at line 3"},
  };
  for (const auto& c : cases) {
    // Every XML error carries the same prefix, which the concatenation checks together with the
    // detail.
    EXPECT_EQ("invalid XML property list: " + std::string(c.error), error_of(c.xml)) << c.xml;
  }
}

// ---------------------------------------------------------------------------------------------
// The text form

TEST(PlistText, Values) {
  // Unquoted words stay strings, so a = 1 yields the string "1". Only the <*I>, <*R>, <*B> and
  // <*D> forms give integers, reals, booleans and dates. A trailing comma in an array is allowed,
  // and key = value; pairs without braces read as a dictionary.
  const struct {
    std::string_view text;
    // Octal escapes take at most three digits, so \0101 is \010, a backspace, then the digit 1. \U
    // takes up to four hex digits, so \U41 is A. A high-surrogate escape pairs with a following
    // low one, and an unpaired half becomes U+FFFD.
    Value expected;
  } cases[] = {
      {"{ a = b; \"c d\" = \"e\\\"f\"; }", Dictionary{{"a", "b"}, {"c d", "e\"f"}}},
      {"( one, \"two\", <0aff 10>, (), {} )",
       Array{"one", "two", Data{0x0A, 0xFF, 0x10}, Array{}, Dictionary{}}},
      {"(a, b,)", Array{"a", "b"}},
      {"\"\\a\\b\\f\\n\\r\\t\\v \\\\ \\\" \\' \\q\"", "\a\b\f\n\r\t\v \\ \" ' q"},
      // Octal escapes: ASCII below 0200, the old 8-bit set above (0351 is O with a stroke).
      {"\"\\101\\0101\\351\\376\"", "A\b1\u00D8\uFFFD"},
      {"\"\\U00e9\\UD83D\\UDE00|\\UDC00|\\UD83Dx|\\U41\"", "\u00E9\U0001F600|\uFFFD|\uFFFDx|A"},
      {"'single \"quoted\"'", "single \"quoted\""},
      {"\"caf\xc3\xa9 \xff\"", "caf\u00E9 \uFFFD"},
      {"a/b:c.d-e_$f", "a/b:c.d-e_$f"},
      {"// c\n{ /* x ; } */ a = 1; // d\n b = ( 2 ) ; }",
       Dictionary{{"a", "1"}, {"b", Array{"2"}}}},
      {"{ a = 1; a = 2; }", Dictionary{{"a", "2"}}},
      {"<*I-5>", -5},
      {"<*I18446744073709551615>", UINT64_MAX},
      {"<*R2.5>", 2.5},
      {"<*BY>", true},
      {"<*BN>", false},
      {"<*D2001-01-01 01:00:00 +0100>", Date{0}},
      {"<*D2000-12-31 23:00:00 -0100>", Date{0}},
      {"<>", Data{}},
      {"<dead beef>", Data{0xDE, 0xAD, 0xBE, 0xEF}},
      // A strings file: the top level's braces left out.
      {"\"a\" = \"1\";\nb = (2);\n", Dictionary{{"a", "1"}, {"b", Array{"2"}}}},
  };
  // The zone offset is subtracted: 01:00:00 +0100 and 23:00:00 -0100 on the previous day both land
  // on Date{0}.
  for (const auto& c : cases) {
    auto v = plist::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(c.expected, *v) << c.text;
  }
}

TEST(PlistText, Errors) {
  const struct {
    std::string_view text;
    std::string_view error;  // after "invalid text property list: "
  } cases[] = {
      {"{ a = b }", "expected ';' after a dictionary value at line 1"},
      {"{ a b; }", "expected '=' after a dictionary key at line 1"},
      {"{ a = b;", "unterminated dictionary at line 1"},
      {"{ (a) = b; }", "unexpected character \"(\" at line 1"},
      {"{ a = ; }", "unexpected character \";\" at line 1"},
      {"( a b )", "expected ',' or ')' in an array at line 1"},
      {"( a,", "unterminated array at line 1"},
      {"( a, , b )", "unexpected character \",\" at line 1"},
      {"\"abc", "unterminated quoted string at line 1"},
      {"\"abc\\", "unterminated quoted string at line 1"},
      {"\"\\U\"", "\\U escape without hex digits at line 1"},
      {"<0a1>", "odd number of hex digits in data at line 1"},
      {"<0a 1b", "unterminated data at line 1"},
      {"<0g>", "invalid character in data at line 1"},
      {"<*Ix>", "invalid typed value <*Ix> at line 1"},
      {"<*BT>", "invalid typed value <*BT> at line 1"},
      {"<*D2001-01-01 00:00:00>", "invalid typed value <*D2001-01-01 00:00:00> at line 1"},
      {"<*Q1>", "invalid typed value <*Q1> at line 1"},
      {"<*I1", "unterminated typed value at line 1"},
      {"/* open", "unterminated comment at line 1"},
      {"// only a comment", "no value at line 1"},
      {"  \n ", "no value at line 2"},
      {"{ a = b; } extra", "unexpected text after the value at line 1"},
      {"a = b; c", "expected '=' after a dictionary key at line 1"},
      {"\xc3\xa9", "unexpected character \"\u00E9\" at line 1"},
      {"\n\n{ a = \"x\" }", "expected ';' after a dictionary value at line 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("invalid text property list: " + std::string(c.error), error_of(c.text)) << c.text;
  }
  // Empty input is rejected before any form is chosen, so its message has no form prefix. FF FE
  // followed by one byte is refused as UTF-16 of odd length, with the general prefix.
  EXPECT_EQ("empty property list", error_of(""));
  EXPECT_EQ("invalid property list: UTF-16 text of odd length",
            error_of(std::string_view("\xFF\xFE{", 3)));
}

// ---------------------------------------------------------------------------------------------
// The binary form

TEST(PlistBinary, ValuesTheWriterRarelyUses) {
  // Each case wraps one or a few objects with BinaryFile defaults: one-byte offsets and
  // references, and object 0 as the root. Integer markers 0x10 to 0x13 hold 1, 2, 4 and 8 bytes,
  // and only the eight-byte form reads as signed. So 12 FF FF FF FE is 4294967294, but b_int(-3)
  // is -3.
  const struct {
    // In the 128-bit cases the first eight bytes are the high half. A zero high half with an
    // all-ones low half reads as UINT64_MAX. An all-ones high half with a low half of -5 reads as
    // -5.
    std::string name;
    // 22 3F C0 00 00 is a four-byte IEEE single, 1.5. For the date, 0xC0F0000000000000 as a double
    // has sign 1, exponent 0x40F minus 1023 = 16 and a zero mantissa, so -65536.0.
    std::string file;
    // In "shared objects", string object 1 is referenced three times, once as both key and value
    // of the dictionary. Duplicate binary keys keep the later value, as the XML and text readers
    // do. Sets (0xC) and ordered sets (0xB) come back as arrays.
    Value expected;
  } cases[] = {
      {"one-byte integer", BinaryFile{{"\x10\xff"}}.build(), 255},
      {"two-byte integer", BinaryFile{{"\x11\xff\xfe"}}.build(), 65534},
      {"four-byte integer", BinaryFile{{"\x12\xff\xff\xff\xfe"}}.build(), 4294967294},
      {"eight-byte integer is signed", BinaryFile{{b_int(-3)}}.build(), -3},
      {"128-bit unsigned", BinaryFile{{"\x14" + big_endian(0, 8) + big_endian(UINT64_MAX, 8)}}.build(), UINT64_MAX},
      {"128-bit negative", BinaryFile{{"\x14" + big_endian(UINT64_MAX, 8) + big_endian(-5ll, 8)}}.build(), -5},
      {"float", BinaryFile{{std::string("\x22\x3f\xc0\x00\x00", 5)}}.build(), 1.5},
      {"date", BinaryFile{{"\x33" + big_endian(0xC0F0000000000000ull, 8)}}.build(), Date{-65536.0}},
      {"one-byte uid", BinaryFile{{"\x80\x07"}}.build(), Uid{7}},
      {"eight-byte uid", BinaryFile{{"\x87" + big_endian(UINT64_MAX, 8)}}.build(), Uid{UINT64_MAX}},
      {"empty data", BinaryFile{{"\x40"}}.build(), Data{}},
      {"long string with an integer count", BinaryFile{{b_ascii(std::string(20, 'x'))}}.build(),
       std::string(20, 'x')},
      {"count in a one-byte integer", BinaryFile{{"\x5f\x10\x03" "abc"}}.build(), "abc"},
      {"UTF-16 with a pair and a lone surrogate",
       BinaryFile{{b_utf16(u"\u00e9\xD83D\xDE00.\xDC00.\xD83D")}}.build(), "\u00E9\U0001F600.\uFFFD.\uFFFD"},
      {"set and ordered set read as arrays",
       BinaryFile{{b_refs(0xA, {1, 2}), b_refs(0xC, {3}), b_refs(0xB, {3}), b_ascii("s")}}.build(),
       Array{Array{"s"}, Array{"s"}}},
      {"shared objects",
       BinaryFile{{b_array({1, 1, 2}), b_ascii("same"), b_dict({1, 1})}}.build(),
       Array{"same", "same", Dictionary{{"same", "same"}}}},
      {"two-byte references and offsets",
       BinaryFile{.objects = {b_refs(0xA, {1, 1}, 2), b_ascii("r")}, .ref_size = 2, .offset_size = 2}.build(),
       Array{"r", "r"}},
      {"eight-byte references and offsets",
       BinaryFile{.objects = {b_refs(0xA, {1}, 8), "\x09"}, .ref_size = 8, .offset_size = 8}.build(),
       Array{true}},
      {"duplicate keys", BinaryFile{{b_dict({1, 1, 2, 3}), b_ascii("k"), b_int(1), b_int(2)}}.build(),
       Dictionary{{"k", 2}}},
      {"top object not first", BinaryFile{.objects = {b_ascii("no"), b_ascii("yes")}, .top = 1}.build(), "yes"},
  };
  for (const auto& c : cases) {
    auto v = plist::parse(c.file);
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    EXPECT_EQ(c.expected, *v) << c.name;
  }
}

TEST(PlistBinary, Errors) {
  // Copies a valid file and applies one change, so each case differs from a working file in a
  // single field.
  auto with = [](BinaryFile f, auto change) {
    change(f);
    return f;
  };
  // The layout is: header, then the object 51 'x' at 8, its one-byte offset at 10, and the trailer
  // from 11. A count of 2 makes the table run into the trailer, and a table position of 3 falls
  // inside the header.
  const BinaryFile one{{b_ascii("x")}};
  const struct {
    std::string name;
    // In "offset in the table", object 0 is the single byte 08 at 8. The table therefore starts at
    // 9, and the replaced offset 9 points at the table rather than at an object.
    std::string bytes;
    // A 5A string claims 10 bytes but has three, and it counts as truncated although table and
    // trailer bytes follow. The huge counts would need more than 2^64 bytes: 2^63 UTF-16 units at
    // two bytes each, or 2^63 pairs at two references each. The expected truncation shows those
    // sizes must not wrap around.
    std::string_view error;  // after "invalid binary property list: "
  } cases[] = {
      {"other version", "bplist15" + one.build().substr(8), "unsupported version \"bplist15\""},
      {"bare magic", "bplist", "unsupported version \"bplist\""},
      {"too short", "bplist00" + std::string(33, '\0'), "file too short"},
      {"offset size 0", with(one, [](auto& f) { f.offset_size = 0; }).build(),
       "offset size 0 out of range"},
      {"reference size 9", with(one, [](auto& f) { f.ref_size = 9; }).build(),
       "reference size 9 out of range"},
      {"no objects", with(one, [](auto& f) { f.count = 0; }).build(), "no objects"},
      {"count past the table", with(one, [](auto& f) { f.count = 2; }).build(),
       "offset table out of bounds"},
      {"count overflowing", with(one, [](auto& f) { f.count = UINT64_MAX; }).build(),
       "offset table out of bounds"},
      {"table in the header", with(one, [](auto& f) { f.table = 3; }).build(),
       "offset table out of bounds"},
      {"table in the trailer", with(one, [](auto& f) { f.table = 1000; }).build(),
       "offset table out of bounds"},
      {"top out of range", with(one, [](auto& f) { f.top = 5; }).build(),
       "top object 5 out of range"},
      {"reference out of range", BinaryFile{{b_array({1, 9}), "\x08"}}.build(),
       "object reference 9 out of range"},
      {"offset in the header",
       BinaryFile{{b_array({1}), "\x08"}, 0, 1, 1, {}, {}, {{1, 3}}}.build(),
       "offset 3 of object 1 out of bounds"},
      {"offset in the table", BinaryFile{{"\x08"}, 0, 1, 1, {}, {}, {{0, 9}}}.build(),
       "offset 9 of object 0 out of bounds"},
      {"array containing itself", BinaryFile{{b_array({1, 0}), "\x08"}}.build(),
       "object 0 contains itself"},
      {"indirect cycle", BinaryFile{{b_array({1}), b_dict({2, 0}), b_ascii("k")}}.build(),
       "object 0 contains itself"},
      {"key not a string", BinaryFile{{b_dict({1, 1}), b_int(1)}}.build(),
       "key 0 of the dictionary at 8 is not a string"},
      {"string past the objects", BinaryFile{{"\x5a" "abc"}}.build(), "object 0 at 8 truncated"},
      {"integer past the objects", BinaryFile{{"\x13\x01"}}.build(), "object 0 at 8 truncated"},
      {"huge string count",
       BinaryFile{{"\x5f\x13" + big_endian(UINT64_MAX, 8) + "a"}}.build(),
       "object 0 at 8 truncated"},
      {"huge UTF-16 count",
       BinaryFile{{"\x6f\x13" + big_endian(1ull << 63, 8) + "a"}}.build(),
       "object 0 at 8 truncated"},
      {"huge array count",
       BinaryFile{{"\xaf\x13" + big_endian(1ull << 62, 8) + "a"}}.build(),
       "object 0 at 8 truncated"},
      {"huge dictionary count",
       BinaryFile{{"\xdf\x13" + big_endian(1ull << 63, 8) + "a"}}.build(),
       "object 0 at 8 truncated"},
      {"count marker not an integer", BinaryFile{{"\x5f\x20\x01"}}.build(),
       "bad count marker 0x20 at 9"},
      {"count marker cut off", BinaryFile{{"\x5f"}}.build(), "count of the object at 8 truncated"},
      {"null", BinaryFile{{std::string(1, '\0')}}.build(), "unsupported object marker 0x00 at 8"},
      {"fill", BinaryFile{{"\x0f"}}.build(), "unsupported object marker 0x0f at 8"},
      {"32-byte integer", BinaryFile{{"\x15" + std::string(32, '\0')}}.build(),
       "unsupported object marker 0x15 at 8"},
      {"half-size real", BinaryFile{{"\x21"}}.build(),
       "unsupported object marker 0x21 at 8"},
      {"16-byte uid", BinaryFile{{"\x8f" + std::string(16, '\0')}}.build(),
       "unsupported object marker 0x8f at 8"},
      {"unused type", BinaryFile{{"\x70"}}.build(), "unsupported object marker 0x70 at 8"},
      {"128-bit beyond 64 bits", BinaryFile{{"\x14" + big_endian(1, 8) + big_endian(0, 8)}}.build(),
       "integer at 8 does not fit in 64 bits"},
      {"non-ASCII in an ASCII string", BinaryFile{{"\x52" "a\xe9"}}.build(),
       "non-ASCII byte in the ASCII string at 8"},
  };
  for (const auto& c : cases) {
    // The unsupported markers are 00, 0F, 15 (32-byte integer), 21 (two-byte real), 8F (16-byte
    // uid) and type 0x7. A 5F count must be followed by an integer marker, so 20 at offset 9 is
    // rejected.
    EXPECT_EQ("invalid binary property list: " + std::string(c.error), error_of(c.bytes))
        << c.name;
  }
}

// Sharing lets a small file describe a huge value; the reader stops at a budget proportional to
// the file instead of expanding it.
TEST(PlistBinary, RefusesExpansionBombs) {
  // Twelve arrays each hold eight references to the next, ending at a true. Fully expanded, the
  // root would hold 8^12 = 68719476736 leaves, from a file of about 160 bytes.
  BinaryFile values;
  for (uint64_t k = 0; k < 12; ++k) {
    values.objects.push_back(b_array(std::vector<uint64_t>(8, k + 1)));  // 8^12 values in all
  }
  values.objects.push_back("\x09");
  EXPECT_EQ("invalid binary property list: too many values for the file's size",
            error_of(values.build()));

  // The value count is small here, but 300 references to one 65536-byte string would mean 19660800
  // bytes of text. The string starts at offset 318, past what one offset byte can hold.
  BinaryFile content{.objects = {b_array(std::vector<uint64_t>(300, 1)),
                                 b_ascii(std::string(65536, 'x'))},
                     .offset_size = 4};
  EXPECT_EQ("invalid binary property list: too much content for the file's size",
            error_of(content.build()));
  // 100 copies come to 6553600 bytes of text, which the expected success shows stays within the
  // budget for this file.
  content.objects[0] = b_array(std::vector<uint64_t>(100, 1));  // 6.5 MB is still fine
  auto v = plist::parse(content.build());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(100u, v->as_array()->size());
}

// ---------------------------------------------------------------------------------------------
// Nesting

TEST(Plist, NestingLimitInEveryForm) {
  // Each level is an array whose single four-byte reference names the next object. At depth 100000
  // the five-byte objects put offsets far past 65535, so references and offsets are four bytes
  // wide.
  auto nested_binary = [](int depth) {
    BinaryFile f;
    for (int k = 0; k < depth; ++k) f.objects.push_back(b_refs(0xA, {uint64_t(k + 1)}, 4));
    f.objects.push_back("\x09");
    f.ref_size = 4;
    f.offset_size = 4;
    return f.build();
  };
  // Even levels open a dict with key k, odd levels an array. The closing loop walks k back down
  // with the same parity test, so the tags always match.
  auto nested_xml = [](int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += k % 2 ? "<array>" : "<dict><key>k</key>";
    s += "<true/>";
    for (int k = depth; k-- > 0;) s += k % 2 ? "</array>" : "</dict>";
    return s;
  };
  // The text form uses the same parity: {k= closes with ;} and ( closes with ).
  auto nested_text = [](int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += k % 2 ? "(" : "{k=";
    s += "x";
    for (int k = depth; k-- > 0;) s += k % 2 ? ")" : ";}";
    return s;
  };
  // Unary + turns each captureless lambda into a function pointer, giving the braced list a single
  // element type.
  for (auto* make : {+nested_binary, +nested_xml, +nested_text}) {
    // 256 levels must parse and 257 must not. 100000 levels must still produce the nesting error
    // rather than any other outcome.
    auto ok = plist::parse(make(256));
    EXPECT_TRUE(ok) << ok.error();
    std::string error = error_of(make(257));
    EXPECT_NE(std::string::npos, error.find("nesting deeper than 256 levels")) << error;
    EXPECT_NE(std::string::npos, error_of(make(100000)).find("nesting deeper than 256 levels"));
  }
}

// ---------------------------------------------------------------------------------------------
// Corrupted files give a value or an error, never a crash; strings stay well-formed UTF-8.

bool strings_are_utf8(const Value& v) {
  // Walks arrays and dictionaries recursively, checking every string and every dictionary key.
  // Values of any other kind hold no text and count as valid.
  if (auto* s = v.as_string()) return text::is_valid_utf8(*s);
  if (auto* a = v.as_array()) {
    for (const Value& item : *a) {
      if (!strings_are_utf8(item)) return false;
    }
  }
  if (auto* d = v.as_dictionary()) {
    for (const auto& [k, item] : *d) {
      if (!text::is_valid_utf8(k) || !strings_are_utf8(item)) return false;
    }
  }
  return true;
}

TEST(Plist, RandomlyCorruptedFilesNeverCrash) {
  // Seeds cover each form. They are the writer's binary file and a hand-built binary file with
  // two-byte references, a lone high surrogate in a UTF-16 key and a 128-bit integer. They also
  // include the XML and text sources, with the text again in UTF-16LE.
  const std::string seeds[] = {
      unhex(kWriterBinary),
      BinaryFile{{b_refs(0xD, {1, 2, 3, 4}, 2), b_ascii("k"), b_utf16(u"v\xD83D"),
                  b_refs(0xA, {2, 5, 4}, 2), "\x14" + std::string(8, '\0') + std::string(8, '\x01'),
                  b_int(9)},
                 0, 2, 2}
          .build(),
      std::string(kXml),
      std::string(kText),
      utf16(kText, false),
  };
  // Bytes that mean something to one of the three forms.
  const char kInteresting[] = "\x00\xff\x0f\x10\x5f\xaf\xdf\x7f<>&;\"\\*{}()=";
  std::vector<std::string> interesting;
  // sizeof counts the terminator the literal adds, so stopping at i + 1 leaves it out while
  // keeping the \x00 written at the start. Each byte becomes a one-character token.
  for (size_t i = 0; i + 1 < sizeof kInteresting; ++i) interesting.emplace_back(1, kInteresting[i]);
  using enum test_support::Mutator::Edit;
  // Binary files are most fragile in their trailer and offset table: aim there often.
  test_support::Mutator mut(0x2545F4914F6CDD1Dull,
                            {.edits = {random_byte, token_byte, erase, insert_token, truncate},
                             .tokens = std::move(interesting),
                             .max_erase = 8,
                             .tail = 48});
  // Counts mutated inputs that still parse, for the check after the loop.
  size_t parsed = 0;
  for (int round = 0; round < 30000; ++round) {
    // Rounds cycle through the five seeds, so each seed is mutated 6000 times.
    std::string bytes = mut.mutate(seeds[round % std::size(seeds)]);
    auto v = plist::parse(bytes);
    if (v) {
      ++parsed;
      EXPECT_TRUE(strings_are_utf8(*v)) << round;
    } else {
      // A failed parse must still explain itself with a non-empty message.
      EXPECT_FALSE(v.error().empty()) << round;
    }
  }
  EXPECT_GT(parsed, 0u);  // the mutations are not all fatal, so both paths were exercised
}

}  // namespace
