// App: the object bound to the page. Each public operation is one bridge call (the table is in
// bridge.cpp); the four hooks are called by the shell. App is a facade: it checks preconditions,
// calls the services, logs, and hands results back; the rules live in the services.
//
// Thread-safety: every bridge call runs on a worker thread of its own, beside start-up and the
// background tasks. The configuration record is read and changed only under config_mu_ (see
// RequireConfig, UpdateConfig); the services are made once by start-up and published whole (see
// RequireServices). Operations that need either wait, for a bounded time, until start-up has got
// that far, so an early call never answers from an empty state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/game_folder.hpp"
#include "app/game_sessions.hpp"
#include "app/host.hpp"
#include "app/launcher_update_tasks.hpp"
#include "app/services.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "core/settings.hpp"

namespace app {

// What an operation answers when start-up has not made what it needs (it stopped early). The page
// shows these texts; each area keeps its own spelling.
namespace not_ready {
// Logout, SwitchAccount, GetActiveAccount.
inline constexpr std::string_view kAccountConfig = "configuration not initialized";
// Login, StartGame.
inline constexpr std::string_view kAuthentication = "authentication service not initialized";
// Setting the game folder, the debug switch.
inline constexpr std::string_view kSettingsConfig = "configuration not initialised";
inline constexpr std::string_view kManifest = "manifest service not initialised";
// The game update operations.
inline constexpr std::string_view kGameUpdate = "services not initialised";
// The launcher self-update operations.
inline constexpr std::string_view kLauncherUpdate = "autoupdate service not initialized";
// The folder picker, before start-up has the shell.
inline constexpr std::string_view kHost = "application context unavailable";
}  // namespace not_ready

class App {
 public:
  explicit App(core::Settings settings = core::Settings::FromEnvironment(),
               std::chrono::milliseconds startup_wait = std::chrono::seconds(30));
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Where a start-up that stops says why (standard output unless told; nullptr: nowhere, for a
  // caller that reports GetStartupError itself and keeps standard output for its own records).
  // Called before startup.
  void SetStartupFailureStream(std::FILE* stream) { startup_failure_stream_ = stream; }

  // Hooks, called by the shell only.
  void startup(Host* host);
  void domReady();
  // Whether the window may close: always true.
  bool beforeClose();
  void shutdown();

  // Bridge operations.
  std::string Greet(const std::string& name);
  // Why start-up stopped early ("Failed to load config: ..."), or "" when it did not; the page
  // shows it in place of the sign-in.
  std::string GetStartupError();

  // Accounts (accounts.cpp).
  core::Result<config::Account> Login(const std::string& username, const std::string& password);
  core::Status Logout(const std::string& id);
  core::Status SwitchAccount(const std::string& id);
  std::vector<config::Account> GetAccounts();
  core::Result<config::Account> GetActiveAccount();
  bool HasAccounts();
  bool CanAddAccount();

  // Game update (game_update.cpp).
  core::Result<patchlist::UpdateInfo> CheckForUpdates();
  core::Status StartUpdate();
  core::Status PauseUpdate();
  core::Status ResumeUpdate();
  std::string GetUpdateStatus();
  core::Result<patchlist::UpdateInfo> RepairGame();
  // The download speed limit in bytes per second, 0 for none (speed_limit.cpp). A change is
  // stored and applies at once, also to a download in progress.
  std::int64_t GetDownloadSpeedLimit();
  core::Status SetDownloadSpeedLimit(std::int64_t bytes_per_second);
  // The same limit for this process only, not stored (a terminal's `update --limit`).
  core::Status LimitDownloadSpeedForThisRun(std::int64_t bytes_per_second);

  // Game launch (game_launch.cpp).
  core::Status StartGame();
  core::Result<bool> CheckGameProcessRunning();
  core::Result<std::int64_t> GetRunningGameClientCount();
  core::Status KillGameProcess();
  // Waits until the game clients started by StartGame have had their sign-in (the command line
  // stays until then: the session ends with the process).
  void WaitForGameStarts() { game_sessions_.WaitUntilEnded(); }
  // The support report (support_report.cpp): one text for server staff, every secret redacted.
  std::string GetSupportReport();
  // Launcher self-update (launcher_update.cpp).
  core::Result<autoupdate::UpdateInfo> CheckForLauncherUpdates();
  core::Status DownloadLauncherUpdate();
  core::Status InstallLauncherUpdate();
  core::Status CancelLauncherUpdate();
  std::optional<autoupdate::UpdateInfo> GetLauncherUpdateInfo();
  std::string GetLauncherUpdateStatus();
  std::string GetLauncherVersion();
  // Game folder (game_folder.cpp), diagnostics and game tools (diagnostics.cpp), news (news.cpp).
  GameFolderInfo GetGameFolderInfo();
  core::Result<std::string> OpenGameFolderDialog(const std::string& start);
  core::Result<patchlist::UpdateInfo> UpdateGameFolder(const std::string& folder);
  core::Status UpdateGameFolderQuick(const std::string& folder);
  bool GetDebugEnabled();
  core::Status SetDebugEnabled(bool enabled);
  core::Status OpenLogFile();
  core::Status OpenNostaleConfig();
  core::Result<std::vector<news::NewsItem>> FetchNews();

  // The configuration path, once start-up has loaded the configuration ("" before).
  std::string ConfigPath() const;
  const core::Settings& settings() const { return settings_; }

 private:
  // How far start-up has come; operations wait for the stage they need.
  enum class Stage { kStarting, kConfigKnown, kServicesKnown };

  // Preconditions, so that each operation reads: check what it needs, then do the work. Each
  // returns a finished object or the "not ready" error: it waits until start-up has got that far
  // and fails with `not_ready`, the asking area's text, when start-up stopped before. These and
  // UpdateConfig are the only way an operation reaches the configuration and the services.
  //
  // The configuration as it stands now (a copy: nothing outside UpdateConfig changes it).
  [[nodiscard]] core::Result<config::Config> RequireConfig(std::string_view not_ready)
      EXCLUDES(config_mu_);
  // Every service, once start-up has made them all.
  [[nodiscard]] core::Result<const Services*> RequireServices(std::string_view not_ready);
  // The configured game folder as stored; "game folder not configured" when there is none.
  [[nodiscard]] core::Result<std::string> RequireGameFolder() EXCLUDES(config_mu_);

  // What a change whose save failed leaves in memory: nothing (the rule), or the change, where
  // losing it would cost more than a file that lags behind (the next save writes it).
  enum class UnsavedChange { kDiscard, kKeep };
  struct ConfigChange {
    std::string_view not_ready;         // the asking area's text when there is no configuration
    std::string_view save_failure;      // the context of a failed save's error ("": none)
    std::string_view save_failure_log;  // logged with the save's error when it fails ("": no line)
    std::function<core::Status(config::Config&)> apply;
    // Runs under the lock once the change is in effect, so that what it hands on (the engine's
    // limit, the registry) follows the order in which the changes were made.
    std::function<void(const config::Config&)> then = nullptr;
    UnsavedChange unsaved = UnsavedChange::kDiscard;
    // A change that leaves the record as it was is saved all the same unless this is set.
    bool skip_unchanged = false;
  };
  // The one way to change the configuration: under its lock, `apply` changes a copy; the copy is
  // saved and only then becomes the record. Fails with `apply`'s error as it is, or with
  // "<save_failure>: <why>"; the record then stays as it was (unless `unsaved` keeps the change).
  [[nodiscard]] core::Status UpdateConfig(const ConfigChange& change) EXCLUDES(config_mu_);

  void ReachStage(Stage stage) EXCLUDES(stage_mu_);
  void WaitForStage(Stage stage) EXCLUDES(stage_mu_);
  // Stops start-up early: says why on standard output, and keeps the reason for the page.
  void StopStartup(std::string reason) EXCLUDES(stage_mu_);

  // Hands the host to the services that emit events; called under dom_ready_mu_ once both the
  // services exist and the page's document is ready.
  void GiveServicesTheHost() REQUIRES(dom_ready_mu_);

  // Start-up: refreshes every stored account's token, one after the other, saving each rotated
  // token at once, and signs out every account whose refresh fails.
  void RefreshTokensIfNeeded();

  // Why a refresh token was not stored: the account is gone (signed out meanwhile), or the record
  // could not be saved (the token stays in memory and reaches the file with the next save).
  struct TokenWriteError {
    bool account_gone = false;
    core::Error error;
  };
  // The one writer of refresh tokens (the start-up refresh and the game start). The server rotates
  // an account's refresh token on every refresh: the new one replaces the token of `account` (the
  // record as the caller read it) and the record is saved at once. An empty token keeps the stored
  // one, and an unchanged one needs no save. The caller logs a failure in its own words.
  [[nodiscard]] core::Expected<void, TokenWriteError> StoreRefreshToken(
      const config::Account& account, const std::string& token);
  // Start-up: reconciles the configured game folder with the registry's install location.
  void SyncRegistryOnStartup();
  // The steps UpdateGameFolder and UpdateGameFolderQuick share: the folder made, stored absolute
  // and saved, mirrored into the registry, and the manifest forgotten. Returns the folder.
  core::Result<std::string> SetGameFolder(const std::string& folder);

  // The configured game folder as stored, or "" when there is none (blank counts as none).
  std::string ConfiguredGameFolder();
  // CheckForUpdates for a folder already read.
  core::Result<patchlist::UpdateInfo> CheckForUpdatesIn(const std::string& game_folder);

  // Launcher self-update (launcher_update.cpp): the prompt, last step of start-up; and at
  // shut-down its tasks stopped and old installers removed unless one is being started.
  void StartLauncherUpdatePrompt();
  void ShutdownLauncherUpdate(const Services* ready);

  const core::Settings settings_;
  const std::chrono::milliseconds startup_wait_;
  std::atomic<Host*> host_{nullptr};

  mutable core::Mutex config_mu_;
  std::optional<config::Config> config_ GUARDED_BY(config_mu_);
  std::string config_path_ GUARDED_BY(config_mu_);

  core::Mutex stage_mu_;
  core::CondVar stage_cv_;
  Stage stage_ GUARDED_BY(stage_mu_) = Stage::kStarting;
  std::string startup_error_ GUARDED_BY(stage_mu_);
  std::FILE* startup_failure_stream_ = stdout;

  // Made once by start-up; services_ is published (release) once every one exists.
  std::unique_ptr<Services> owned_services_;
  std::atomic<const Services*> services_{nullptr};
  core::Mutex dom_ready_mu_;
  bool dom_is_ready_ GUARDED_BY(dom_ready_mu_) = false;

  // The session pipe servers of game starts; any still listening are stopped when App goes.
  GameSessions game_sessions_;
  // The last update check's result in words, for the support report.
  core::Mutex last_check_mu_;
  std::string last_check_ GUARDED_BY(last_check_mu_);  // "" before the first check
  void RememberCheck(const core::Result<patchlist::UpdateInfo>& result) EXCLUDES(last_check_mu_);

  // Declared last: its threads end before anything they use goes.
  LauncherUpdateTasks launcher_update_tasks_;
};

}  // namespace app
