/*
 * Tests Settings from the outside. Files are written in a fresh temporary folder, then load must
 * turn every unusable, oversized or special file into the defaults and sanitise what it does
 * parse. save is checked byte for byte, for creating folders, for replacing a link and for keeping
 * the old file when it fails. deserialize and deserialize_value are checked against the reader's
 * exact error texts, and checked to agree with each other. Each test makes its own TempDir, so
 * tests share nothing but kDefaults.
 */
#include "launcher/shell/settings.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fifo.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Aggregate order is language then afterLaunch; both are moved in, so literals and nullopt can be
// passed straight through.
Settings make(std::optional<std::string> language, std::string after) {
  return Settings{std::move(language), std::move(after)};
}

// What load returns for any file it cannot use, and what sanitized gives when both members are
// invalid; tests compare whole structs through the defaulted operator==.
const Settings kDefaults = make(std::nullopt, "minimize");

// Parsing and sanitising are separate steps: "de" parses and is then dropped with afterLaunch
// kept, while an afterLaunch of null fails the parse, so the whole object is lost before
// sanitising.
TEST(SettingsTest, LoadsFileContents) {
  const struct {
    std::string file;
    Settings expected;
  } cases[] = {
      {R"({"language":"fr","afterLaunch":"keep"})", make("fr", "keep")},
      {R"({"language":"de","afterLaunch":"close"})", make(std::nullopt, "close")},
      {R"({"language":"fr"})", make("fr", "minimize")},
      {R"({"afterLaunch":"close"})", make(std::nullopt, "close")},
      {R"({"language":null,"afterLaunch":"keep"})", make(std::nullopt, "keep")},
      {R"({})", kDefaults},
      // Unknown members are skipped whatever their value.
      {R"({"theme":{"dark":[1,2]},"language":"en","afterLaunch":"close","x":null})",
       make("en", "close")},
      // Also values that nothing could hold: lone surrogates, a number beyond a double.
      {R"({"emoji":"\ud800","language":"en","tail":["\udc00",1e400],"afterLaunch":"keep"})", make("en", "keep")},
      // Array form: members in order, trailing ones defaulted.
      {R"(["en","keep"])", make("en", "keep")},
      {R"(["fr"])", make("fr", "minimize")},
      {R"([null,"close"])", make(std::nullopt, "close")},
      {R"([])", kDefaults},
      // White space after the value is allowed, the file as written by save included.
      {"{\n  \"language\": \"en\",\n  \"afterLaunch\": \"keep\"\n}\r\n\t ", make("en", "keep")},
      // Sanitised: exact, case-sensitive values only.
      {R"({"language":"FR","afterLaunch":"Close"})", kDefaults},
      {R"({"language":"en ","afterLaunch":" keep"})", kDefaults},
      {R"({"language":"","afterLaunch":""})", kDefaults},
      // Rejected as a whole: the valid member does not survive.
      {R"({"language":"fr","afterLaunch":null})", kDefaults},
      {R"({"language":5,"afterLaunch":"keep"})", kDefaults},
      {R"({"language":"fr","afterLaunch":true})", kDefaults},
      {R"({"language":"fr","language":"en","afterLaunch":"keep"})", kDefaults},
      {R"(["en","keep","close"])", kDefaults},
      {R"(["en",5])", kDefaults},
      {R"({"language":"fr","afterLaunch":"keep"} x)", kDefaults},
      {R"({"language":"fr","afterLaunch":"keep"}{})", kDefaults},
      {R"({"language":"fr","afterLaunch":"keep")", kDefaults},
      {R"("fr")", kDefaults},
      {"null", kDefaults},
      {"", kDefaults},
      {"   \n", kDefaults},
      {"\xEF\xBB\xBF{\"language\":\"fr\"}", kDefaults},
      {"{\"language\":\"fr\xff\",\"afterLaunch\":\"keep\"}", kDefaults},
  };
  TempDir dir;
  const fs::path path = dir / "settings.json";
  for (const auto& c : cases) {
    write_file(path, c.file);
    // Streaming the file text after the check names the failing case in the test output.
    EXPECT_EQ(c.expected, Settings::load(path)) << c.file;
  }
}

TEST(SettingsTest, UnreadableOrMissingFileLoadsDefaults) {
  TempDir dir;
  EXPECT_EQ(kDefaults, Settings::load(dir / "missing.json"));
  // A missing parent folder is just another failed read; load does not create it.
  EXPECT_EQ(kDefaults, Settings::load(dir / "no/such/folder/settings.json"));
  fs::create_directory(dir / "settings.json");  // a folder cannot be read as a file
  EXPECT_EQ(kDefaults, Settings::load(dir / "settings.json"));
}

