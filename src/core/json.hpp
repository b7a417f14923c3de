// The JSON layer over nlohmann's ordered_json: a strict reader (a member of the wrong type is an
// error, never a silent cast; a missing or null member keeps its default) and writers that produce
// the launcher's file and wire layouts byte for byte.
//
// Thread-safety: free functions; a Value is an ordinary value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace core::json {

using Value = nlohmann::ordered_json;

// Parses text as one JSON value. The error carries the parser's own message.
[[nodiscard]] Result<Value> Parse(std::string_view text);

// Two-space indent, ": " after keys, members in insertion order, an empty array as "[]", null as
// "null", '<' '>' '&' and U+2028/U+2029 escaped as \uXXXX, invalid UTF-8 replaced by U+FFFD, and
// no line break at the end.
std::string WriteIndented(const Value& value);
// The same escaping, on one line with no spaces.
std::string WriteCompact(const Value& value);

enum class KeyMatch { kExact, kCaseInsensitive };

// A short English name of a JSON value's type: "a string", "a number", ...
std::string_view TypeName(const Value& value);

// Typed reads from one JSON value into a C++ value. A null keeps `out` unchanged; any other type
// that does not fit is an error that names `what`.
Status ReadValue(const Value& value, bool& out, std::string_view what);
Status ReadValue(const Value& value, std::string& out, std::string_view what);
Status ReadValue(const Value& value, std::int64_t& out, std::string_view what);
Status ReadValue(const Value& value, int& out, std::string_view what);
Status ReadValue(const Value& value, double& out, std::string_view what);

// Records provide `core::Status ReadJson(const core::json::Value&, T&)`, found by lookup in T's
// namespace; lists of them read through this overload.
template <class T>
Status ReadValue(const Value& value, std::vector<T>& out, std::string_view what);

// Reads the members of one JSON object. The first failure is kept; later reads are skipped.
//
//   ObjectReader r(value, "config");
//   r.Read("debug_enabled", config.DebugEnabled).Read("game_folder", config.GameFolder);
//   RETURN_IF_ERROR(r.status());
class ObjectReader {
 public:
  ObjectReader(const Value& value, std::string_view what, KeyMatch match = KeyMatch::kExact);

  template <class T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (!status_) return *this;
    if (const Value* member = find(key)) {
      status_ = ReadValue(*member, out, member_name(key));
    }
    return *this;
  }

  // The member with that key (honouring the key match), or nullptr.
  const Value* find(std::string_view key) const;
  const Status& status() const { return status_; }

 private:
  std::string member_name(std::string_view key) const;

  const Value* object_ = nullptr;
  std::string what_;
  KeyMatch match_;
  Status status_;
};

template <class T>
Status ReadValue(const Value& value, std::vector<T>& out, std::string_view what) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) {
    return Fail("cannot read {}: expected an array, found {}", what, TypeName(value));
  }
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item{};
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
      if (!value[i].is_null() && !value[i].is_object()) {
        return Fail("cannot read {}[{}]: expected an object, found {}", what, i,
                    TypeName(value[i]));
      }
      if (!value[i].is_null()) RETURN_IF_ERROR(ReadJson(value[i], item));
    } else {
      RETURN_IF_ERROR(ReadValue(value[i], item, fmt::format("{}[{}]", what, i)));
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace core::json
