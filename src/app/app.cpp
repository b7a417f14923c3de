#include "app/app.hpp"

#include <cstdio>
#include <filesystem>

#include "core/text.hpp"
#include "logger/logger.hpp"

namespace app {

App::App(core::Settings settings) : settings_(std::move(settings)) {}

App::~App() = default;

App::LockedConfig App::lockConfig() {
  std::unique_lock lock(configMu_);
  config::Config* record = config_ ? &*config_ : nullptr;
  return LockedConfig{std::move(lock), record};
}

core::Status App::saveConfigLocked(const config::Config& config) {
  return config::Save(config, configPath_);
}

std::string App::configPath() const {
  std::lock_guard lock(configMu_);
  return configPath_;
}

void App::startup(shell::Shell* ctx) {
  ctx_.store(ctx);

  const std::string path = (std::filesystem::path(".") / "config.json").string();
  auto loaded = config::Load(path);
  if (!loaded) {
    std::fputs(fmt::format("Failed to load config: {}\n", loaded.error()).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  const bool debugEnabled = loaded->DebugEnabled;
  {
    std::lock_guard lock(configMu_);
    config_ = std::move(*loaded);
    configPath_ = path;
  }

  const std::string logDir = (std::filesystem::path(".") / "logs").string();
  if (auto status = logger::Init(debugEnabled, logDir); !status) {
    std::fputs(fmt::format("Failed to initialize logger: {}\n", status.error()).c_str(), stdout);
    std::fflush(stdout);
    return;
  }

  // The services are created here, one after the other, with nothing between them that can fail.
  authService_ = auth::Service::NewService(settings_);
  createUpdateServices();
  {
    // The page may have announced its document before the services existed; they get the shell
    // now in that case, otherwise at DOM-ready.
    std::lock_guard lock(domReadyMu_);
    servicesReady_.store(true, std::memory_order_release);
    if (domIsReady_) giveServicesTheShell();
  }

  logger::Info("Application started successfully");
  logger::Infof("Application version: {}", core::kLauncherVersion);

  bool hasAccounts = false;
  std::string gameFolder;
  {
    auto locked = lockConfig();
    hasAccounts = locked.config->HasAccounts();
    gameFolder = locked.config->GameFolder;
  }
  if (hasAccounts) {
    logger::Info("Refreshing authentication tokens for all accounts...");
    refreshTokensIfNeeded();
  } else {
    logger::Info("No accounts found - user will need to login");
  }

  if (!core::TrimSpace(gameFolder).empty()) {
    logger::Infof("Game folder configured: {}", gameFolder);
  } else {
    logger::Info("Game folder not configured - awaiting user selection");
  }
}

void App::domReady() {
  std::lock_guard lock(domReadyMu_);
  domIsReady_ = true;
  if (servicesReady_.load(std::memory_order_acquire)) giveServicesTheShell();
}

void App::giveServicesTheShell() {
  // From here on the services that emit events send them to the page.
  if (updaterService_) updaterService_->SetContext(ctx_.load());
}

// Closing is never prevented.
bool App::beforeClose() {
  return true;
}

void App::shutdown() {
  logger::Info("Application shutting down");
  logger::Info(std::string(51, '='));
  core::ignore_error(logger::Close());
}

std::string App::Greet(const std::string& name) {
  return fmt::format("Hello {}, It's show time!", name);
}

}  // namespace app