// Only a regular file is read. A pipe whose other end would feed it valid settings, or a link
// to a valid settings file, gives the defaults, and the load returns without waiting on the
// pipe. Saving then puts a regular file in the link's place and leaves its target alone.
TEST(SettingsTest, SpecialFileInPlaceLoadsDefaults) {
  const std::string valid = R"({"language":"fr","afterLaunch":"keep"})";
  TempDir dir;
  const fs::path path = dir / "settings.json";
  {
    auto peer = test_support::FifoPeer::feeding(path, valid);
    // Getting any result back shows the load did not wait for the pipe's writer before refusing
    // it.
    EXPECT_EQ(kDefaults, Settings::load(path));
  }
  fs::remove(path);
  write_file(dir / "elsewhere.json", valid);
  fs::create_symlink(dir / "elsewhere.json", path);
  EXPECT_EQ(kDefaults, Settings::load(path));
  // save renames a new regular file over the link entry itself, so the next three checks see a
  // plain file with the new values and elsewhere.json with its old text.
  ASSERT_TRUE(Settings::save(make("en", "close"), path));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(make("en", "close"), Settings::load(path));
  EXPECT_EQ(valid, read_file(dir / "elsewhere.json"));
}

// A file of up to kMaxFileBytes is read; one byte more and it is not read at all.
TEST(SettingsTest, FileOverTheBoundLoadsDefaults) {
  const std::string valid = R"({"language":"fr","afterLaunch":"keep"})";
  TempDir dir;
  const fs::path path = dir / "settings.json";
  // Trailing spaces keep the JSON valid, so the total is exactly kMaxFileBytes, 2,097,152 bytes,
  // the largest file still read.
  write_file(path, valid + std::string(Settings::kMaxFileBytes - valid.size(), ' '));
  EXPECT_EQ(make("fr", "keep"), Settings::load(path));
  // 2,097,153 bytes of still-valid JSON: the defaults here can come only from the size bound.
  write_file(path, valid + std::string(Settings::kMaxFileBytes - valid.size() + 1, ' '));
  EXPECT_EQ(kDefaults, Settings::load(path));
}

// load neither repairs a broken file nor creates a missing one.
TEST(SettingsTest, LoadWritesNothing) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  write_file(path, "{broken");
  EXPECT_EQ(kDefaults, Settings::load(path));
  EXPECT_EQ("{broken", read_file(path));
  // The absent file must still give defaults, checked here by the missing language alone.
  EXPECT_FALSE(Settings::load(dir / "absent.json").language.has_value());
  EXPECT_FALSE(fs::exists(dir / "absent.json"));
}

TEST(SettingsTest, Sanitized) {
  const struct {
    Settings in;
    Settings out;
  } cases[] = {
      {make("fr", "minimize"), make("fr", "minimize")},
      {make("en", "close"), make("en", "close")},
      {make(std::nullopt, "keep"), make(std::nullopt, "keep")},
      {make("de", "keep"), make(std::nullopt, "keep")},
      {make("En", "Keep"), make(std::nullopt, "minimize")},
      {make("fr\n", "close "), make(std::nullopt, "minimize")},
      {make("", "exit"), make(std::nullopt, "minimize")},
  };
  // c.in is passed as a copy, since sanitized takes its argument by value; on failure the
  // unsanitised input is printed in compact form.
  for (const auto& c : cases) EXPECT_EQ(c.out, Settings::sanitized(c.in)) << c.in.serialize();
}

TEST(SettingsTest, SavesExactBytes) {
  const struct {
    Settings settings;
    std::string bytes;
  } cases[] = {
      {kDefaults, "{\n  \"language\": null,\n  \"afterLaunch\": \"minimize\"\n}"},
      {make("fr", "keep"), "{\n  \"language\": \"fr\",\n  \"afterLaunch\": \"keep\"\n}"},
      {make("en", "close"), "{\n  \"language\": \"en\",\n  \"afterLaunch\": \"close\"\n}"},
      // Written unchanged, with JSON escaping (callers save sanitised values).
      {make("a\"b\\c\n", "x\x01"),
       "{\n  \"language\": \"a\\\"b\\\\c\\n\",\n  \"afterLaunch\": \"x\\u0001\"\n}"},
  };
  // One path serves every case, so each save replaces the previous case's file.
  TempDir dir;
  const fs::path path = dir / "settings.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(Settings::save(c.settings, path).has_value());
    EXPECT_EQ(c.bytes, read_file(path));
    // Even the escaped, unsanitised case round-trips, because deserialize does not sanitise.
    EXPECT_EQ(c.settings, *Settings::deserialize(read_file(path)));
  }
  // settings.tmp is the sibling save writes through; each successful rename consumes it.
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST(SettingsTest, SaveCreatesFoldersAndLoadReadsItBack) {
  TempDir dir;
  // Several folders below dir are missing; save must create them all before writing.
  const fs::path path = dir / "Library/Application Support/com.norva7316.launcher/settings.json";
  ASSERT_TRUE(Settings::save(make("en", "close"), path).has_value());
  EXPECT_EQ(make("en", "close"), Settings::load(path));
}

