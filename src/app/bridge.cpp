#include "app/bridge.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "config/config.hpp"

namespace app {
namespace {

// ---- results to JSON ------------------------------------------------------------------------
// Records provide `core::json::Value ToJson(const T&)` in their own namespace.

core::json::Value ToJsonValue(const std::string& v) {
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
// read here says so, for the page to ask for its password.
core::json::Value ToJsonValue(const config::Account& account) {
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
  return "a string";
}

using Handler = std::function<BridgeReply(App&, const core::json::Value&)>;

BridgeReply BadArguments(std::string error) {
  return {BridgeReply::Kind::kBadArguments, nullptr, std::move(error)};
}

// Wraps a member function of App so that it takes its arguments from a JSON array.
template <class R, class... Args>
Handler Bind(std::string_view name, R (App::*method)(Args...)) {
  return [name = std::string(name), method](App& app, const core::json::Value& args) {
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
      return ReplyFrom((app.*method)(std::move(*std::get<I>(converted))...));
    }
    (std::index_sequence_for<Args...>{});
  };
}

struct Operation {
  std::string_view name;
  Handler handler;
};

const std::vector<Operation>& Table() {
  static const std::vector<Operation> kOperations = [] {
    std::vector<Operation> ops;
    auto add = [&](std::string_view name, auto method) {
      ops.push_back({name, Bind(name, method)});
    };
    add("Greet", &App::Greet);
    add("GetStartupError", &App::GetStartupError);
    add("Login", &App::Login);
    add("Logout", &App::Logout);
    add("SwitchAccount", &App::SwitchAccount);
    add("GetAccounts", &App::GetAccounts);
    add("GetActiveAccount", &App::GetActiveAccount);
    add("HasAccounts", &App::HasAccounts);
    add("CanAddAccount", &App::CanAddAccount);
    add("CheckForUpdates", &App::CheckForUpdates);
    add("StartUpdate", &App::StartUpdate);
    add("PauseUpdate", &App::PauseUpdate);
    add("ResumeUpdate", &App::ResumeUpdate);
    add("GetUpdateStatus", &App::GetUpdateStatus);
    add("RepairGame", &App::RepairGame);
    add("GetDownloadSpeedLimit", &App::GetDownloadSpeedLimit);
    add("SetDownloadSpeedLimit", &App::SetDownloadSpeedLimit);
    add("StartGame", &App::StartGame);
    add("CheckGameProcessRunning", &App::CheckGameProcessRunning);
    add("GetRunningGameClientCount", &App::GetRunningGameClientCount);
    add("KillGameProcess", &App::KillGameProcess);
    add("CheckForLauncherUpdates", &App::CheckForLauncherUpdates);
    add("DownloadLauncherUpdate", &App::DownloadLauncherUpdate);
    add("InstallLauncherUpdate", &App::InstallLauncherUpdate);
    add("CancelLauncherUpdate", &App::CancelLauncherUpdate);
    add("GetLauncherUpdateInfo", &App::GetLauncherUpdateInfo);
    add("GetLauncherUpdateStatus", &App::GetLauncherUpdateStatus);
    add("GetLauncherVersion", &App::GetLauncherVersion);
    add("GetGameFolderInfo", &App::GetGameFolderInfo);
    add("OpenGameFolderDialog", &App::OpenGameFolderDialog);
    add("UpdateGameFolder", &App::UpdateGameFolder);
    add("UpdateGameFolderQuick", &App::UpdateGameFolderQuick);
    add("GetDebugEnabled", &App::GetDebugEnabled);
    add("SetDebugEnabled", &App::SetDebugEnabled);
    add("OpenLogFile", &App::OpenLogFile);
    add("OpenNostaleConfig", &App::OpenNostaleConfig);
    add("FetchNews", &App::FetchNews);
    add("GetSupportReport", &App::GetSupportReport);
    return ops;
  }();
  return kOperations;
}

}  // namespace

BridgeReply Dispatch(App& app, std::string_view operation, const core::json::Value& arguments) {
  for (const Operation& op : Table()) {
    if (op.name == operation) return op.handler(app, arguments);
  }
  return {BridgeReply::Kind::kUnknownOperation, nullptr,
          fmt::format("unknown operation: {}", operation)};
}

}  // namespace app
