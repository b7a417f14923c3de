// App: the object bound to the page. Each public operation is one bridge call (the table is in
// bridge.cpp); the four hooks are called by the shell. App is a facade: it checks preconditions,
// calls the services, logs, and hands results back; the rules live in the services.
//
// Thread-safety: every bridge call runs on a worker thread of its own, beside start-up and the
// background tasks. The configuration record is reached only under configMu_ (see lockConfig);
// the services are created once by start-up and published through servicesReady_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"
#include "manifest/manifest.hpp"
#include "patchlist/patchlist.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace app {

class App {
 public:
  explicit App(core::Settings settings = core::Settings::FromEnvironment());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks, called by the shell only.
  void startup(shell::Shell* ctx);
  void domReady();
  // Whether the window may close: always true.
  bool beforeClose();
  void shutdown();

  // Bridge operations.
  std::string Greet(const std::string& name);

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

  // The configuration path, once start-up has loaded the configuration ("" before).
  std::string configPath() const;
  const core::Settings& settings() const { return settings_; }

 private:
  // The configuration record under its lock; `config` is nullptr when none was loaded. Hold the
  // returned value for the whole read-change-save.
  struct LockedConfig {
    std::unique_lock<std::mutex> lock;
    config::Config* config;
  };
  LockedConfig lockConfig();
  // Saves the record to configPath_; call with the lock held.
  [[nodiscard]] core::Status saveConfigLocked(const config::Config& config);

  // Hands the shell to the services that emit events; called under domReadyMu_ once both
  // the services exist and the page's document is ready.
  void giveServicesTheShell();

  // Start-up: refreshes every stored account's token, one after the other, and signs out every
  // account whose refresh fails.
  void refreshTokensIfNeeded();

  // Start-up: the patchlist service, the manifest service with the store of manifest.json that
  // the checks and the download engine share, and the download engine.
  void createUpdateServices();
  // The configured game folder as stored, or "" when there is none (blank counts as none).
  std::string configuredGameFolder();
  // CheckForUpdates, also answering the game folder it checked.
  core::Result<patchlist::UpdateInfo> checkForUpdates(std::string& gameFolder);

  const core::Settings settings_;
  std::atomic<shell::Shell*> ctx_{nullptr};

  mutable std::mutex configMu_;
  std::optional<config::Config> config_;
  std::string configPath_;

  // The services, created once by start-up. servicesReady_ is set (release) once every one exists;
  // operations that need a service test it (acquire) before touching them.
  std::unique_ptr<auth::Service> authService_;
  std::unique_ptr<patchlist::Service> patchlistService_;
  std::unique_ptr<manifest::Service> manifestService_;
  std::unique_ptr<manifest::Store> manifestStore_;    // the one owner of manifest.json
  std::unique_ptr<updater::Service> updaterService_;  // uses the two above; declared after them
  std::atomic<bool> servicesReady_{false};
  std::mutex domReadyMu_;
  bool domIsReady_ = false;  // guarded by domReadyMu_
};

}  // namespace app
