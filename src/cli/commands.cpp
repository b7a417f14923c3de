// Each command: the window's lock taken, App started as the window starts it (with a terminal
// for a host), one or two of its operations, App shut down in order.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "cli/cli.hpp"
#include "cli/command_line.hpp"
#include "cli/progress.hpp"
#include "cli/terminal_host.hpp"
#include "platform/instance_lock.hpp"
#include "platform/signal_watcher.hpp"
#include "platform/terminal.hpp"
#include "platform/utf8_path.hpp"

namespace cli {
namespace {

// The window's lock file (src/main.cpp): one launcher, window or command, per configuration.
constexpr const char* kLockFile = "launcher.lock";
constexpr const char* kAlreadyRunning =
    "Kestrune Launcher is already running on the configuration in this folder; close it first "
    "(both would write the same files)";

void PrintError(std::string_view message) {
  std::fprintf(stderr, "kestrune-launcher: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

int Fail(std::string_view message) {
  PrintError(message);
  return kExitFailed;
}

OutputStyle StyleFor(const Command& command) {
  if (command.json) return OutputStyle::kJson;
  return platform::IsTerminal(platform::StandardStream::kOutput) ? OutputStyle::kBar
                                                                 : OutputStyle::kLines;
}

// Same folder as the configured one, compared as absolute paths.
bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  const auto left = std::filesystem::absolute(platform::PathFromUtf8(a), ec).lexically_normal();
  const auto right = std::filesystem::absolute(platform::PathFromUtf8(b), ec).lexically_normal();
  return left == right;
}

// --game-folder: set as the settings set it, unless it is the configured one already (a new
// folder forgets the manifest).
core::Status UseGameFolder(app::App& app, const std::string& folder) {
  if (folder.empty()) return {};
  const app::GameFolderInfo info = app.GetGameFolderInfo();
  if (info.Configured && SameFolder(info.Current, folder)) return {};
  return app.UpdateGameFolderQuick(folder);
}

core::json::Value Summary(const patchlist::UpdateInfo& info) {
  return core::json::Value{{"HasUpdates", info.HasUpdates},
                           {"TotalFiles", info.TotalFiles},
                           {"TotalSize", info.TotalSize}};
}

int Check(app::App& app, TerminalHost&) {
  auto info = app.CheckForUpdates();
  if (!info) return Fail(info.error().message());
  if (!info->HasUpdates) {
    std::puts("The game is up to date.");
    return kExitOk;
  }
  std::printf("Updates needed: %s, %s.\n", CountFiles(info->TotalFiles).c_str(),
              FormatBytes(info->TotalSize).c_str());
  return kExitUpdatesNeeded;
}

// The download the page starts with its update button, until it completes, fails or is paused.
int Download(app::App& app, TerminalHost& host, bool json) {
  // Ctrl+C pauses, as the page's pause button does: the files so far stay, and the next update
  // goes on from there. A second Ctrl+C ends the process the usual way.
  auto watcher = platform::SignalWatcher::Start([&app] {
    if (auto paused = app.PauseUpdate(); !paused) PrintError(paused.error().message());
  });
  if (!watcher) PrintError(fmt::format("Ctrl+C will not pause the update: {}", watcher.error()));

  if (auto started = app.StartUpdate(); !started) {
    if (started.error().message() == "no updates required") {
      host.Record("update_status", "completed");
      if (!json) std::puts("The game is up to date.");
      return kExitOk;
    }
    return Fail(started.error().message());
  }
  const std::string status = host.WaitForUpdateEnd();
  host.EndLine();
  if (status == "completed") {
    // As the window does after a run: the check after it is the one a later report tells of.
    core::IgnoreError(app.CheckForUpdates());
    if (!json) std::puts("The game is up to date.");
    return kExitOk;
  }
  if (status == "paused") {
    if (!json) std::puts("Update paused; run the update again to go on.");
    return kExitPaused;
  }
  const std::string why = host.LastError();
  return Fail(why.empty() ? "the update failed" : "the update failed: " + why);
}

int Update(app::App& app, TerminalHost& host, const Command& command) {
  if (command.limit) {
    if (auto limited = app.LimitDownloadSpeedForThisRun(*command.limit); !limited) {
      return Fail(limited.error().message());
    }
  }
  return Download(app, host, command.json);
}

int Repair(app::App& app, TerminalHost& host, const Command& command) {
  auto info = app.RepairGame();
  if (!info) return Fail(info.error().message());
  host.Record("repair_check", Summary(*info));
  if (!info->HasUpdates) {
    host.Record("update_status", "completed");
    if (!command.json) std::puts("Every game file is correct.");
    return kExitOk;
  }
  if (!command.json) {
    const bool one = info->TotalFiles == 1;
    std::printf("%s %s (%s); downloading %s.\n", CountFiles(info->TotalFiles).c_str(),
                one ? "differs" : "differ", FormatBytes(info->TotalSize).c_str(),
                one ? "it" : "them");
  }
  return Download(app, host, command.json);
}

int Accounts(app::App& app) {
  const std::vector<config::Account> accounts = app.GetAccounts();
  if (accounts.empty()) {
    std::puts("No accounts are stored; sign in with: kestrune-launcher login NAME");
    return kExitOk;
  }
  const auto active = app.GetActiveAccount();
  for (const config::Account& account : accounts) {
    const bool is_active = active && active->ID == account.ID;
    std::printf("%s%s\n", account.Username.c_str(), is_active ? " (active)" : "");
  }
  return kExitOk;
}

int Login(app::App& app, const Command& command) {
  if (platform::IsTerminal(platform::StandardStream::kInput)) {
    std::fprintf(stderr, "Password for %s: ", command.account.c_str());
    std::fflush(stderr);
  }
  auto password = platform::ReadSecretLine();
  if (!password) return Fail("no password given");
  auto account = app.Login(command.account, *password);
  if (!account) return Fail(account.error().message());
  std::printf("Signed in as %s.\n", account->Username.c_str());
  return kExitOk;
}

int Play(app::App& app, const Command& command) {
  if (!command.account.empty()) {
    std::string id;
    for (const config::Account& account : app.GetAccounts()) {
      if (account.Username == command.account) id = account.ID;
    }
    if (id.empty()) {
      return Fail(
          fmt::format("no stored account named {}; sign in with: kestrune-launcher login {}",
                      command.account, command.account));
    }
    if (auto switched = app.SwitchAccount(id); !switched) return Fail(switched.error().message());
  }
  if (auto started = app.StartGame(); !started) return Fail(started.error().message());
  std::puts("The game is starting.");
  std::fflush(stdout);
  // The client asks this process for its sign-in: stay until it has.
  app.WaitForGameStarts();
  return kExitOk;
}

int Report(app::App& app) {
  std::fputs(app.GetSupportReport().c_str(), stdout);
  return kExitOk;
}

int RunCommand(app::App& app, TerminalHost& host, const Command& command) {
  switch (command.name) {
    case CommandName::kCheck:
      return Check(app, host);
    case CommandName::kUpdate:
      return Update(app, host, command);
    case CommandName::kRepair:
      return Repair(app, host, command);
    case CommandName::kPlay:
      return Play(app, command);
    case CommandName::kAccounts:
      return Accounts(app);
    case CommandName::kLogin:
      return Login(app, command);
    case CommandName::kReport:
      return Report(app);
  }
  return kExitUsage;
}

}  // namespace

int Main(const std::vector<std::string>& words) {
  platform::AttachToParentConsole();
  const Parsed parsed = Parse(words);
  if (!parsed.command) {
    std::fputs(parsed.output.c_str(), stdout);
    std::fputs(parsed.error.c_str(), stderr);
    return parsed.exit_code;
  }
  const Command& command = *parsed.command;

  // Before any file of this folder is read: a running launcher writes the same files.
  auto lock = platform::InstanceLock::TryAcquire(kLockFile);
  if (!lock)
    return Fail(fmt::format("cannot take the launcher's lock {}: {}", kLockFile, lock.error()));
  if (!lock->has_value()) {
    PrintError(kAlreadyRunning);
    return kExitAlreadyRunning;
  }

  TerminalHost host(StyleFor(command), stdout, stderr);
  app::App application;
  // A start-up that stops is reported below, on standard error: standard output may be JSON.
  application.SetStartupFailureStream(nullptr);
  // The stored accounts need no server, and the report lists the settings taken from the
  // environment itself.
  if (command.name == CommandName::kAccounts || command.name == CommandName::kReport) {
    application.SetEnvironmentNoticeStream(nullptr);
  }
  application.startup(&host);
  application.domReady();
  int status = kExitOk;
  if (const std::string why = application.GetStartupError(); !why.empty()) {
    status = Fail(why);
  } else if (auto folder = UseGameFolder(application, command.game_folder); !folder) {
    status = Fail(folder.error().message());
  } else {
    status = RunCommand(application, host, command);
  }
  application.shutdown();
  std::fflush(nullptr);
  return status;
}

}  // namespace cli
