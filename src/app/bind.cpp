/*
 * Turns named fields into the positional array that bindings take: fields a, b with body {"b": 1}
 * give [null, 1].
 */
#include "app/bind.hpp"

namespace app {

core::json::Value FieldsAsArguments(const core::json::Value& body,
                                    const std::vector<std::string_view>& fields) {
  if (!body.is_object()) return nullptr;
  core::json::Value args = core::json::Value::array();
  for (std::string_view field : fields) {
    const std::string key(field);
    args.push_back(body.contains(key) ? body[key] : core::json::Value(nullptr));
  }
  return args;
}

}  // namespace app
