// The session pipe servers of the game starts and the threads that serve and watch them. The game
// start (game_launch.hpp) hands each new session here; App owns one GameSessions for its life.
//
// Thread-safety: GameSessions is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/mutex.hpp"
#include "pipe/pipe.hpp"
#include "platform/spawn.hpp"

namespace app {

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
  void Launch(std::shared_ptr<pipes::Service> service, std::chrono::milliseconds limit)
      EXCLUDES(mu_);
  // Ends that service's session when `client` ends (or its time is up).
  void Watch(const pipes::Service* service, platform::ChildProcess client) EXCLUDES(mu_);
  // Stops that service's server and waits for its threads.
  void Stop(const pipes::Service* service) EXCLUDES(mu_);
  // Waits until every session has ended by itself (served, its client gone, or its time up).
  void WaitUntilEnded() EXCLUDES(mu_);

 private:
  struct Session {
    std::shared_ptr<pipes::Service> service;
    std::chrono::steady_clock::time_point deadline;
    std::thread server;
    std::thread watcher;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads of sessions that have ended.
  void ReapLocked() REQUIRES(mu_);
  static void Join(Session& session);

  core::Mutex mu_;
  std::vector<Session> sessions_ GUARDED_BY(mu_);
};

}  // namespace app
