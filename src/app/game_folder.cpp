// The game folder: what the page is shown, the folder picker, setting the folder (stored absolute
// in the configuration, mirrored into the registry, the manifest forgotten), and the start-up
// reconciliation of configuration and registry. The configuration is the authority: the registry
// value is taken over only when no folder is configured.
#include "app/game_folder.hpp"

#include <system_error>

#include "app/app.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// No "." or ".." parts and no trailing separator (a root keeps its own).
fs::path Clean(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean.empty() ? fs::path(".") : clean;
}

// Whether the engine's run is tied to the configured folder: downloading, in its final rescan, or
// paused and waiting to be resumed.
bool RunHoldsGameFolder(updater::RunState state) {
  return state == updater::RunState::kDownloading || state == updater::RunState::kCompleted ||
         state == updater::RunState::kPaused;
}

}  // namespace

core::json::Value ToJson(const GameFolderInfo& info) {
  return core::json::Value{
      {"current", info.Current}, {"suggested", info.Suggested}, {"configured", info.Configured}};
}

std::string DefaultGameFolderPath() {
  if (auto program = platform::ExecutablePath())
    return platform::Utf8FromPath(program->parent_path() / "Game");
  if (auto cwd = platform::WorkingDirectory()) return platform::Utf8FromPath(*cwd / "Game");
  return "Game";
}

std::string EnsureExistingDirectory(std::string_view path) {
  const std::string_view trimmed = core::TrimSpace(path);
  if (!trimmed.empty()) {
    fs::path current = platform::PathFromUtf8(trimmed);
    for (;;) {
      auto info = platform::Stat(current);
      if (info && info->type == platform::FileType::kDirectory)
        return platform::Utf8FromPath(current);
      const fs::path parent = current.parent_path();
      if (parent.empty()) break;
      const fs::path clean = Clean(parent);
      if (clean == current || clean == ".") break;
      current = clean;
    }
  }
  if (auto home = platform::UserHomeDir()) return platform::Utf8FromPath(*home);
  return ".";
}

core::Result<std::string> AbsoluteGameFolder(std::string_view folder) {
  const std::string_view trimmed = core::TrimSpace(folder);
  if (trimmed.empty()) return core::Fail("game folder cannot be empty");
  ASSIGN_OR_RETURN(const fs::path absolute, platform::AbsolutePath(platform::PathFromUtf8(trimmed)),
                   "failed to resolve game folder path");
  const fs::path clean = Clean(absolute);
  // A file system's root ("/", "C:\\") holds the system's own folders, and a pseudo file system
  // endless "files": a scan of either never ends and an update would write among them.
  auto pseudo = platform::IsOnPseudoFileSystem(clean);
  if (!clean.has_relative_path() || (pseudo && *pseudo)) {
    return core::Fail("a system folder cannot be the game folder: {}",
                      platform::Utf8FromPath(clean));
  }
  return platform::Utf8FromPath(clean);
}

core::Status CreateGameFolder(const std::string& folder) {
  const fs::path path = platform::PathFromUtf8(folder);
  RETURN_IF_ERROR(platform::CreateDirectories(path), "failed to create game folder");
  // create_directories accepts a file standing where the folder should be on some systems.
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(path),
                   "failed to create game folder");
  if (info.type != platform::FileType::kDirectory) {
    return core::FailWrap("failed to create game folder", platform::ErrnoError(ENOTDIR));
  }
  return core::Ok();
}

GameFolderInfo App::GetGameFolderInfo() {
  GameFolderInfo info;
  if (auto config = RequireConfig(not_ready::kSettingsConfig)) info.Current = config->GameFolder;
  info.Suggested = DefaultGameFolderPath();
  info.Configured = !core::TrimSpace(info.Current).empty();
  return info;
}

core::Result<std::string> App::OpenGameFolderDialog(const std::string& start) {
  Host* host = host_.load();
  if (host == nullptr) return core::Fail(core::Error(std::string(not_ready::kHost)));
  std::string from(core::TrimSpace(start));
  if (from.empty()) from = DefaultGameFolderPath();
  from = EnsureExistingDirectory(from);
  auto chosen = host->DirectoryDialog(from, "Select NosTale Game Folder");
  if (!chosen) {
    logger::Warnf("Directory selection failed: {}", chosen.error());
    return core::FailWrap("failed to open directory picker", chosen.error());
  }
  return chosen;
}

