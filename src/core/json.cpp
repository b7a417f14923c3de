/*
 * Turns text into JSON values and back through nlohmann, and reads typed C++ values out of the
 * result. Parse converts the library's exceptions into a failed Result. ObjectReader looks up
 * members of one object and hands each to the ReadValue overload for its C++ type. On the way out,
 * both writers dump the value first and pass the finished text through EscapeHtml.
 */
#include "core/json.hpp"

#include <cmath>
#include <limits>

namespace core::json {
namespace {

// Escapes what nlohmann leaves alone. '<', '>' and '&' only ever appear inside strings in JSON
// text, so replacing them everywhere is safe; likewise the UTF-8 forms of U+2028 and U+2029.
std::string EscapeHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The two continuation bytes are skipped here and the loop's own ++i passes the lead byte,
      // so three input bytes become one six-character escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Folds ASCII letters only; bytes of 0x80 and above must match exactly.
bool Iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string_view message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.") && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    // The view points into the exception's own text, so it is copied into a string before the
    // handler ends.
    return Fail(Error(std::string(message), ErrorCode::kInvalidInput));
  }
}

std::string WriteIndented(const Value& value) {
  // Escaping has to follow the dump: done earlier, the dump would double the backslashes. The
  // replace handler matters too, since nlohmann's default one throws on invalid UTF-8.
  return EscapeHtml(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string WriteCompact(const Value& value) {
  return EscapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

namespace {
Status WrongType(std::string_view what, std::string_view expected, const Value& value) {
  return Fail(
      Error(fmt::format("cannot read {}: expected {}, found {}", what, expected, TypeName(value)),
            ErrorCode::kInvalidInput));
}
}  // namespace

Status ReadValue(const Value& value, bool& out, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return WrongType(what, "a boolean", value);
  out = value.get<bool>();
  return {};
}

Status ReadValue(const Value& value, std::string& out, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_string()) return WrongType(what, "a string", value);
  out = value.get_ref<const std::string&>();
  return {};
}

Status ReadValue(const Value& value, std::int64_t& out, std::string_view what) {
  if (value.is_null()) return {};
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return WrongType(what, "a 64-bit integer", value);
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  // A number written with a fraction is refused even when it is whole: 3.0 fails, and the message
  // shows 3.0.
  if (value.is_number_float()) {
    return Fail(
        Error(fmt::format("cannot read {}: expected an integer, found {}", what, value.dump()),
              ErrorCode::kInvalidInput));
  }
  return WrongType(what, "an integer", value);
}

Status ReadValue(const Value& value, int& out, std::string_view what) {
  // Starts from the current value because a null leaves `wide` untouched; the assignment at the
  // end then writes the same number back.
  std::int64_t wide = out;
  RETURN_IF_ERROR(ReadValue(value, wide, what));
  // 3000000000 passes the 64-bit read but exceeds a 32-bit int, so it fails here with `out`
  // unchanged.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(Error(fmt::format("cannot read {}: {} is out of range", what, wide),
                      ErrorCode::kInvalidInput));
  }
  out = static_cast<int>(wide);
  return {};
}

Status ReadValue(const Value& value, double& out, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_number()) return WrongType(what, "a number", value);
  out = value.get<double>();
  return {};
}

ObjectReader::ObjectReader(const Value& value, std::string_view what, KeyMatch match)
    : what_(what), match_(match) {
  if (value.is_object()) {
    // Only a pointer is kept, so the value must outlive the reader. A null value leaves the
    // pointer null and the status good, and each read then keeps its default.
    object_ = &value;
  } else if (!value.is_null()) {
    status_ = WrongType(what, "an object", value);
  }
}

const Value* ObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  // The exact lookup has covered the whole object by now, so with "Build" stored before "build", a
  // search for "build" still gets the second. Without an exact match, the first key in document
  // order that differs only in case wins.
  if (match_ == KeyMatch::kCaseInsensitive) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (Iequals(it.key(), key)) return &it.value();
    }
  }
  return nullptr;
}

std::string ObjectReader::member_name(std::string_view key) const {
  return fmt::format("{}.{}", what_, key);
}

}  // namespace core::json
