/*
 * Reads, checks and writes the launcher settings as JSON. load reads at most kMaxFileBytes, falls
 * back to a default record when the read or the parse fails, and always passes the result through
 * sanitized, so a caller only ever sees known values. deserialize_value accepts either a
 * positional array or an object, with error wordings in the style of a text reader. save writes
 * the indented form through write_atomic, waiting at most kSaveLockWait.
 */
#include "launcher/shell/settings.h"

#include "launcher/shell/write_atomic.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace {

// How the reader names a value that has the wrong kind: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& v) {
  using Kind = json::Value::Kind;
  // Every enumerator returns here; the return after the switch serves only a value outside them.
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(*v.as_u64()) + "`";
    case Kind::Int: return "integer `" + std::to_string(*v.as_i64()) + "`";
    case Kind::Float: return "floating point `" + json::format_f64(*v.as_f64()) + "`";
    case Kind::String: return "string " + text::quoted(*v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

json::Error invalid_type(const json::Value& v, std::string_view expected) {
  return json::Error{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// The two members read from parsed values; the kinds each accepts are those of the text reader.
std::optional<json::Error> read_language(const json::Value& v, Settings& out) {
  // Only the language may be null, which clears it; afterLaunch refuses null as any other
  // non-string.
  if (v.is_null()) {
    out.language.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out.language = *v.as_string();
  return std::nullopt;
}

std::optional<json::Error> read_after_launch(const json::Value& v, Settings& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out.afterLaunch = *v.as_string();
  return std::nullopt;
}

}  // namespace

Settings Settings::load(const std::filesystem::path& path) {
  Settings settings;
  // A missing, unreadable or oversized file and a parse failure all leave the default record, with
  // no error reported.
  if (auto bytes = fd::read_file(path, kMaxFileBytes)) {
    if (auto parsed = deserialize(*bytes)) settings = std::move(*parsed);
  }
  return sanitized(std::move(settings));
}

Result<void> Settings::save(const Settings& settings, const std::filesystem::path& path) {
  return files::write_atomic(path, settings.serialize_pretty(), kSaveLockWait);
}

Settings Settings::sanitized(Settings settings) {
  // Comparisons are exact: "EN" clears the language and "Close" becomes "minimize".
  if (settings.language && *settings.language != "fr" && *settings.language != "en")
    settings.language.reset();
  const std::string& after = settings.afterLaunch;
  if (after != "minimize" && after != "close" && after != "keep") settings.afterLaunch = "minimize";
  return settings;
}

json::Result<Settings> Settings::deserialize(std::string_view bytes) {
  return json::parse<Settings>(bytes);
}

json::Result<Settings> Settings::deserialize_value(const json::Value& value) {
  Settings out;
  // Element 0 is the language and element 1 is afterLaunch; a missing element keeps its default.
  // The length is checked only after both are read, so ["fr", 5, 1] fails on the type of 5, and
  // ["fr", "keep", 1] fails with "invalid length 3".
  if (const json::Array* items = value.as_array()) {
    if (items->size() > 0)
      if (auto err = read_language((*items)[0], out)) return std::unexpected(std::move(*err));
    if (items->size() > 1)
      if (auto err = read_after_launch((*items)[1], out)) return std::unexpected(std::move(*err));
    if (items->size() > 2)
      return std::unexpected(json::Error{"invalid length " + std::to_string(items->size()) +
                                         ", expected fewer elements in array"});
    return out;
  }
  if (const json::Object* members = value.as_object()) {
    bool seen_language = false;
    bool seen_after = false;
    for (const auto& [key, member] : *members) {
      // A key other than the two known ones is skipped without error, so only the known keys are
      // checked for duplicates.
      bool* seen = key == "language" ? &seen_language : key == "afterLaunch" ? &seen_after : nullptr;
      if (!seen) continue;
      if (*seen) return std::unexpected(json::Error{"duplicate field `" + key + "`"});
      *seen = true;
      auto err = key == "language" ? read_language(member, out) : read_after_launch(member, out);
      if (err) return std::unexpected(std::move(*err));
    }
    return out;
  }
  // Any other kind fails, e.g. 5 gives "invalid type: integer `5`, expected struct Settings".
  return std::unexpected(invalid_type(value, "struct Settings"));
}

std::string Settings::serialize() const { return json::to_string(*this); }

std::string Settings::serialize_pretty() const { return json::to_string_pretty(*this); }
