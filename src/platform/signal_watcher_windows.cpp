/*
 * Passes console control events to a waiting thread by way of two manual-reset events. The console
 * handler sets one, the destructor sets the other, and the thread runs the callback only for the
 * first. Start publishes the event before it registers the handler; the destructor unregisters
 * first and closes the events only after the join.
 */
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/signal_watcher.hpp"

namespace platform {
namespace {

std::atomic<HANDLE> g_event{nullptr};

BOOL WINAPI on_console_event(DWORD) {
  if (HANDLE event = g_event.load()) SetEvent(event);
  // TRUE marks the event as handled, so on Ctrl+C the default handler does not end the process.
  return TRUE;
}

}  // namespace

struct SignalWatcher::State {
  HANDLE signalled = nullptr;
  HANDLE quit = nullptr;
  std::thread thread;
};

SignalWatcher::SignalWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void()> callback) {
  auto state = std::make_unique<State>();
  state->signalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->signalled == nullptr || state->quit == nullptr) {
    return core::Fail("failed to watch for signals: cannot create an event");
  }
  g_event.store(state->signalled);
  state->thread = std::thread([s = state.get(), callback = std::move(callback)] {
    HANDLE handles[2] = {s->signalled, s->quit};
    // If both events are set, the wait reports the lower index, so a signal that came before the
    // quit still runs the callback.
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) callback();
  });
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(state)));
}

SignalWatcher::~SignalWatcher() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_event.store(nullptr);
  SetEvent(state_->quit);
  if (state_->thread.joinable()) state_->thread.join();
  CloseHandle(state_->signalled);
  CloseHandle(state_->quit);
}

}  // namespace platform
