// Diagnostics and game tools: the log switch, showing the log file, and starting the game's own
// configuration tool from the game folder.
#include <system_error>

#include "app/app.hpp"
#include "app/game_folder.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/open_path.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8_path.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigTool = "NtConfig.exe";

// Makes the log file if it is missing; an existing one is never touched, let alone emptied.
core::Status EnsureLogFile(const fs::path& path) {
  if (path.has_parent_path()) {
    RETURN_IF_ERROR(platform::CreateDirectories(path.parent_path()),
                    "failed to create log directory");
  }
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(path),
                   "failed to create log file");
  if (info.type != platform::FileType::kMissing) return core::Ok();
  // Exclusive: a log another thread or process made meanwhile is left as it is.
  auto created = platform::File::Create(path, platform::File::Create::kExclusive);
  if (!created) {
    if (auto now = platform::Stat(path); now && now->type != platform::FileType::kMissing) {
      return core::Ok();
    }
    return core::FailWrap("failed to create log file", created.error());
  }
  RETURN_IF_ERROR(created->Close(), "failed to create log file");
  logger::Info("Log file created");
  return core::Ok();
}

}  // namespace

bool App::GetDebugEnabled() {
  auto config = RequireConfig(not_ready::kSettingsConfig);
  return config && config->DebugEnabled;
}

core::Status App::SetDebugEnabled(bool enabled) {
  RETURN_IF_ERROR(UpdateConfig({
      .not_ready = not_ready::kSettingsConfig,
      .save_failure = "failed to save configuration",
      .save_failure_log = "Failed to save config after debug toggle",
      .apply = [&](config::Config& config) -> core::Status {
        config.DebugEnabled = enabled;
        return core::Ok();
      },
      // A log that was off at start-up has no file: switching it on takes effect at the next
      // launch.
      .then =
          [&](const config::Config&) {
            if (logger::Logger* log = logger::Get()) log->SetEnabled(enabled);
          },
      // The player's choice holds for this run even when it cannot be stored.
      .unsaved = UnsavedChange::kKeep,
  }));
  if (enabled) logger::Info("Debug logging enabled");
  return core::Ok();
}

core::Status App::OpenLogFile() {
  std::string log_path;
  if (logger::Logger* log = logger::Get()) log_path = log->GetLogFilePath();
  fs::path path =
      log_path.empty() ? fs::path(".") / "logs" / "launcher.log" : platform::PathFromUtf8(log_path);
  RETURN_IF_ERROR(EnsureLogFile(path));

  if (auto absolute = platform::AbsolutePath(path)) path = absolute->lexically_normal();
  // The opener gets the path as one argument, never through a shell.
  if (auto opened = platform::OpenPath(path); !opened) {
    logger::Errorf("Failed to open log file: {}", opened.error());
    return core::FailWrap("failed to open log file", opened.error());
  }
  logger::Info("Log file opened");
  return core::Ok();
}

core::Status App::OpenNostaleConfig() {
  ASSIGN_OR_RETURN(const std::string game_folder, RequireGameFolder());

  // Absolute, so the tool is found whatever the working directory it is started in.
  fs::path folder = platform::PathFromUtf8(game_folder);
  if (auto absolute = platform::AbsolutePath(folder)) folder = *absolute;
  const fs::path tool = folder / kConfigTool;
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(tool),
                   "failed to access NtConfig.exe");
  if (info.type == platform::FileType::kMissing) {
    return core::Fail("NtConfig.exe not found in the selected game folder");
  }

  // No arguments, the game folder as working directory, the launcher's own environment; the
  // launcher keeps no handle and never waits for the tool.
  platform::SpawnRequest request;
  request.program = tool;
  request.working_directory = folder;
  if (auto started = platform::SpawnDetached(request); !started) {
    logger::Errorf("Failed to launch NtConfig.exe: {}", started.error());
    return core::FailWrap("failed to launch NtConfig.exe", started.error());
  }
  logger::Info("NtConfig.exe launched successfully");
  return core::Ok();
}

}  // namespace app
