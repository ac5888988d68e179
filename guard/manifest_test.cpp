#include "guard/manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "guard/digest.h"
#include "tests/support/keys.h"
#include "tests/support/manifests.h"

namespace {

using integrity::IntegrityManifest;
using test_support::manifest_for;
using test_support::signed_json;

const std::string kDigest(64, 'a');

integrity::PublicKey trusted() { return test_support::public_key_of(test_support::test_seed()); }

IntegrityManifest two_files() {
  return manifest_for({{"bin/game", "#!game"}, {"data/a.pak", "data"}}, "bin/game");
}

// parse_verified's text for the document, or "ok". parse_verified_reusing, which writes the
// signed text over the bytes it read, must give the same outcome and the same manifest.
std::string outcome(std::string_view json) {
  auto r = IntegrityManifest::parse_verified(json, trusted());
  std::string bytes(json);
  auto reusing = IntegrityManifest::parse_verified_reusing(bytes, trusted());
  const std::string text = r ? "ok" : r.error().text();
  EXPECT_EQ(text, reusing ? "ok" : reusing.error().text()) << json;
  if (r && reusing) {
    EXPECT_EQ(json::to_string(*r), json::to_string(*reusing)) << json;
  }
  return text;
}

// The outcome of a manifest that `edit` changes before it is signed, so that only the rule
// under test can fail.
template <class F>
std::string signed_outcome(F edit) {
  IntegrityManifest m = two_files();
  edit(m);
  return outcome(signed_json(m));
}

TEST(IntegrityManifest, ValidationRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(IntegrityManifest&)> edit;
    const char* expected;
  };
  const Case cases[] = {
      {"valid", [](IntegrityManifest&) {}, "ok"},
      {"schema 2", [](IntegrityManifest& m) { m.schema = 2; }, "invalid integrity manifest: schema 2"},
      {"platform case", [](IntegrityManifest& m) { m.platform = "MacOS"; },
       "invalid integrity manifest: platform \"MacOS\""},
      {"platform blank", [](IntegrityManifest& m) { m.platform = "macos "; },
       "invalid integrity manifest: platform \"macos \""},
      {"windows", [](IntegrityManifest& m) { m.platform = "windows"; }, "ok"},
      {"version 64", [](IntegrityManifest& m) { m.version = std::string(64, 'v'); }, "ok"},
      {"version 65", [](IntegrityManifest& m) { m.version = std::string(65, 'v'); },
       "invalid integrity manifest: version \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\""},
      {"version semver", [](IntegrityManifest& m) { m.version = "1.0.0-beta+7"; }, "ok"},
      {"version blank", [](IntegrityManifest& m) { m.version = "1.0 beta"; },
       "invalid integrity manifest: version \"1.0 beta\""},
      {"version empty", [](IntegrityManifest& m) { m.version = ""; },
       "invalid integrity manifest: version \"\""},
      {"version accent", [](IntegrityManifest& m) { m.version = "1.\xc3\xa9"; },
       "invalid integrity manifest: version \"1.\xc3\xa9\""},
      {"archive upper", [](IntegrityManifest& m) { m.archive.sha256 = std::string(64, 'F'); }, "ok"},
      {"archive 63", [](IntegrityManifest& m) { m.archive.sha256 = std::string(63, 'a'); },
       "invalid integrity manifest: archive sha256"},
      {"archive 65", [](IntegrityManifest& m) { m.archive.sha256 = std::string(65, 'a'); },
       "invalid integrity manifest: archive sha256"},
      {"archive g", [](IntegrityManifest& m) { m.archive.sha256 = std::string(63, 'a') + "g"; },
       "invalid integrity manifest: archive sha256"},
      {"no files", [](IntegrityManifest& m) { m.files.clear(); }, "invalid integrity manifest: 0 files"},
      {"bad digest before unsafe path",
       [](IntegrityManifest& m) {
         m.files[0].sha256 = "xyz";
         m.files[1].path = "../evil";
       },
       "invalid integrity manifest: sha256 of bin/game"},
      {"unsafe path quoted", [](IntegrityManifest& m) { m.files[1].path = "a/\tb"; },
       "invalid integrity manifest: unsafe path \"a/\\tb\""},
      {"duplicate ascii",
       [](IntegrityManifest& m) {
         m.files[0].path = "Data/a.bin";
         m.files[1].path = "data/A.BIN";
         m.main = "Data/a.bin";
       },
       "invalid integrity manifest: duplicate path data/A.BIN"},
      {"duplicate accented",
       [](IntegrityManifest& m) {
         m.files[0].path = "\xc3\x89t\xc3\xa9";  // Été
         m.files[1].path = "\xc3\xa9t\xc3\xa9";  // été
         m.main = m.files[0].path;
       },
       "invalid integrity manifest: duplicate path \xc3\xa9t\xc3\xa9"},
      {"duplicate after an unsafe path",
       [](IntegrityManifest& m) {
         m.files.push_back({"a/./b", kDigest, 1});
         m.files.push_back({"BIN/GAME", kDigest, 1});
       },
       "invalid integrity manifest: unsafe path \"a/./b\""},
      {"duplicate before a bad digest",
       [](IntegrityManifest& m) {
         m.files.push_back({"Bin/Game", kDigest, 1});
         m.files.push_back({"c", "xyz", 1});
       },
       "invalid integrity manifest: duplicate path Bin/Game"},
      {"first repeat of several",
       [](IntegrityManifest& m) {
         m.files.push_back({"z", kDigest, 1});
         m.files.push_back({"DATA/A.PAK", kDigest, 1});
         m.files.push_back({"Z", kDigest, 1});
         m.files.push_back({"data/a.PAK", kDigest, 1});
       },
       "invalid integrity manifest: duplicate path DATA/A.PAK"},
      {"repeat of a later-sorting path comes first",
       [](IntegrityManifest& m) {
         m.files.insert(m.files.begin(), {"zz", kDigest, 1});
         m.files.push_back({"ZZ", kDigest, 1});
         m.files.push_back({"BIN/game", kDigest, 1});
       },
       "invalid integrity manifest: duplicate path ZZ"},
      {"prefix is no repeat", [](IntegrityManifest& m) { m.files.push_back({"bin/gam", kDigest, 1}); }, "ok"},
      {"main case", [](IntegrityManifest& m) { m.main = "bin/Game"; },
       "invalid integrity manifest: main executable \"bin/Game\" not listed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, signed_outcome(c.edit)) << c.what;
}

TEST(IntegrityManifest, TwentyThousandFilesPassAndOneMoreFails) {
  IntegrityManifest m;
  m.schema = 1;
  m.version = "1";
  m.platform = "macos";
  m.main = "f0";
  m.archive = {kDigest, 1};
  for (int i = 0; i < 20000; ++i) m.files.push_back({fmt::format("f{}", i), kDigest, 1});
  EXPECT_TRUE(m.validate());
  m.files.push_back({"extra", kDigest, 1});
  ASSERT_FALSE(m.validate());
  EXPECT_EQ("invalid integrity manifest: 20001 files", m.validate().error().text());
}

TEST(IntegrityManifest, ReadingErrors) {
  const std::string sig = R"("signature":null)";
  const std::pair<std::string, std::string> cases[] = {
      {"", "integrity manifest is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"Schema":1,"version":"1","platform":"macos","main":"a","archive":{"sha256":"","size":1},"files":[]})",
       "integrity manifest is not valid JSON: missing field `schema` at line 1 column 100"},
      {R"({"schema":1,"version":"1","platform":"macos","main":"a","archive":{"sha256":"","size":1},"files":{}})",
       "integrity manifest is not valid JSON: invalid type: map, expected a sequence at line 1 column 97"},
      {R"({"schema":1,"version":"1","platform":"macos","main":"a","archive":{"sha256":"","size":1.5},"files":[]})",
       "integrity manifest is not valid JSON: invalid type: floating point `1.5`, expected u64 at line 1 column 89"},
      {R"({"schema":1,"version":"1","platform":"macos","main":"a","archive":{"sha256":"","size":1e3},"files":[]})",
       "integrity manifest is not valid JSON: invalid type: floating point `1000.0`, expected u64 at line 1 column 89"},
      {R"({"schema":1,"version":"1","platform":"macos","main":"a","archive":{"sha256":"","size":-1},"files":[]})",
       "integrity manifest is not valid JSON: invalid value: integer `-1`, expected u64 at line 1 column 88"},
      {R"([1,"1","macos","a",["",1]])",
       "integrity manifest is not valid JSON: invalid length 5, expected struct IntegrityManifest with 7 "
       "elements at line 1 column 26"},
      {R"([1,"1","macos","a",["",1],[],null,1])",
       "integrity manifest is not valid JSON: trailing characters at line 1 column 35"},
      {R"({"schema":1,"signature":5})",
       "integrity manifest is not valid JSON: invalid type: integer `5`, expected struct Signature at line 1 column 25"},
      {R"({"schema":1,"schema":1})", "integrity manifest is not valid JSON: duplicate field `schema` at line 1 column 20"},
      {"{" + sig + "," + sig + "}",
       "integrity manifest is not valid JSON: duplicate field `signature` at line 1 column 29"},
      {R"({"schema":null})", "integrity manifest is not valid JSON: invalid type: null, expected u32 at line 1 column 14"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(expected, outcome(in)) << in;
}

TEST(IntegrityManifest, ArrayFormAndTrailingDocument) {
  IntegrityManifest m = two_files();
  std::string array = R"([1,"1.0.0","macos","bin/game",[")" + kDigest + R"(",1],[["bin/game",")" +
                      m.files[0].sha256 + R"(",6]]])";
  EXPECT_EQ("integrity manifest is not signed", outcome(array));
  std::string doc = signed_json(m);
  EXPECT_EQ("ok", outcome(doc + " \n"));
  EXPECT_EQ("integrity manifest is not valid JSON: trailing characters at line 1 column " +
                std::to_string(doc.size() + 2),
            outcome(doc + " {}"));
}

