// Typed bindings: a C++ function called with its arguments decoded from a JSON array, each to its
// parameter's type, and its result encoded back into one reply shape. The bridge's operations and
// the shell's routes are tables of these, so a wrong argument gets the same clear answer in both
// and never reaches the function.
//
// Thread-safety: a bound function runs on its caller's thread; the bindings hold no state.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace app {

struct BridgeReply {
  enum class Kind {
    kResult,            // the operation succeeded; `result` holds its value (null for none)
    kError,             // the operation failed; `error` holds its message, exactly
    kUnknownOperation,  // no operation has that name
    kBadArguments,      // wrong number or types of arguments; `error` says which
  };
  Kind kind = Kind::kResult;
  core::json::Value result;
  std::string error;
};

namespace bind_internal {

// ---- results to JSON ------------------------------------------------------------------------
// Records provide `core::json::Value ToJson(const T&)` in their own namespace.

inline core::json::Value ToJsonValue(const std::string& v) {
  return v;
}
// Exactly bool and exactly int64: any other number would otherwise convert to one of them
// silently (a count reached the page as true once); now it does not compile.
template <std::same_as<bool> B>
core::json::Value ToJsonValue(B v) {
  return v;
}
template <std::same_as<std::int64_t> I>
core::json::Value ToJsonValue(I v) {
  return v;
}
// The page gets an account's id and user name only: its refresh token never leaves the launcher
// (in browser mode the page runs in an ordinary browser). An account whose stored token cannot be
// read here says so, for the page to ask for its password. Declared before the generic form,
// which would otherwise find the stored record's ToJson.
inline core::json::Value ToJsonValue(const config::Account& account) {
  core::json::Value value{{"id", account.ID}, {"username", account.Username}};
  if (account.NeedsSignIn()) value["needs_sign_in"] = true;
  return value;
}
template <class T>
core::json::Value ToJsonValue(const T& v) requires requires {
  ToJson(v);
}
{ return ToJson(v); }
template <class T>
core::json::Value ToJsonValue(const std::vector<T>& items) {
  core::json::Value array = core::json::Value::array();
  for (const T& item : items) array.push_back(ToJsonValue(item));
  return array;
}
template <class T>
core::json::Value ToJsonValue(const std::optional<T>& v) {
  return v ? ToJsonValue(*v) : core::json::Value(nullptr);
}

template <class R>
BridgeReply ReplyFrom(R&& value) {
  using T = std::remove_cvref_t<R>;
  BridgeReply reply;
  if constexpr (std::is_same_v<T, core::Status>) {
    if (!value) return {BridgeReply::Kind::kError, nullptr, value.error().message()};
    reply.result = nullptr;
  } else if constexpr (requires {
                         typename T::value_type;
                         typename T::error_type;
                       }) {
    if (!value) return {BridgeReply::Kind::kError, nullptr, value.error().message()};
    reply.result = ToJsonValue(*value);
  } else {
    reply.result = ToJsonValue(value);
  }
  return reply;
}

// ---- JSON arguments to C++ ------------------------------------------------------------------

template <class T>
std::optional<T> ArgumentFrom(const core::json::Value& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<U, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
  } else if constexpr (std::is_same_v<U, core::json::Value>) {
    return v;  // any value, taken as it is
  } else {
    static_assert(sizeof(U) == 0, "add a conversion for this argument type");
  }
  return std::nullopt;
}

template <class T>
constexpr std::string_view ArgumentTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "a boolean";
  if constexpr (std::is_same_v<U, std::int64_t>) return "an integer";
  if constexpr (std::is_same_v<U, core::json::Value>) return "a JSON value";
  return "a string";
}

inline BridgeReply BadArguments(std::string error) {
  return {BridgeReply::Kind::kBadArguments, nullptr, std::move(error)};
}

// Checks and converts `args` for a function taking Args..., then calls `call` with them.
template <class R, class... Args, class Call>
BridgeReply CallWithArguments(std::string_view name, const core::json::Value& args, Call& call) {
  constexpr std::size_t kCount = sizeof...(Args);
  if (!args.is_array()) return BadArguments(fmt::format("{}: arguments must be an array", name));
  if (args.size() != kCount) {
    return BadArguments(fmt::format("{} takes {} argument{}, got {}", name, kCount,
                                    kCount == 1 ? "" : "s", args.size()));
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::tuple<std::optional<std::remove_cvref_t<Args>>...> converted{
        ArgumentFrom<std::remove_cvref_t<Args>>(args[I])...};
    std::string error;
    (
        [&] {
          if (error.empty() && !std::get<I>(converted)) {
            error =
                fmt::format("{}: argument {} must be {}", name, I + 1, ArgumentTypeName<Args>());
          }
        }(),
        ...);
    if (!error.empty()) return BadArguments(std::move(error));
    if constexpr (std::is_void_v<R>) {
      call(std::move(*std::get<I>(converted))...);
      return BridgeReply{BridgeReply::Kind::kResult, nullptr, ""};
    } else {
      return ReplyFrom(call(std::move(*std::get<I>(converted))...));
    }
  }
  (std::index_sequence_for<Args...>{});
}

template <class Signature>
struct Binder;
template <class R, class... Args>
struct Binder<R(Args...)> {
  template <class F>
  static std::function<BridgeReply(const core::json::Value&)> Make(std::string name, F fn) {
    return [name = std::move(name), fn = std::move(fn)](const core::json::Value& args) mutable {
      return CallWithArguments<R, Args...>(name, args, fn);
    };
  }
};

}  // namespace bind_internal

// A bound function: the JSON array of arguments in, the reply out.
using Binding = std::function<BridgeReply(const core::json::Value& args)>;
// A bound member function, called on the object it is given.
template <class Target>
using MemberBinding = std::function<BridgeReply(Target&, const core::json::Value& args)>;

// Binds `fn`, called as Signature (e.g. `core::Status(std::int64_t, std::string)`); `name` opens
// the bad-arguments messages.
template <class Signature, class F>
Binding Bind(std::string_view name, F fn) {
  return bind_internal::Binder<Signature>::Make(std::string(name), std::move(fn));
}

// Binds a member function of Target.
template <class Target, class R, class... Args>
MemberBinding<Target> Bind(std::string_view name, R (Target::*method)(Args...)) {
  return [name = std::string(name), method](Target& target, const core::json::Value& args) {
    auto call = [&](auto&&... converted) {
      return (target.*method)(std::forward<decltype(converted)>(converted)...);
    };
    return bind_internal::CallWithArguments<R, Args...>(name, args, call);
  };
}

// A table of bindings by name, in the order added; `Find` answers nullptr for a name it lacks.
template <class B>
class BindingTable {
 public:
  void Add(std::string_view name, B binding) {
    rows_.push_back({std::string(name), std::move(binding)});
  }
  const B* Find(std::string_view name) const {
    for (const Row& row : rows_) {
      if (row.name == name) return &row.binding;
    }
    return nullptr;
  }

 private:
  struct Row {
    std::string name;
    B binding;
  };
  std::vector<Row> rows_;
};

// The arguments a body that is an object gives, as an array: its `fields` in order, an absent
// one as null. Anything but an object gives null, which no binding takes.
core::json::Value FieldsAsArguments(const core::json::Value& body,
                                    const std::vector<std::string_view>& fields);

}  // namespace app
