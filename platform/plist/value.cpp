#include "platform/plist/plist.h"

namespace plist {

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::String;
    case 1:
    case 2: return Kind::Integer;
    case 3: return Kind::Real;
    case 4: return Kind::Boolean;
    case 5: return Kind::Date;
    case 6: return Kind::Data;
    case 7: return Kind::Array;
    case 8: return Kind::Dictionary;
    default: return Kind::Uid;
  }
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }

std::optional<int64_t> Value::as_i64() const {
  // Unsigned storage is used only above the signed range.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> Value::as_real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<Date> Value::as_date() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

const Data* Value::as_data() const { return std::get_if<Data>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
const Dictionary* Value::as_dictionary() const { return std::get_if<Dictionary>(&v_); }

std::optional<Uid> Value::as_uid() const {
  if (auto* u = std::get_if<Uid>(&v_)) return *u;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Dictionary* dict = as_dictionary();
  if (!dict) return nullptr;
  for (const auto& [k, v] : *dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace plist
