/*
 * Takes the launcher through start-up and shut-down and guards the configuration that the page's
 * operations share. startup loads config.json, opens the log, makes the services and then
 * refreshes the accounts' tokens, raising stage_ as the configuration and the services become
 * available. Operations on other threads wait for the stage they need, for at most startup_wait_.
 * A start-up that fails raises the stage too, so waiting callers get an error instead of sitting
 * out the whole wait. UpdateConfig edits a copy of the record under config_mu_ and saves it before
 * putting it in place.
 */
#include "app/app.hpp"

#include <cstdio>
#include <filesystem>

#include "core/text.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace app {

namespace {

// A link the player made is read, never written through: the save puts a file in its place.
core::Status SaveConfigFile(const config::Config& config, const std::string& path) {
  // Without follow_links=false the target would be described and a link never noticed. If the path
  // cannot be examined, the save goes ahead and reports any error of its own.
  if (auto info = platform::Stat(platform::PathFromUtf8(path), /*follow_links=*/false);
      info && info->type == platform::FileType::kSymlink) {
    logger::Warnf("{} is a link; it is replaced by a file of its own, readable by this user only",
                  path);
  }
  return config::Save(config, path);
}

// A failed save's error in the context of the change ("" keeps it as it is).
core::Unexpected SaveFailure(std::string_view context, const core::Error& error) {
  if (context.empty()) return core::Fail(error);
  return core::FailWrap(context, error);
}

}  // namespace

App::App(core::Settings settings, std::chrono::milliseconds startup_wait)
    : settings_(std::move(settings)), startup_wait_(startup_wait) {}

App::~App() = default;

void App::ReachStage(Stage stage) {
  {
    core::MutexLock lock(stage_mu_);
    // Stages only move forward, so reaching an earlier one again changes nothing.
    if (stage_ < stage) stage_ = stage;
  }
  stage_cv_.NotifyAll();
}

// Returns when the stage is reached or when the time is up, without saying which. Callers must
// check for themselves whether the configuration or the services exist.
void App::WaitForStage(Stage stage) {
  core::MutexLock lock(stage_mu_);
  stage_cv_.WaitFor(stage_mu_, startup_wait_, [&] {
    stage_mu_.AssertHeld();
    return stage_ >= stage;
  });
}

void App::StopStartup(std::string reason) {
  if (startup_failure_stream_ != nullptr) {
    std::fputs(reason.c_str(), startup_failure_stream_);
    std::fflush(startup_failure_stream_);
  }
  {
    core::MutexLock lock(stage_mu_);
    startup_error_ = core::TrimSpace(reason);
  }
  // The stage means that the outcome is known, not that services exist: services_ stays null. It
  // is raised after the reason is stored, so whoever wakes in GetStartupError finds the text.
  ReachStage(Stage::kServicesKnown);
}

core::Result<config::Config> App::RequireConfig(std::string_view not_ready) {
  WaitForStage(Stage::kConfigKnown);
  core::MutexLock lock(config_mu_);
  if (!config_) return core::Fail(core::Error(std::string(not_ready)));
  return *config_;
}

core::Status App::UpdateConfig(const ConfigChange& change) {
  WaitForStage(Stage::kConfigKnown);
  core::MutexLock lock(config_mu_);
  if (!config_) return core::Fail(core::Error(std::string(change.not_ready)));
  config::Config changed = *config_;
  // A change that `apply` refuses ends here; only the copy was touched, so neither the record nor
  // the file is affected.
  RETURN_IF_ERROR(change.apply(changed));
  const bool unchanged = change.skip_unchanged && changed == *config_;
  // The save happens under config_mu_, so two changes cannot reach the file in a different order
  // than they reach memory. Readers wait while the file is written.
  const core::Status saved = unchanged ? core::Ok() : SaveConfigFile(changed, config_path_);
  if (!saved && !change.save_failure_log.empty()) {
    logger::Errorf("{}: {}", change.save_failure_log, saved.error());
  }
  if (!saved && change.unsaved == UnsavedChange::kDiscard) {
    return SaveFailure(change.save_failure, saved.error());
  }
  // Reached after a good save, a skipped one, or a failed one with kKeep. In the last case the
  // change takes effect and `then` runs, but the caller still gets the save's error.
  config_ = std::move(changed);
  if (change.then) change.then(*config_);
  if (!saved) return SaveFailure(change.save_failure, saved.error());
  return core::Ok();
}

core::Result<const Services*> App::RequireServices(std::string_view not_ready) {
  // The acquire load pairs with the release store in startup, so a non-null pointer leads to fully
  // built services. It is read again after the wait because they may have been published
  // meanwhile.
  const Services* ready = services_.load(std::memory_order_acquire);
  if (ready == nullptr) {
    WaitForStage(Stage::kServicesKnown);
    ready = services_.load(std::memory_order_acquire);
  }
  if (ready == nullptr) return core::Fail(core::Error(std::string(not_ready)));
  return ready;
}

