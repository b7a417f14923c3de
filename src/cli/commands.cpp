// Each command: the window's lock taken, App started as the window starts it (with a terminal
// for a host), one or two of its operations, App shut down in order.
#include <atomic>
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
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/same_folder.hpp"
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

// Every failure ends the same way: a line on standard error and, for a script reading --json, an
// "error" record as the stream's last.
int Fail(TerminalHost& host, std::string_view message) {
  PrintError(message);
  host.Record("error", std::string(message));
  return kExitFailed;
}

// Ctrl+C during update and repair: before the download runs it stops the command there (a signal
// that came while App started is not lost); while it runs it pauses it, as the page's pause
// button does. Called on the watcher's thread and the command's.
class Interruption {
 public:
  explicit Interruption(app::App& app) : app_(app) {}
  void OnSignal() {
    interrupted_ = true;
    if (running_) PauseOnce();
  }
  // The run has started: a signal that came meanwhile pauses it now.
  void RunStarted() {
    running_ = true;
    if (interrupted_) PauseOnce();
  }
  bool interrupted() const { return interrupted_; }

 private:
  void PauseOnce() {
    if (pause_sent_.exchange(true)) return;
    if (auto paused = app_.PauseUpdate(); !paused) PrintError(paused.error().message());
  }
  app::App& app_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> pause_sent_{false};
};

bool WatchesCtrlC(CommandName name) {
  return name == CommandName::kUpdate || name == CommandName::kRepair;
}

int StoppedBeforeTheRun(TerminalHost& host, bool json) {
  host.Record("update_status", "paused");
  if (!json) std::puts("Stopped by Ctrl+C before the update started.");
  return kExitPaused;
}

OutputStyle StyleFor(const Command& command) {
  if (command.json) return OutputStyle::kJson;
  return platform::IsTerminal(platform::StandardStream::kOutput) ? OutputStyle::kBar
                                                                 : OutputStyle::kLines;
}

// --game-folder: set as the settings set it, unless it is the configured one already (a new
// folder forgets the manifest).
core::Status UseGameFolder(app::App& app, const std::string& folder) {
  if (folder.empty()) return {};
  const app::GameFolderInfo info = app.GetGameFolderInfo();
  if (info.Configured &&
      platform::SameFolder(platform::PathFromUtf8(info.Current), platform::PathFromUtf8(folder))) {
    return {};
  }
  return app.UpdateGameFolderQuick(folder);
}

core::json::Value Summary(const patchlist::UpdateInfo& info) {
  return core::json::Value{{"HasUpdates", info.HasUpdates},
                           {"TotalFiles", info.TotalFiles},
                           {"TotalSize", info.TotalSize}};
}

// A check only looks: a folder that does not exist is said, never made.
core::Status RequireExistingFolder(const std::string& folder) {
  auto info = platform::Stat(platform::PathFromUtf8(folder));
  if (info && info->type == platform::FileType::kDirectory) return core::Ok();
  return core::Fail("the game folder {} does not exist", Printable(folder));
}

int Check(app::App& app, TerminalHost& host) {
  const app::GameFolderInfo folder = app.GetGameFolderInfo();
  if (folder.Configured) {
    if (auto exists = RequireExistingFolder(folder.Current); !exists) {
      return Fail(host, exists.error().message());
    }
  }
  auto info = app.CheckForUpdates();
  if (!info) return Fail(host, info.error().message());
  if (!info->HasUpdates) {
    std::puts("The game is up to date.");
    return kExitOk;
  }
  std::printf("Updates needed: %s, %s.\n", CountFiles(info->TotalFiles).c_str(),
              FormatBytes(info->TotalSize).c_str());
  return kExitUpdatesNeeded;
}

// The download the page starts with its update button, until it completes, fails or is paused.
int Download(app::App& app, TerminalHost& host, bool json, Interruption& interruption) {
  if (interruption.interrupted()) return StoppedBeforeTheRun(host, json);
  if (auto started = app.StartUpdate(); !started) {
    if (started.error().message() == "no updates required") {
      host.Record("update_status", "completed");
      if (!json) std::puts("The game is up to date.");
      return kExitOk;
    }
    return Fail(host, started.error().message());
  }
  interruption.RunStarted();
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
  return Fail(host, why.empty() ? "the update failed" : "the update failed: " + why);
}

int Update(app::App& app, TerminalHost& host, const Command& command, Interruption& interruption) {
  if (command.limit) {
    if (auto limited = app.LimitDownloadSpeedForThisRun(*command.limit); !limited) {
      return Fail(host, limited.error().message());
    }
  }
  return Download(app, host, command.json, interruption);
}

int Repair(app::App& app, TerminalHost& host, const Command& command, Interruption& interruption) {
  if (interruption.interrupted()) return StoppedBeforeTheRun(host, command.json);
  auto info = app.RepairGame();
  if (!info) return Fail(host, info.error().message());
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
  return Download(app, host, command.json, interruption);
}