TEST(IntegrityManifest, SignatureSurvivesReserialisation) {
  IntegrityManifest m = two_files();
  std::string doc = signed_json(m);
  auto parsed = IntegrityManifest::parse_verified(doc, trusted());
  ASSERT_TRUE(parsed) << parsed.error().text();
  const integrity::Signature& s = *parsed->signature;
  // Other white space, key order, unknown members, upper-case digests and reordered files.
  std::string upper0 = m.files[0].sha256, upper1 = m.files[1].sha256;
  for (char& c : upper0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = "{\n  \"note\": {\"x\": [1, 2], \"\\udc00\": [\"\\ud800\", 1e400]},\n  \"files\": [\n    {\"size\": 4, \"path\": \"data/a.pak\", \"sha256\": \"" +
                      upper1 + "\"},\n    [\"bin/game\", \"" + upper0 +
                      "\", 6]\n  ],\n  \"signature\": {\"value\": \"\\n " + s.value +
                      "\\t\", \"key_id\": \"" + s.key_id + "\", \"alg\": \"ed25519\"},\n" +
                      "  \"archive\": [\"" + std::string(64, 'A') +
                      "\", 1234], \"main\": \"bin/game\", \"platform\": \"macos\", \"version\": \"1.0.0\", \"schema\": 1\n}";
  EXPECT_EQ("ok", outcome(other));
}

TEST(IntegrityManifest, SignedTextIsCanonical) {
  IntegrityManifest m = manifest_for({{"b", "x"}, {"B", "yy"}}, "b", "2.0", "windows");
  m.files[0].sha256 = std::string(64, 'E');
  m.archive = {std::string(64, 'C'), 77};
  std::swap(m.files[0], m.files[1]);
  EXPECT_EQ("norva-integrity/1\nversion=2.0\nplatform=windows\nmain=b\narchive=" + std::string(64, 'c') +
                " 77\nfile=" + std::string(64, 'e') + " 2 B\nfile=" + integrity::sha256_hex("x") +
                " 1 b\n",
            m.payload());
}

TEST(IntegrityManifest, EveryMemberIsSigned) {
  const std::string doc = signed_json(two_files());
  IntegrityManifest signed_m = *IntegrityManifest::parse_verified(doc, trusted());
  const std::function<void(IntegrityManifest&)> edits[] = {
      [](IntegrityManifest& m) { m.files[1].path = "data/b.pak"; },
      [](IntegrityManifest& m) { m.files[1].sha256[0] = m.files[1].sha256[0] == '0' ? '1' : '0'; },
      [](IntegrityManifest& m) { m.files[1].size += 1; },
      [](IntegrityManifest& m) { m.version = "1.0.1"; },
      [](IntegrityManifest& m) { m.platform = "windows"; },
      [](IntegrityManifest& m) { m.main = "data/a.pak"; },
      [](IntegrityManifest& m) { m.archive.size += 1; },
  };
  for (const auto& edit : edits) {
    IntegrityManifest m = signed_m;
    edit(m);
    EXPECT_EQ("integrity manifest signature is invalid", outcome(json::to_string(m)));
  }
  IntegrityManifest reordered = signed_m;
  std::swap(reordered.files[0], reordered.files[1]);
  EXPECT_EQ("ok", outcome(json::to_string(reordered)));
}

TEST(IntegrityManifest, SignatureRulesInOrder) {
  const std::string good = [] {
    auto m = *IntegrityManifest::parse_verified(signed_json(two_files()), trusted());
    return m.signature->value;
  }();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string id = integrity::key_id(trusted());
  std::string id_upper = id;
  for (char& c : id_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other_id = integrity::key_id(test_support::public_key_of(test_support::other_seed()));
  // The first byte written as "+" and its low digit: right only when the high digit is 0.
  const std::string plus_first = "+" + good.substr(1);

  struct Case {
    std::string alg, key_id, value, expected;
  };
  const std::string bad = "integrity manifest signature is invalid";
  const std::string unknown = "integrity manifest signed by an unknown key";
  const Case cases[] = {
      {"ed25519", id, good, "ok"},
      {"ed25519", "", good, "ok"},
      {"ed25519", id_upper, good, "ok"},
      {"ed25519", id, upper, "ok"},
      {"ed25519", id, " \n\xc2\xa0" + good + "\t\r\n", "ok"},
      {"Ed25519", id, good, bad},
      {"Ed25519", other_id, good, bad},  // both rules fail: the algorithm is checked first
      {"ed25519", id.substr(1), good, unknown},
      {"ed25519", id + "0", good, unknown},
      {"ed25519", " " + id, good, unknown},
      {"ed25519", other_id, good, unknown},
      {"ed25519", id, good.substr(1), bad},
      {"ed25519", id, good.substr(2), bad},
      {"ed25519", id, good.substr(0, 126) + "\xc3\xa9", bad},
      {"ed25519", id, "-1" + good.substr(2), bad},
      {"ed25519", id, "++" + good.substr(2), bad},
      {"ed25519", id, plus_first, good[0] == '0' ? "ok" : bad},
      {"ed25519", "", "+" + good.substr(1), good[0] == '0' ? "ok" : bad},
  };
  for (const Case& c : cases) {
    IntegrityManifest m = two_files();
    m.signature = integrity::Signature{c.alg, c.key_id, c.value};
    EXPECT_EQ(c.expected, outcome(json::to_string(m))) << c.alg << " " << c.key_id << " " << c.value;
  }
}

TEST(IntegrityManifest, PlusPairDecodesToItsDigit) {
  EXPECT_EQ((std::vector<uint8_t>{0x0f, 0xab}), integrity::decode_hex("+fAB"));
  EXPECT_FALSE(integrity::decode_hex("+g"));
  EXPECT_FALSE(integrity::decode_hex("f+"));
  EXPECT_FALSE(integrity::decode_hex(" a "));
  EXPECT_EQ(std::vector<uint8_t>{}, integrity::decode_hex("  "));
}

TEST(IntegrityManifest, KeysAndSignersThatDoNotMatch) {
  IntegrityManifest m = two_files();
  // Signed by another key: with an empty key id it is a bad signature, with that key's id an
  // unknown key.
  std::string by_other = signed_json(m, test_support::other_seed());
  EXPECT_EQ("integrity manifest signed by an unknown key", outcome(by_other));
  auto parsed = json::parse<IntegrityManifest>(by_other);
  parsed->signature->key_id = "";
  EXPECT_EQ("integrity manifest signature is invalid", outcome(json::to_string(*parsed)));
  // A verifying key that is not a curve point is an unknown key, not a bad signature.
  integrity::PublicKey not_a_point{};
  not_a_point.fill(0xff);
  parsed = json::parse<IntegrityManifest>(signed_json(m));
  parsed->signature->key_id = "";
  auto r = IntegrityManifest::parse_verified(json::to_string(*parsed), not_a_point);
  ASSERT_FALSE(r);
  EXPECT_EQ("integrity manifest signed by an unknown key", r.error().text());
  // Without a signature, or with null, the manifest reads and is refused as unsigned; a rule
  // that fails is reported first.
  EXPECT_EQ("integrity manifest is not signed", outcome(json::to_string(m)));
  m.schema = 2;
  EXPECT_EQ("invalid integrity manifest: schema 2", outcome(json::to_string(m)));
}

TEST(SafeRelPath, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b", true},        {"/a", false},          {"a/", false},         {"a//b", false},
      {"./a", false},       {"a/../b", false},      {"C:/x", false},       {"a\\b", false},
      {"", false},          {"a/.../b", true},      {".hidden/x", true},   {"a..b/c", true},
      {"a\tb", false},      {"a\xc2\x85" "b", false}, {"a\xc2\xa0" "b", true}, {"a\x7f", false},
      {"..", false},        {".", false},           {"a b/c d", true},
      {std::string(1024, 'x'), true},               {std::string(1025, 'x'), false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(safe, integrity::is_safe_rel_path(path)) << path;
}

}  // namespace
