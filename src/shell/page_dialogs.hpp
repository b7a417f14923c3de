// Message dialogs drawn by the page, for a shell that has no native ones (browser mode). A dialog
// is the event "shell:dialog" with the payload
//
//   {"id": <integer>, "kind": "question" | "error", "title": <text>, "message": <text>}
//
// and the page answers with POST /shell/dialog-answer {"id": <integer>, "button": "Yes" | "No" |
// "Ok"}. The asking thread waits for that answer, for a bounded time. A dialog asked while no page
// is connected (the player opens the address later) waits for one, and every page that connects
// while a dialog waits (a first page, a reload, a reconnect) is shown it: a page shows one id once.
//
// Thread-safety: every operation may be called from any thread; Ask blocks its caller only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.hpp"
#include "core/emitter.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "shell/loopback_server.hpp"

namespace shell {

class PageDialogs {
 public:
  explicit PageDialogs(std::chrono::milliseconds answer_timeout)
      : answer_timeout_(answer_timeout) {}

  // Shows the dialog on every page connected to `server`, and on every page that connects while
  // it waits, and returns the label of the button pressed ("Yes" or "No" for a question, "Ok" for
  // an error). Fails when no page answers within the time-out, or when Close is called meanwhile.
  [[nodiscard]] core::Result<std::string> Ask(LoopbackServer& server, app::DialogKind kind,
                                              std::string_view title, std::string_view message);
  // The page's answer. Fails for an id that no dialog waits under (unknown, answered already or
  // given up) and for a button that the dialog does not have.
  [[nodiscard]] core::Status Answer(std::int64_t id, std::string_view button);
  // A page has connected: it is sent every dialog still waiting for an answer, oldest first.
  void PageConnected(core::Emitter& page);
  // Every waiting Ask fails now, and every later one at once.
  void Close();

 private:
  struct Waiting {
    app::DialogKind kind;
    core::json::Value event;  // the "shell:dialog" payload
    std::optional<std::string> button;
  };

  const std::chrono::milliseconds answer_timeout_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::map<std::int64_t, Waiting*> waiting_ GUARDED_BY(mu_);
  std::int64_t next_id_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace shell