TEST(SettingsTest, FailedSaveKeepsOldFile) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  ASSERT_TRUE(Settings::save(make("fr", "keep"), path).has_value());
  const std::string before = read_file(path);
  // A file inside settings.tmp makes that name a non-empty folder, so the sibling cannot be opened
  // and the target is never reached.
  write_file(dir / "settings.tmp/blocker", "");  // the temporary sibling cannot be created
  auto r = Settings::save(make("en", "close"), path);
  ASSERT_FALSE(r.has_value());
  // Not a permission refusal, so the key is err.disk rather than err.permission.
  EXPECT_EQ("err.disk", r.error().key);
  EXPECT_EQ(before, read_file(path));
  EXPECT_EQ(make("fr", "keep"), Settings::load(path));
}

TEST(SettingsTest, SerializesCompactly) {
  // Compact form: no white space, and an absent language written as null rather than left out.
  EXPECT_EQ(R"({"language":null,"afterLaunch":"minimize"})", kDefaults.serialize());
  EXPECT_EQ(R"({"language":"fr","afterLaunch":"keep"})", make("fr", "keep").serialize());
}

// The column is where the reader stopped: "5" at column 1, the four-character "fr" string at
// column 4, the empty text at column 0 since nothing was read.
TEST(SettingsTest, DeserializeErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {R"("fr")", "invalid type: string \"fr\", expected struct Settings at line 1 column 4"},
      {R"({"afterLaunch":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"language":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
      {R"({"language":"fr","language":"en"})", "duplicate field `language` at line 1 column 27"},
      {R"({"language":"fr"} x)", "trailing characters at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Only the message text is compared; the error must also exist for every case.
  for (const auto& c : cases) {
    auto r = Settings::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(c.error, r.error().text()) << c.text;
  }
}

// The "settings" argument of save_settings arrives as a parsed value; it follows the rules of
// the file, and its errors carry the same messages without a position.
TEST(SettingsTest, DeserializeValueFollowsTheTextRules) {
  const struct {
    std::string json;
    // A case with a value must parse; one without must fail with the message in error.
    std::optional<Settings> value;  // none: an error with the message below
    std::string error;
  } cases[] = {
      {"{}", kDefaults, ""},
      {R"({"language":"fr"})", make("fr", "minimize"), ""},
      {R"({"language":"de","afterLaunch":"close","theme":"dark"})", make("de", "close"), ""},
      {R"(["en","keep"])", make("en", "keep"), ""},
      {R"(["en"])", make("en", "minimize"), ""},
      {"[]", kDefaults, ""},
      {"null", std::nullopt, "invalid type: null, expected struct Settings"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Settings"},
      {"-3", std::nullopt, "invalid type: integer `-3`, expected struct Settings"},
      {R"("en")", std::nullopt, "invalid type: string \"en\", expected struct Settings"},
      {R"({"afterLaunch":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"language":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"language":2.0})", std::nullopt, "invalid type: floating point `2.0`, expected a string"},
      {R"({"language":["fr"]})", std::nullopt, "invalid type: sequence, expected a string"},
      {R"({"afterLaunch":{}})", std::nullopt, "invalid type: map, expected a string"},
      {R"([null,false])", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"(["en","keep","x"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The text must parse as a generic value first, so only deserialize_value's own rules can
    // refuse it.
    auto value = json::parse<json::Value>(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    auto r = Settings::deserialize_value(*value);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().text();
      EXPECT_EQ(*c.value, *r) << c.json;
      // deserialize on the same text must agree, so the two entry points keep one rule set; "de"
      // passes in both because neither sanitises.
      EXPECT_EQ(*c.value, *Settings::deserialize(c.json)) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(c.error, r.error().text()) << c.json;
      EXPECT_EQ(0u, r.error().line);
      auto from_text = Settings::deserialize(c.json);
      // Only the refusal is compared here, since deserialize's message adds a position.
      ASSERT_FALSE(from_text.has_value()) << c.json;
    }
  }
}

TEST(SettingsTest, DeserializeValueRefusesADuplicateMember) {
  // The object is built directly with the key twice, which deserialize_value must refuse like the
  // text reader does.
  json::Value v(json::Object{{"afterLaunch", json::Value("keep")},
                             {"afterLaunch", json::Value("close")}});
  auto r = Settings::deserialize_value(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("duplicate field `afterLaunch`", r.error().text());
}

}  // namespace