core::Result<std::string> App::RequireGameFolder() {
  std::string game_folder = ConfiguredGameFolder();
  if (game_folder.empty()) return core::Fail("game folder not configured");
  return game_folder;
}

std::string App::ConfigPath() const {
  core::MutexLock lock(config_mu_);
  return config_path_;
}

std::string App::GetStartupError() {
  WaitForStage(Stage::kServicesKnown);
  core::MutexLock lock(stage_mu_);
  return startup_error_;
}

void App::startup(Host* host) {
  host_.store(host);
  for (const std::string& setting : settings_.from_environment) {
    if (environment_notice_stream_ == nullptr) break;
    std::fputs(fmt::format("Using {} from the environment\n", setting).c_str(),
               environment_notice_stream_);
  }

  // The path is relative, so the configuration and the logs belong to the directory the process
  // runs in.
  const std::string path = platform::Utf8FromPath(std::filesystem::path(".") / "config.json");
  auto loaded = config::Load(path);
  if (!loaded) return StopStartup(fmt::format("Failed to load config: {}\n", loaded.error()));
  // Copied now because the record is moved out of `loaded` just below.
  const bool debug_enabled = loaded->DebugEnabled;
  {
    core::MutexLock lock(config_mu_);
    config_ = std::move(*loaded);
    config_path_ = path;
  }
  // Raised before the log and the services exist, so operations that need only the configuration
  // can go ahead. They may change it from here on, which is why the speed limit below is read
  // under the lock.
  ReachStage(Stage::kConfigKnown);

  const std::string log_dir = platform::Utf8FromPath(std::filesystem::path(".") / "logs");
  if (auto status = logger::Init(debug_enabled, log_dir); !status) {
    return StopStartup(fmt::format("Failed to initialize logger: {}\n", status.error()));
  }

  // Every service at once, with nothing between them that can fail.
  owned_services_ = MakeServices(settings_);
  {
    core::MutexLock lock(config_mu_);
    owned_services_->updater->SetSpeedLimit(config_->DownloadSpeedLimit);
  }
  {
    // The page may have announced its document before the services existed; they get the host
    // now in that case, otherwise at DOM-ready.
    core::MutexLock lock(dom_ready_mu_);
    // Publishing and checking the flag under one lock leaves two orders: either domReady ran first
    // and the host is handed over here, or it runs later and finds the services. Without the lock
    // the two could both hand it over.
    services_.store(owned_services_.get(), std::memory_order_release);
    if (dom_is_ready_) GiveServicesTheHost();
  }
  ReachStage(Stage::kServicesKnown);

  logger::Info("Application started successfully");
  logger::Infof("Application version: {}", core::kLauncherVersion);
  for (const std::string& setting : settings_.from_environment) {
    logger::Infof("Using {} from the environment", setting);
  }
  if (!settings_.ignored_environment.empty()) {
    logger::Warnf("Ignoring {} from the environment: this build takes no settings from it",
                  fmt::join(settings_.ignored_environment, ", "));
  }

  SyncRegistryOnStartup();

  // Runs after the services are published, so the page can already work, and even sign in, while
  // tokens are being refreshed on this thread.
  if (HasAccounts()) {
    logger::Info("Refreshing authentication tokens for all accounts...");
    RefreshTokensIfNeeded();
  } else {
    logger::Info("No accounts found - user will need to login");
  }

  // Read after the steps above, which may change it.
  if (const std::string game_folder = ConfiguredGameFolder(); !game_folder.empty()) {
    logger::Infof("Game folder configured: {}", game_folder);
  } else {
    logger::Info("Game folder not configured - awaiting user selection");
  }
  StartLauncherUpdatePrompt();
}

void App::domReady() {
  core::MutexLock lock(dom_ready_mu_);
  dom_is_ready_ = true;
  if (services_.load(std::memory_order_acquire) != nullptr) GiveServicesTheHost();
}

void App::GiveServicesTheHost() {
  // From here on the services that emit events send them to the page.
  services_.load(std::memory_order_acquire)->updater->SetContext(host_.load());
  services_.load(std::memory_order_acquire)->autoupdate->SetContext(host_.load());
}

// Closing is never prevented.
bool App::beforeClose() {
  return true;
}

void App::shutdown() {
  logger::Info("Application shutting down");
  // Null when start-up stopped before the services were made; then there is no engine to stop.
  if (const Services* ready = services_.load(std::memory_order_acquire)) {
    // The engine stops (transfer cancelled, threads joined, records flushed) and emits nothing
    // more: the host goes away after this hook.
    ready->updater->Shutdown();
  }
  ShutdownLauncherUpdate(services_.load(std::memory_order_acquire));
  logger::Info(std::string(51, '='));
  // Closed last because the steps above still write to the log.
  core::IgnoreError(logger::Close());
}

std::string App::Greet(const std::string& name) {
  return fmt::format("Hello {}, It's show time!", name);
}

}  // namespace app
