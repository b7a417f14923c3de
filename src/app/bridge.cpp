/*
 * Answers calls made by operation name: Dispatch looks the name up in one table, and the row found
 * decodes the JSON arguments, calls the App member and encodes what it returns. An unknown name or
 * bad arguments come back as replies of their own kind, without the member being called.
 * HasOperation asks the same table, so the two cannot disagree about which names exist.
 */
#include "app/bridge.hpp"

#include "app/app.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

using Operations = BindingTable<MemberBinding<App>>;

// Built on the first call and kept from then on. C++ runs this initialisation once even if several
// threads arrive together, and the table is not changed afterwards.
const Operations& Table() {
  static const Operations kOperations = [] {
    Operations ops;
    // The name serves twice, as the lookup key and as the opening of bad-arguments messages. Bind
    // deduces the result and parameter types from the member pointer, so an overloaded or const
    // member would not compile here.
    auto add = [&](std::string_view name, auto method) { ops.Add(name, Bind(name, method)); };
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
  // Points into the static table, whose rows no longer move, so it stays valid throughout the
  // call.
  const MemberBinding<App>* bound = Table().Find(operation);
  BridgeReply reply = bound != nullptr
                          ? (*bound)(app, arguments)
                          : BridgeReply{BridgeReply::Kind::kUnknownOperation, nullptr,
                                        fmt::format("unknown operation: {}", operation)};
  // The one place a failed call is logged: the operations return their errors with context.
  if (reply.kind != BridgeReply::Kind::kResult) {
    logger::Errorf("Bridge call {} failed: {}", operation, reply.error);
  }
  return reply;
}

bool HasOperation(std::string_view operation) {
  return Table().Find(operation) != nullptr;
}

}  // namespace app
