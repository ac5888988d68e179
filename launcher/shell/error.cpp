/*
 * Builds LError values, each a key plus a detail text. The detail comes from a caller, a parser
 * message or an I/O error code. The values are rendered as "key: detail", as a quoted debug form,
 * as JSON text through json::Writer, or as a json::Value object with the same two fields.
 */
#include "launcher/shell/error.h"

#include <fmt/format.h>

#include "platform/text/text.h"

LError LError::make(std::string_view key, std::string_view detail) {
  return LError{std::string(key), std::string(detail)};
}

LError LError::with_message(std::string_view key, std::string detail) {
  return LError{std::string(key), std::move(detail)};
}

LError LError::io(std::string_view key, const std::error_code& error) {
  // Only a refused permission replaces the caller's key: the page then tells the user to check
  // folder rights rather than blaming the disk or the network.
  const bool permission = error == std::errc::permission_denied ||
                          error == std::errc::operation_not_permitted;
  const std::error_category& cat = error.category();
  // Only operating-system error categories get their number appended, as in "<message> (os error
  // 13)"; other categories give the message alone.
  const bool os_error = cat == std::system_category() || cat == std::generic_category();
  std::string detail = os_error ? fmt::format("{} (os error {})", error.message(), error.value())
                                : error.message();
  return LError{permission ? std::string("err.permission") : std::string(key), std::move(detail)};
}

LError LError::io(std::string_view key, int errno_value) {
  // The errno value is wrapped in the system category, so it gets the same permission mapping and
  // number suffix as a std::error_code.
  return io(key, std::error_code(errno_value, std::system_category()));
}

std::string LError::text() const { return fmt::format("{}: {}", key, detail); }

std::string LError::debug_fmt() const {
  // The doubled braces are fmt's escape for literal braces around the quoted fields.
  return fmt::format("LError {{ key: {}, detail: {} }}", text::quoted(key), text::quoted(detail));
}

std::string LError::serialize_json() const {
  json::Writer w;
  w.begin_object();
  w.key("key");
  w.string(key);
  w.key("detail");
  w.string(detail);
  w.end_object();
  return w.take();
}

json::Value LError::serialize() const {
  return json::Value(json::Object{{"key", json::Value(key)}, {"detail", json::Value(detail)}});
}
