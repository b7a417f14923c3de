// Game launch: StartGame, and finding and ending running game clients. StartGame picks the
// account and stores the refresh token the server rotates; the sign-in itself is signin's, and its
// exchanges with the server run without the configuration's lock.
#include "app/game_launch.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8_path.hpp"
#include "process/process.hpp"
#include "signin/signin.hpp"

namespace app {

// ---- starting the client ----------------------------------------------------------------------

namespace {

std::filesystem::path ClientPath(std::string_view game_folder) {
  return (platform::PathFromUtf8(game_folder) / platform::PathFromUtf8(kGameExecutable))
      .lexically_normal();
}

}  // namespace

std::string GameExecutablePath(std::string_view game_folder) {
  return platform::Utf8FromPath(ClientPath(game_folder));
}

namespace {

platform::SpawnRequest ClientSpawnRequest(const ClientLaunch& launch,
                                          const std::filesystem::path& exe,
                                          const std::string& session_id) {
  platform::SpawnRequest request;
  request.program = exe;
  request.arguments = {"gf", "0"};
  if (!launch.runner.empty()) {
    // Through the runner: "<runner> <client> gf 0"; a bare runner name is looked up in PATH.
    request.program = platform::PathFromUtf8(launch.runner);
    request.search_path = !request.program.has_parent_path();
    request.arguments.insert(request.arguments.begin(), platform::Utf8FromPath(exe));
  }
  request.working_directory = platform::PathFromUtf8(launch.game_folder);
  request.environment = {{"_TNT_CLIENT_APPLICATION_ID", std::string(kClientApplicationID)},
                         {"_TNT_SESSION_ID", session_id}};
  return request;
}

}  // namespace

core::Status LaunchGameClient(const ClientLaunch& launch, GameSessions& sessions) {
  const std::filesystem::path exe_path = ClientPath(launch.game_folder);
  const std::string exe = platform::Utf8FromPath(exe_path);
  // Only a missing file stops the start; the system has the last word on anything else.
  if (auto info = platform::Stat(exe_path); info && info->type == platform::FileType::kMissing) {
    return core::Fail("game executable not found: {}", exe);
  }

  auto made = pipes::Service::NewService(launch.pipe_options);
  if (!made) return core::FailWrap("failed to create game session", made.error());
  std::shared_ptr<pipes::Service> service = std::move(*made);
  const std::string session_id = service->GetSessionID();
  // Listening before the client exists: while another server holds the pipe, that server would
  // answer this client with its own token.
  if (auto listening = service->Listen(launch.game_token); !listening) {
    return core::FailWrap("failed to open the game session pipe", listening.error());
  }
  sessions.Launch(service, launch.session_limit);
  std::this_thread::sleep_for(launch.pipe_wait);

  logger::Infof("Starting game: {} gf 0", exe);
  if (!launch.runner.empty()) logger::Infof("Starting the game client through: {}", launch.runner);
  auto started = platform::SpawnWatched(ClientSpawnRequest(launch, exe_path, session_id));
  if (!started) {
    logger::Errorf("Failed to start game: {}", started.error());
    // No client will ask: a server left listening would hand the token to any later client.
    sessions.Stop(service.get());
    return core::FailWrap("failed to start game", started.error());
  }
  sessions.Watch(service.get(), std::move(*started));
  logger::Infof("Game started successfully with Session ID: {}", session_id);
  return core::Ok();
}

// ---- running clients --------------------------------------------------------------------------

core::Result<bool> CheckGameRunning(std::string_view executable) {
  auto running = process::IsProcessRunning(executable);
  if (!running) {
    logger::Warnf("Failed to check if game process is running: {}", running.error());
    return core::Fail(running.error());
  }
  if (running->running) logger::Warnf("Game client is running (PID: {})", running->pid);
  return running->running;
}

core::Status KillGameClients(std::string_view executable, std::chrono::milliseconds settle) {
  auto found = process::FindAllProcesses(executable);
  if (!found) {
    logger::Errorf("Failed to check if game process is running: {}", found.error());
    return core::FailWrap("failed to check process", found.error());
  }
  if (found->empty()) {
    logger::Info("Game client is not running");
    return core::Ok();
  }
  logger::Infof("Found {} game client instance(s) running", found->size());
  return EndGameClients(*found, executable, settle);
}

core::Status EndGameClients(const std::vector<std::uint32_t>& pids, std::string_view executable,
                            std::chrono::milliseconds settle) {
  std::optional<core::Error> first_failure;
  std::size_t ended = 0;
  for (const std::uint32_t pid : pids) {
    logger::Infof("Terminating game client (PID: {})", pid);
    if (auto killed = process::KillProcess(pid, executable); !killed) {
      logger::Errorf("Failed to terminate game process (PID: {}): {}", pid, killed.error());
      // The player's other clients are still ended; the first failure is what the call answers.
      if (!first_failure) {
        first_failure = core::Error::Wrap(fmt::format("failed to close game client (PID: {})", pid),
                                          killed.error());
      }
      continue;
    }
    ++ended;
    logger::Infof("Game client (PID: {}) terminated successfully", pid);
  }
  if (ended > 0) std::this_thread::sleep_for(settle);
  if (first_failure) return core::Fail(*first_failure);
  logger::Infof("All {} game client instance(s) terminated successfully", pids.size());
  return core::Ok();
}

// ---- App operations ---------------------------------------------------------------------------

core::Status App::StartGame() {
  ASSIGN_OR_RETURN(std::string game_folder, RequireGameFolder());
  ASSIGN_OR_RETURN(const config::Config config, RequireConfig(not_ready::kAccountConfig));
  if (!config.HasAccounts()) return core::Fail("no account logged in - please login first");
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kAuthentication));
  ASSIGN_OR_RETURN(const config::Account active, config.GetActiveAccount(), "no active account");
  if (active.NeedsSignIn()) {
    return core::Fail("account '{}' needs a new sign-in - please login again", active.Username);
  }

  // Neither failure stops the game start.
  auto store_refresh_token = [&](const std::string& token) {
    auto stored = StoreRefreshToken(active, token);
    if (stored) return;
    if (stored.error().account_gone) {
      logger::Warnf("Failed to update refresh token in config: {}", stored.error().error);
    } else {
      logger::Warnf("Failed to save updated refresh token: {}", stored.error().error);
    }
  };
  ASSIGN_OR_RETURN(std::string game_token,
                   signin::GameToken(*ready->auth, active, store_refresh_token));

  ClientLaunch launch;
  launch.game_folder = std::move(game_folder);
  launch.game_token = std::move(game_token);
  launch.runner = settings_.game_runner;
  return LaunchGameClient(launch, game_sessions_);
}

core::Result<bool> App::CheckGameProcessRunning() {
  return CheckGameRunning(kGameExecutable);
}

// Asked every few seconds while the page shows, so it logs nothing (the check before an update
// logs the running client).
core::Result<std::int64_t> App::GetRunningGameClientCount() {
  auto found = process::FindAllProcesses(kGameExecutable);
  if (!found) return core::FailWrap("failed to check process", found.error());
  return static_cast<std::int64_t>(found->size());
}

core::Status App::KillGameProcess() {
  return KillGameClients(kGameExecutable, std::chrono::seconds(1));
}

}  // namespace app
