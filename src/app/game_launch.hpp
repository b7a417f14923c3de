// Game launch for App: starting the game client with the session pipe server that hands it its
// game token, and finding and ending running clients. App's operations (StartGame,
// CheckGameProcessRunning, KillGameProcess in game_launch.cpp) check their preconditions and call
// these.
//
// Thread-safety: the free functions may run on any thread, also at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/game_sessions.hpp"
#include "core/error.hpp"
#include "pipe/pipe.hpp"
#include "platform/spawn.hpp"

namespace app {

inline constexpr std::string_view kGameExecutable = "NostaleClientX.exe";
inline constexpr std::string_view kClientApplicationID = "Kestrune";

inline constexpr std::chrono::minutes kGameSessionLimit{2};

// What starting the client needs once the game token is known.
struct ClientLaunch {
  std::string game_folder;  // as stored in the configuration
  std::string game_token;
  std::string runner;  // a program to start the client through (POSIX, e.g. wine), or ""
  std::chrono::milliseconds pipe_wait{500};  // between starting the pipe server and the client
  std::chrono::milliseconds session_limit = kGameSessionLimit;
  pipes::Options pipe_options;
};

// The client's path: the game folder joined with the executable's name, cleaned.
std::string GameExecutablePath(std::string_view game_folder);

// Checks that the client exists, starts a session pipe server for it, and starts the client with
// the arguments "gf" "0", the game folder as working directory and the session in its
// environment. No client is started when the pipe cannot be created: another server holding it
// would hand the client a token that is not its own. When the client cannot be started the server
// is stopped again.
[[nodiscard]] core::Status LaunchGameClient(const ClientLaunch& launch, GameSessions& sessions);

// Whether a process of that executable name runs (the first one's id is logged).
[[nodiscard]] core::Result<bool> CheckGameRunning(std::string_view executable);
// Ends every process of that executable name in snapshot order; waits `settle` after ending at
// least one.
[[nodiscard]] core::Status KillGameClients(std::string_view executable,
                                           std::chrono::milliseconds settle);
// Ends these clients of that executable name in order. One that cannot be ended does not keep the
// others running: all are tried, and the first failure is returned.
[[nodiscard]] core::Status EndGameClients(const std::vector<std::uint32_t>& pids,
                                          std::string_view executable,
                                          std::chrono::milliseconds settle);

}  // namespace app
