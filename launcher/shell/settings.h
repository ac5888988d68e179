// The user's two preferences, kept in "settings.json" in the configuration folder: the page's
// language and what happens to the window after the game starts.
//
// The file is read once at start-up and written only when the page saves new settings. A
// broken or missing file never stops the launcher: it reads as the defaults and stays on disk
// until the next save replaces it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "launcher/shell/error.h"
#include "platform/json/json.h"

struct Settings {
  // "fr" or "en" once sanitised; none lets the page choose.
  std::optional<std::string> language;
  // "minimize", "close" or "keep" once sanitised.
  std::string afterLaunch = "minimize";

  // JSON: the object {"language": ..., "afterLaunch": ...} (other members skipped, a member
  // given twice refused, a missing one defaulted), or the array [language, afterLaunch] with
  // trailing elements optional. "language" takes null or a string, "afterLaunch" a string only.
  static constexpr std::string_view json_name = "Settings";
  static constexpr auto json_fields =
      std::make_tuple(json::defaulted("language", &Settings::language),
                      json::defaulted("afterLaunch", &Settings::afterLaunch));

  // The sanitised settings of the file at `path`, or the defaults when the file is missing,
  // unreadable, not valid UTF-8 or JSON, or of the wrong shape. Only a regular file of at most
  // kMaxFileBytes is read (fd::read_file): a link, pipe or device in its place gives the
  // defaults at once. Never fails, logs nothing and writes nothing.
  static Settings load(const std::filesystem::path& path);
  // The file holds two short members; the bound is that of every other JSON document the
  // launcher reads from outside the game folder (the update server's answers and their cached
  // copies), so that no file in its place can make the start-up read without end.
  static constexpr size_t kMaxFileBytes = 2 * 1024 * 1024;

  // Writes `settings` unchanged (callers save sanitised values) as indented JSON, two-blank
  // indent, without a final line feed, through files::write_atomic: the folders are created and
  // the old file stays in place when the write fails. The error is write_atomic's ("err.disk",
  // or "err.permission" for a refused permission). Saving runs on the main thread, so it waits
  // at most kSaveLockWait for a writer of the same file in another launcher; after that it fails
  // with "err.disk" and the EWOULDBLOCK text.
  static Result<void> save(const Settings& settings, const std::filesystem::path& path);
  static constexpr std::chrono::milliseconds kSaveLockWait{1000};

  // Keeps `language` only when exactly "fr" or "en" (else none) and `afterLaunch` only when
  // exactly "minimize", "close" or "keep" (else "minimize"). Case-sensitive, nothing trimmed.
  static Settings sanitized(Settings settings);

  // Reads JSON text by the rules above; only white space may follow the value. Not sanitised.
  // The error is the JSON reader's, with its position; a value of the wrong kind is expected
  // as "struct Settings".
  static json::Result<Settings> deserialize(std::string_view bytes);

  // Reads an already parsed value (the "settings" argument of save_settings) by the same rules.
  // Not sanitised. The error carries the reader's message without a position; an array of more
  // than two elements is refused with "invalid length N, expected fewer elements in array".
  static json::Result<Settings> deserialize_value(const json::Value& value);

  // Compact JSON, "language" first (null when none): {"language":"fr","afterLaunch":"keep"}.
  std::string serialize() const;

  // The file form written by save: "{\n  \"language\": null,\n  \"afterLaunch\": \"minimize\"\n}".
  std::string serialize_pretty() const;

  bool operator==(const Settings&) const = default;
};
