#include "app/game_sessions.hpp"

#include <algorithm>

#include "logger/logger.hpp"

namespace app {

namespace {

// Longest single wait of a watcher, so it sees the done flag within about 250 ms even while the
// client runs on.
constexpr std::chrono::milliseconds kWatchStep{250};

// Ends the session when its client process ends or its time is up, whichever comes first; returns
// early once the server has ended by itself.
void WatchSession(pipes::Service& service, platform::ChildProcess client,
                  std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& done) {
  bool watchable = true;
  while (!done.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      logger::Warn("Game session timed out, closing its pipe");
      service.Stop();
      return;
    }
    // Never waits past the deadline: with 100 ms left the step is 100 ms, not 250.
    const auto step =
        std::min(kWatchStep, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!watchable) {
      std::this_thread::sleep_for(step);
      continue;
    }
    auto ended = client.WaitForExit(step);
    if (!ended) {
      logger::Warnf("Cannot watch the game client (PID: {}): {}", client.pid(), ended.error());
      // From here on the loop only sleeps, so the deadline and the done flag still end the watch.
      watchable = false;
    } else if (*ended) {
      logger::Infof("Game client (PID: {}) exited, closing its session pipe", client.pid());
      service.Stop();
      return;
    }
  }
}

}  // namespace

GameSessions::~GameSessions() {
  std::vector<Session> left;
  {
    core::MutexLock lock(mu_);
    left.swap(sessions_);
  }
  for (Session& session : left) session.service->Stop();
  for (Session& session : left) Join(session);
}

void GameSessions::WaitUntilEnded() {
  for (;;) {
    {
      core::MutexLock lock(mu_);
      ReapLocked();
      if (sessions_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void GameSessions::Join(Session& session) {
  if (session.server.joinable()) session.server.join();
  if (session.watcher.joinable()) session.watcher.join();
}

void GameSessions::Launch(std::shared_ptr<pipes::Service> service,
                          std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread server([service, done] {
    if (auto served = service->Serve(); !served) {
      logger::Errorf("Pipe service error: {}", served.error());
    }
    done->store(true);
  });
  core::MutexLock lock(mu_);
  ReapLocked();
  sessions_.push_back({std::move(service), std::chrono::steady_clock::now() + limit,
                       std::move(server), std::thread(), std::move(done)});
}

void GameSessions::Watch(const pipes::Service* service, platform::ChildProcess client) {
  core::MutexLock lock(mu_);
  for (Session& session : sessions_) {
    if (session.service.get() != service || session.watcher.joinable()) continue;
    session.watcher = std::thread([service = session.service, client = std::move(client),
                                   deadline = session.deadline, done = session.done]() mutable {
      WatchSession(*service, std::move(client), deadline, *done);
    });
    return;
  }
}

void GameSessions::Stop(const pipes::Service* service) {
  Session stopped;
  {
    core::MutexLock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->service.get() == service) {
        stopped = std::move(*it);
        sessions_.erase(it);
        break;
      }
    }
  }
  if (!stopped.service) return;
  stopped.service->Stop();
  Join(stopped);
}

void GameSessions::ReapLocked() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->done->load()) {
      Join(*it);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace app
