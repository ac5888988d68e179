// The one error value of the launcher: a stable key that the page translates ("err.disk") and a
// free-text detail that the page shows unchanged and the log records.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json/json.h"

struct LError {
  std::string key;     // "err." and a lower-case word
  std::string detail;  // UTF-8, may be empty

  // Both texts are copied.
  static LError make(std::string_view key, std::string_view detail);
  // The detail is taken over.
  static LError with_message(std::string_view key, std::string detail);

  // From an input/output error. The key becomes "err.permission" when the error is of the
  // permission-denied kind (EACCES or EPERM, or any error equivalent to
  // std::errc::permission_denied or std::errc::operation_not_permitted); every other kind keeps
  // `key`. The detail is "{message} (os error {number})" for an operating-system error (system
  // or generic category), otherwise the error's own message.
  static LError io(std::string_view key, const std::error_code& error);
  // The same for an errno value, e.g. LError::io("err.disk", errno).
  static LError io(std::string_view key, int errno_value);

  // "{key}: {detail}", unescaped; the form of log lines and of a failed start-up.
  std::string text() const;
  // The structure dump: LError { key: "err.disk", detail: "..." }, both values quoted and
  // escaped as text::quoted does.
  std::string debug_fmt() const;
  // Compact JSON with "key" first, then "detail": {"key":"err.disk","detail":"..."}.
  std::string serialize_json() const;
  // The same object as a dynamic JSON value.
  json::Value serialize() const;

  bool operator==(const LError&) const = default;
};

template <class T>
using Result = std::expected<T, LError>;