// Names come from the server and the configuration: one per line, never steering the terminal.
int Accounts(app::App& app) {
  const std::vector<config::Account> accounts = app.GetAccounts();
  if (accounts.empty()) {
    std::puts("No accounts are stored; sign in with: kestrune-launcher login NAME");
    return kExitOk;
  }
  const auto active = app.GetActiveAccount();
  for (const config::Account& account : accounts) {
    const bool is_active = active && active->ID == account.ID;
    std::printf("%s%s\n", Printable(account.Username).c_str(), is_active ? " (active)" : "");
  }
  return kExitOk;
}

int Login(app::App& app, TerminalHost& host, const Command& command) {
  if (platform::IsTerminal(platform::StandardStream::kInput)) {
    std::fprintf(stderr, "Password for %s: ", Printable(command.account).c_str());
    std::fflush(stderr);
  }
  auto password = platform::ReadSecretLine();
  if (!password) return Fail(host, "no password given");
  auto account = app.Login(command.account, *password);
  if (!account) return Fail(host, account.error().message());
  std::printf("Signed in as %s.\n", Printable(account->Username).c_str());
  return kExitOk;
}

int Play(app::App& app, TerminalHost& host, const Command& command) {
  if (!command.account.empty()) {
    std::string id;
    for (const config::Account& account : app.GetAccounts()) {
      if (account.Username == command.account) id = account.ID;
    }
    if (id.empty()) {
      const std::string name = Printable(command.account);
      return Fail(
          host, fmt::format("no stored account named {}; sign in with: kestrune-launcher login {}",
                            name, name));
    }
    if (auto switched = app.SwitchAccount(id); !switched) {
      return Fail(host, switched.error().message());
    }
  }
  if (auto started = app.StartGame(); !started) return Fail(host, started.error().message());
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

int RunCommand(app::App& app, TerminalHost& host, const Command& command,
               Interruption& interruption) {
  switch (command.name) {
    case CommandName::kCheck:
      return Check(app, host);
    case CommandName::kUpdate:
      return Update(app, host, command, interruption);
    case CommandName::kRepair:
      return Repair(app, host, command, interruption);
    case CommandName::kPlay:
      return Play(app, host, command);
    case CommandName::kAccounts:
      return Accounts(app);
    case CommandName::kLogin:
      return Login(app, host, command);
    case CommandName::kReport:
      return Report(app);
  }
  return kExitUsage;
}

// The window downloads a launcher update and asks; a terminal has no one to ask, and a download
// nobody installs is waste: the commands that talk to the server only say there is one.
void SayLauncherUpdate(app::App& app, const Command& command) {
  const bool talks_to_server = command.name == CommandName::kCheck ||
                               command.name == CommandName::kUpdate ||
                               command.name == CommandName::kRepair;
  // A script's JSON stream ends with the command's own last record.
  if (!talks_to_server || command.json) return;
  auto info = app.CheckForLauncherUpdates();
  if (!info || !info->Available) return;
  std::printf("A launcher update %s is available (install it from the launcher's window).\n",
              Printable(info->LatestVersion).c_str());
}

// --game-folder for check: the folder must exist already (a check makes nothing).
core::Status UseGameFolderFor(app::App& app, const Command& command) {
  if (command.name == CommandName::kCheck && !command.game_folder.empty()) {
    RETURN_IF_ERROR(RequireExistingFolder(command.game_folder));
  }
  return UseGameFolder(app, command.game_folder);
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

  TerminalHost host(StyleFor(command), stdout, stderr);
  // Before any file of this folder is read: a running launcher writes the same files.
  auto lock = platform::InstanceLock::TryAcquire(kLockFile);
  if (!lock) {
    return Fail(host,
                fmt::format("cannot take the launcher's lock {}: {}", kLockFile, lock.error()));
  }
  if (!lock->has_value()) {
    Fail(host, kAlreadyRunning);
    return kExitAlreadyRunning;
  }

  app::App application;
  // Watched from before start-up on, so that a Ctrl+C in the first moments is not lost.
  Interruption interruption(application);
  std::unique_ptr<platform::SignalWatcher> watcher;
  if (WatchesCtrlC(command.name)) {
    auto started = platform::SignalWatcher::Start([&interruption] { interruption.OnSignal(); });
    if (started) {
      watcher = std::move(*started);
    } else {
      PrintError(fmt::format("Ctrl+C will not pause the update: {}", started.error()));
    }
  }
  // A start-up that stops is reported below, on standard error: standard output may be JSON.
  application.SetStartupFailureStream(nullptr);
  application.SetLauncherUpdatePrompt(false);
  // The stored accounts need no server, and the report lists the settings taken from the
  // environment itself.
  if (command.name == CommandName::kAccounts || command.name == CommandName::kReport) {
    application.SetEnvironmentNoticeStream(nullptr);
  }
  application.startup(&host);
  application.domReady();
  int status = kExitOk;
  if (const std::string why = application.GetStartupError(); !why.empty()) {
    status = Fail(host, why);
  } else if (auto folder = UseGameFolderFor(application, command); !folder) {
    status = Fail(host, folder.error().message());
  } else {
    status = RunCommand(application, host, command, interruption);
    if (status == kExitOk || status == kExitUpdatesNeeded) SayLauncherUpdate(application, command);
  }
  application.shutdown();
  watcher.reset();
  std::fflush(nullptr);
  return status;
}

}  // namespace cli
