// Template parts of platform/json/json.h. Not to be included directly.
#pragma once

#include <array>
#include <cstddef>

namespace json {

namespace detail {

// Describes T: "a value" in general, and "struct " plus json_name for a record, e.g. "struct Doc".
template <class T>
struct ExpectedName {
  static std::string get() { return "a value"; }
};
template <Record T>
struct ExpectedName<T> {
  static std::string get() { return "struct " + std::string(T::json_name); }
};

// The member count of T::json_fields as a constant; it sizes the seen flags and gives the "with N
// elements" count.
template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields)>>;
}

// Calls f(index, field) for each field of T until f returns false; returns false if any did.
template <class T, class F>
bool for_each_field(F&& f) {
  return std::apply([&](const auto&... fs) {
    size_t i = 0;
    // The && fold runs left to right and stops at the first false, so i++ gives each field its
    // declaration index.
    return (f(i++, fs) && ...);
  }, T::json_fields);
}

}  // namespace detail

template <class T>
bool Reader::read(std::optional<T>& out) {
  // Only a literal null empties the optional; anything else is read into a freshly emplaced T.
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  return read(out.emplace());
}

template <class F>
bool Reader::read_composite(char open, F&& body) {
  // leave() runs whether or not the body succeeded, so the depth count stays balanced.
  if (!enter()) return false;
  eat();
  bool ok = body();
  leave();
  if (!ok) {
    // The closing bracket is still looked for, as a stream reader would, so the error points
    // past what it consumed; the first error is the one reported.
    Error first = std::move(err_);
    if (open == '[') end_seq(); else end_map();
    err_ = std::move(first);
    // The kept error gets the position reached after the closing bracket was looked for: Doc from
    // "{}" reports its missing field at column 2.
    fix_position();
    return false;
  }
  return open == '[' ? end_seq() : end_map();
}

template <class T>
bool Reader::read(std::vector<T>& out) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return fail_invalid_type("a sequence");
  out.clear();
  const size_t start = i_;
  return read_composite('[', [&] {
    bool first = true;
    for (;;) {
      bool has = false;
      if (!seq_next(first, has)) return false;
      if (!has) return true;
      if constexpr (requires { requires T::json_long_lists; }) {
        // Only json_long_lists records take the estimate, and only when full with at least 16
        // elements; start, at the '[', lets list_capacity measure the bytes read so far.
        if (out.size() == out.capacity() && out.size() >= 16) out.reserve(list_capacity(out.size(), start));
      }
      if (!read(out.emplace_back())) return false;
    }
  });
}

template <class T>
bool Reader::read(std::map<std::string, T>& out) {
  out.clear();
  return read_members([&](const std::string& key) {
    // Each value starts from T's default, so nothing from an earlier key carries into the next.
    T value{};
    if (!read(value)) return false;
    // Keys written in order (as the writers write them) go in at the end at once; any other
    // key is looked up as usual. Either way a later key replaces an earlier equal one.
    out.insert_or_assign(out.end(), key, std::move(value));
    return true;
  });
}

template <class F>
bool Reader::read_members(F&& member) {
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{') return fail_invalid_type("a map");
  return read_composite('{', [&] {
    bool first = true;
    std::string key;
    for (;;) {
      bool has = false;
      if (!map_next_key(first, &key, has)) return false;
      if (!has) return true;
      if (!map_colon()) return false;
      if (!member(std::as_const(key))) return false;
    }
  });
}

template <Record T>
bool Reader::read(T& out) {
  constexpr size_t n = detail::field_count<T>();
  int c = peek_token();
  if (c < 0) return fail_peek("EOF while parsing a value");
  // Once the array has ended, each remaining field must be Defaulted: "[1]" for Doc fails at field
  // 1 of 4 with "invalid length 1".
  if (c == '[') {
    return read_composite('[', [&] {
      bool first = true;
      bool ended = false;
      return detail::for_each_field<T>([&](size_t i, const auto& f) {
        bool has = false;
        if (!ended) {
          if (!seq_next(first, has)) return false;
          ended = !has;
        }
        if (ended) {
          if (f.presence == Presence::Defaulted) return true;
          return fail_unpositioned("invalid length " + std::to_string(i) + ", expected struct " +
                                   std::string(T::json_name) + " with " + std::to_string(n) +
                                   (n == 1 ? " element" : " elements"));
        }
        return read(out.*(f.member));
      });
    });
  }
  if (c == '{') {
    return read_composite('{', [&] {
      std::array<bool, n> seen{};
      bool first = true;
      std::string key;
      for (;;) {
        bool has = false;
        if (!map_next_key(first, &key, has)) return false;
        if (!has) break;
        bool known = false;
        bool ok = detail::for_each_field<T>([&](size_t i, const auto& f) {
          if (f.name != key) return true;
          known = true;
          // Refused before its colon, so the error points just after the second key: column 20 in
          // {"schema":1,"schema":1}.
          if (seen[i]) return fail_unpositioned("duplicate field `" + key + "`");
          seen[i] = true;
          return map_colon() && read(out.*(f.member));
        });
        if (!ok) return false;
        // Key matching is exact, case included; an unmatched key still needs its colon, and its
        // value is skipped.
        if (!known && !(map_colon() && skip())) return false;
      }
      return detail::for_each_field<T>([&](size_t i, const auto& f) {
        // Optional or Defaulted fields that were not given keep out's value; the first missing
        // Required field in declaration order is reported.
        if (seen[i] || f.presence != Presence::Required) return true;
        return fail_unpositioned("missing field `" + std::string(f.name) + "`");
      });
    });
  }
  // Any other value is consumed and refused: "5" for Doc fails at column 1.
  return fail_invalid_type("struct " + std::string(T::json_name));
}

template <class T>
Result<T> parse(std::string_view bytes) {
  Reader r(bytes);
  T value{};
  // Trailing bytes are checked only after a successful read.
  if (!r.read(value) || !r.end()) return std::unexpected(r.take_error());
  return value;
}

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write(w, x);
  w.end_array();
}

template <class T>
void write(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, x] : v) {
    w.key(k);
    write(w, x);
  }
  w.end_object();
}

template <Record T>
void write(Writer& w, const T& v) {
  w.begin_object();
  // Every member is written, Optional and Defaulted ones included, so an empty optional member
  // appears as null.
  detail::for_each_field<T>([&](size_t, const auto& f) {
    w.key(f.name);
    write(w, v.*(f.member));
    return true;
  });
  w.end_object();
}

}  // namespace json
