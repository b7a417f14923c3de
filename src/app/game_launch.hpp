// Game launch for App: starting the game client with the session pipe server that hands it its
// game token, and finding and ending running clients. App's operations (StartGame,
// CheckGameProcessRunning, KillGameProcess in game_launch.cpp) check their preconditions and call
// these.
//
// Thread-safety: the free functions may run on any thread, also at once. GameSessions is safe for
// concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "pipe/pipe.hpp"
#include "platform/spawn.hpp"

namespace app {

inline constexpr std::string_view kGameExecutable = "NostaleClientX.exe";
inline constexpr std::string_view kClientApplicationID = "Kestrune";

inline constexpr std::chrono::minutes kGameSessionLimit{2};

// The session pipe servers of the game starts, each on a thread of its own. A server ends by
// itself once its client has asked its last question; it is ended as well when its client
// process ends, when its time is up, at once when its client could not be started, and when this
// goes (every thread joined).
class GameSessions {
 public:
  GameSessions() = default;
  ~GameSessions();
  GameSessions(const GameSessions&) = delete;
  GameSessions& operator=(const GameSessions&) = delete;

  // Runs service->Serve() on a new thread (the service is listening already); an error it ends
  // with is logged there. The session is ended after `limit` whatever happens.
  void Launch(std::shared_ptr<pipes::Service> service, std::chrono::milliseconds limit);
  // Ends that service's session when `client` ends (or its time is up).
  void Watch(const pipes::Service* service, platform::ChildProcess client);
  // Stops that service's server and waits for its threads.
  void Stop(const pipes::Service* service);

 private:
  struct Session {
    std::shared_ptr<pipes::Service> service;
    std::chrono::steady_clock::time_point deadline;
    std::thread server;
    std::thread watcher;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads of sessions that have ended.
  void ReapLocked();
  static void Join(Session& session);

  std::mutex mu_;
  std::vector<Session> sessions_;  // guarded by mu_
};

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
// Ends these clients in order. One that cannot be ended does not keep the others running: all are
// tried, and the first failure is returned.
[[nodiscard]] core::Status EndGameClients(const std::vector<std::uint32_t>& pids,
                                          std::chrono::milliseconds settle);

}  // namespace app