core::Result<patchlist::UpdateInfo> App::UpdateGameFolder(const std::string& folder) {
  ASSIGN_OR_RETURN(const std::string game_folder, SetGameFolder(folder));
  logger::Infof("Game folder updated to: {}", game_folder);
  return CheckForUpdatesIn(game_folder);
}

core::Status App::UpdateGameFolderQuick(const std::string& folder) {
  ASSIGN_OR_RETURN(const std::string game_folder, SetGameFolder(folder));
  logger::Infof("Game folder updated to: {} (quick mode, restart required)", game_folder);
  return core::Ok();
}

core::Result<std::string> App::SetGameFolder(const std::string& folder) {
  ASSIGN_OR_RETURN(const std::string game_folder, AbsoluteGameFolder(folder));
  // Refused before anything is made or changed. A running download records its files into the
  // manifest and rescans its own folder at the end; a paused one resumes into whatever folder is
  // configured then, and would put the rest of the old folder's files into the new one.
  if (auto running = RequireServices(not_ready::kManifest);
      running && RunHoldsGameFolder((*running)->updater->GetStatus())) {
    return core::Fail("cannot change the game folder while an update is running");
  }
  RETURN_IF_ERROR(CreateGameFolder(game_folder));
  RETURN_IF_ERROR(RequireConfig(not_ready::kSettingsConfig));
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kManifest));
  // Configuration, registry and manifest change under the one lock, so two calls at once leave
  // the registry naming the folder that the configuration keeps. A failed save changes nothing:
  // the folder must not come back with the next save.
  RETURN_IF_ERROR(UpdateConfig({
      .not_ready = not_ready::kSettingsConfig,
      .save_failure = "failed to save configuration",
      .save_failure_log = "Failed to save config",
      .apply = [&](config::Config& config) -> core::Status {
        config.GameFolder = game_folder;
        return core::Ok();
      },
      .then =
          [&](const config::Config&) {
            if (auto written = ready->registry->SetInstallLocation(game_folder); !written) {
              logger::Warnf("Failed to update registry: {}", written.error());
            }
            if (auto removed = ready->manifest_store->Remove(); !removed) {
              logger::Warnf("Failed to remove manifest during folder update: {}", removed.error());
            }
          },
  }));
  return game_folder;
}

void App::SyncRegistryOnStartup() {
  auto ready = RequireServices(not_ready::kManifest);
  if (!ready || (*ready)->registry == nullptr) return;
  const registry::Service& registry = *(*ready)->registry;
  auto value = registry.GetInstallLocation();

  // Decided and written under the configuration's lock, like a folder the page sets meanwhile.
  std::optional<std::string> mirror;  // what the registry is to be given
  core::IgnoreError(UpdateConfig({
      .not_ready = not_ready::kSettingsConfig,
      .save_failure_log = "Failed to save config with registry path",
      .apply = [&](config::Config& config) -> core::Status {
        const std::string configured(core::TrimSpace(config.GameFolder));
        if (!value) {
          if (configured.empty()) {
            logger::Info(
                "No game folder configured, registry will be set when user selects folder");
            return core::Ok();
          }
          logger::Info("Registry key not found, creating from config");
          mirror = configured;
        } else if (configured.empty()) {
          logger::Infof("Config has no game folder, using registry value: {}", *value);
          config.GameFolder = *value;
        } else if (*value == configured) {
          logger::Info("Registry and config are in sync");
        } else {
          logger::Infof(
              "Registry path ({}) differs from config ({}), updating registry to match config",
              *value, configured);
          mirror = configured;
        }
        return core::Ok();
      },
      .then =
          [&](const config::Config&) {
            if (!mirror) return;
            auto written = registry.SetInstallLocation(*mirror);
            if (!written && value) {
              logger::Warnf("Failed to sync registry with config: {}", written.error());
            } else if (!written) {
              logger::Warnf("Failed to initialize registry on startup: {}", written.error());
            }
          },
      .skip_unchanged = true,
  }));
}

}  // namespace app
