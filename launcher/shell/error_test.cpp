/*
 * Checks LError's two builders, the mapping of input/output errors to a key and detail, and the
 * three text forms each error can take. The errno cases compare both `io` overloads against the
 * same expected value, a real filesystem failure checks an error code from the standard library,
 * and a small error category of its own checks errors that are not operating-system errors. The
 * form cases are tables in which each record is compared as text, as a dump and as JSON, and a
 * last test ties the dynamic JSON value to the compact text.
 */
#include "launcher/shell/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace {

// An error made with a message of its own, optionally of the permission-denied kind.
class PolicyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "policy"; }
  std::string message(int ev) const override {
    return ev == 1 ? "blocked by policy" : "quota reached";
  }
  // Value 1 is permission-denied only through equivalence to the generic condition, so `io` can
  // turn it into "err.permission" only by testing equivalence, not by comparing the raw number;
  // value 2 keeps a condition of this category and so keeps the caller's key.
  std::error_condition default_error_condition(int ev) const noexcept override {
    return ev == 1 ? std::error_condition(std::errc::permission_denied)
                   : std::error_condition(ev, *this);
  }
};
// Error categories compare by address, so every error code in these tests must refer to this one
// static instance.
const PolicyCategory& policy_category() {
  static const PolicyCategory cat;
  return cat;
}

TEST(LError, IoFromErrno) {
  struct Case {
    int err;
    const char* key;
    const char* detail;
  };
  // The expected details carry the message and number that the platform running the tests gives
  // each errno value.
  const Case cases[] = {
      {EACCES, "err.permission", "Permission denied (os error 13)"},
      {EPERM, "err.permission", "Operation not permitted (os error 1)"},
      {ENOENT, "err.disk", "No such file or directory (os error 2)"},
      {EEXIST, "err.disk", "File exists (os error 17)"},
      {ENOSPC, "err.disk", "No space left on device (os error 28)"},
      {EROFS, "err.disk", "Read-only file system (os error 30)"},
      {EINTR, "err.disk", "Interrupted system call (os error 4)"},
  };
  for (const Case& c : cases) {
    // Both overloads must agree, and the errno value streamed after each check names the case that
    // failed.
    EXPECT_EQ((LError{c.key, c.detail}), LError::io("err.disk", c.err)) << c.err;
    EXPECT_EQ((LError{c.key, c.detail}),
              LError::io("err.disk", std::error_code(c.err, std::generic_category())))
        << c.err;
  }
}

// On failure file_size returns the all-ones value and fills `ec`; the detail still gets the "(os
// error ...)" suffix, so the category the library chose is treated as an operating-system one.
TEST(LError, IoFromARealFailure) {
  std::error_code ec;
  EXPECT_EQ(static_cast<uintmax_t>(-1),
            std::filesystem::file_size("/nonexistent-folder-for-lerror-test/file", ec));
  EXPECT_EQ((LError{"err.install", "No such file or directory (os error 2)"}),
            LError::io("err.install", ec));
}

// A category that is neither the system nor the generic one gives the bare message, with no "(os
// error ...)" suffix.
TEST(LError, IoFromAnErrorWithItsOwnMessage) {
  EXPECT_EQ((LError{"err.permission", "blocked by policy"}),
            LError::io("err.disk", std::error_code(1, policy_category())));
  EXPECT_EQ((LError{"err.disk", "quota reached"}),
            LError::io("err.disk", std::error_code(2, policy_category())));
}

TEST(LError, Constructors) {
  std::string owned = "taken over";
  EXPECT_EQ((LError{"err.network", "taken over"}), LError::with_message("err.network", owned));
  EXPECT_EQ((LError{"err.busy", "an operation is already running"}),
            LError::make("err.busy", "an operation is already running"));
}

TEST(LError, Forms) {
  struct Case {
    LError error;
    std::string text;
    const char* debug;
    const char* json;
  };
  // The case with a NUL byte gives explicit lengths so that the NUL does not end the literal: 13
  // bytes of detail, and 23 for the text because "err.disk: " adds 10. The dump and the JSON
  // escape control characters in different notations, while text() leaves them raw.
  const Case cases[] = {
      {{"err.internal", ""}, "err.internal: ", R"(LError { key: "err.internal", detail: "" })",
       R"({"key":"err.internal","detail":""})"},
      {{"err.url_rejected", "http://example.test/a b"},
       "err.url_rejected: http://example.test/a b",
       R"(LError { key: "err.url_rejected", detail: "http://example.test/a b" })",
       R"({"key":"err.url_rejected","detail":"http://example.test/a b"})"},
      {{"err.disk", "say \"hi\" C:\\dir"}, "err.disk: say \"hi\" C:\\dir",
       R"(LError { key: "err.disk", detail: "say \"hi\" C:\\dir" })",
       R"({"key":"err.disk","detail":"say \"hi\" C:\\dir"})"},
      {{"err.disk", "a\nb\tc\rd"}, "err.disk: a\nb\tc\rd",
       R"(LError { key: "err.disk", detail: "a\nb\tc\rd" })",
       R"({"key":"err.disk","detail":"a\nb\tc\rd"})"},
      {{"err.disk", std::string("nul\0bell\x07" "esc\x1b", 13)},
       std::string("err.disk: nul\0bell\x07" "esc\x1b", 23),
       R"(LError { key: "err.disk", detail: "nul\0bell\u{7}esc\u{1b}" })",
       R"({"key":"err.disk","detail":"nul\u0000bell\u0007esc\u001b"})"},
      // Non-ASCII stays as it is, but a combining mark shows as its code point in the dump.
      {{"err.archive", "caf\xc3\xa9 e\xcc\x81"}, "err.archive: caf\xc3\xa9 e\xcc\x81",
       "LError { key: \"err.archive\", detail: \"caf\xc3\xa9 e\\u{301}\" }",
       "{\"key\":\"err.archive\",\"detail\":\"caf\xc3\xa9 e\xcc\x81\"}"},
  };
  for (const Case& c : cases) {
    // A failure is labelled with the case's dump, so the failing row can be found.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.text, c.error.text());
    EXPECT_EQ(c.debug, c.error.debug_fmt());
    EXPECT_EQ(c.json, c.error.serialize_json());
  }
}

// The detail holds quotes and a line feed, so the comparison with serialize_json also covers
// escaping and the order "key" then "detail" in the dynamic value.
TEST(LError, DynamicValueHoldsTheSameObject) {
  const LError e{"err.url_rejected", "ftp://x/\"q\"\n"};
  json::Value v = e.serialize();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(2u, v.as_object()->size());
  ASSERT_NE(nullptr, v.find("key"));
  ASSERT_NE(nullptr, v.find("detail"));
  EXPECT_EQ("err.url_rejected", *v.find("key")->as_string());
  EXPECT_EQ("ftp://x/\"q\"\n", *v.find("detail")->as_string());
  EXPECT_EQ(e.serialize_json(), json::to_string(v));
}

}  // namespace
