/*
 * Lets a thread block in Ask until another thread delivers the page's answer. Ask registers a
 * record from its own stack in `waiting_`, emits the event and sleeps on `cv_`; Answer finds the
 * record by id, stores the button and wakes it. PageConnected replays unanswered records to a new
 * page, and Close ends the waits. `mu_` guards the map and the buttons, but is released before
 * anything is emitted.
 */
#include "shell/page_dialogs.hpp"

#include <vector>

namespace shell {
namespace {

std::string_view KindName(app::DialogKind kind) {
  return kind == app::DialogKind::kQuestion ? "question" : "error";
}

bool HasButton(app::DialogKind kind, std::string_view button) {
  if (kind == app::DialogKind::kQuestion) return button == "Yes" || button == "No";
  return button == "Ok";
}

}  // namespace

core::Result<std::string> PageDialogs::Ask(LoopbackServer& server, app::DialogKind kind,
                                           std::string_view title, std::string_view message) {
  Waiting waiting{kind, core::json::Value(), std::nullopt};
  std::int64_t id = 0;
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail("the message box cannot be shown: the launcher is closing");
    id = next_id_++;
    waiting.event = core::json::Value{{"id", id},
                                      {"kind", KindName(kind)},
                                      {"title", std::string(title)},
                                      {"message", std::string(message)}};
    waiting_[id] = &waiting;
  }
  // Registered first: a page that connects from here on is sent it by PageConnected (perhaps
  // twice, which the page ignores).
  server.Emit("shell:dialog", waiting.event);
  core::MutexLock lock(mu_);
  cv_.WaitFor(mu_, answer_timeout_, [&] {
    mu_.AssertHeld();
    return waiting.button.has_value() || closed_;
  });
  // The map holds a pointer into this stack frame, so the entry must go, under the lock, before
  // any return.
  waiting_.erase(id);
  // Tested before `closed_`, so an answer stored just ahead of Close still counts.
  if (waiting.button) return *waiting.button;
  if (closed_) return core::Fail("the message box was closed: the launcher is closing");
  // Milliseconds to seconds: 1500 is reported as 1.5.
  const double seconds = static_cast<double>(answer_timeout_.count()) / 1000.0;
  if (server.listener_count() == 0) {
    return core::Fail(
        "the message box got no answer within {:g} seconds: no page is connected to "
        "the launcher",
        seconds);
  }
  return core::Fail("the message box got no answer within {:g} seconds", seconds);
}

void PageDialogs::PageConnected(core::Emitter& page) {
  // Copies, because once the lock is released an Ask may return and destroy its record.
  std::vector<core::json::Value> open;
  {
    core::MutexLock lock(mu_);
    for (const auto& [id, waiting] : waiting_) {
      if (!waiting->button) open.push_back(waiting->event);
    }
  }
  for (const auto& event : open) page.Emit("shell:dialog", event);
}

core::Status PageDialogs::Answer(std::int64_t id, std::string_view button) {
  {
    core::MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return core::Fail("no dialog is waiting with id {}", id);
    Waiting& waiting = *it->second;
    // An answered entry stays until its Ask wakes; a second answer in that gap must not replace
    // the first.
    if (waiting.button) return core::Fail("dialog {} has been answered already", id);
    if (!HasButton(waiting.kind, button)) {
      return core::Fail("dialog {} is {} and has no button \"{}\"", id,
                        waiting.kind == app::DialogKind::kQuestion ? "a question" : "an error",
                        button);
    }
    waiting.button = std::string(button);
  }
  // All Asks share `cv_`, so each must wake to check its own button.
  cv_.NotifyAll();
  return core::Ok();
}

void PageDialogs::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

}  // namespace shell
