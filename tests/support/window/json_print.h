// Test helpers shared by the webview tests.
#pragma once

#include <ostream>

#include "platform/json/json.h"

namespace json {
// Values appear as their JSON text in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << to_string(v); }
}  // namespace json
