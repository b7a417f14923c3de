// The loopback server that carries the page in both shells: browser mode shows its address in the
// default browser, the desktop window shows it in a web view. It serves the built-in assets, runs
// bridge calls (POST /bridge/<Operation>), streams events (GET /events, server-sent events) and
// passes the page's shell operations (POST /shell/<op>) to the hosting shell.
//
// Only 127.0.0.1 is listened on. Every request must name the server itself in its Host header
// (127.0.0.1:<port> or localhost:<port>), and every call and event stream must carry the per-run
// token, so neither another site in the same browser nor another local page can drive the
// launcher. Every request is bounded: its head must arrive within a time-out, its body may not
// pass a size limit (whatever its transfer encoding; nothing beyond the limit is read), and a
// bounded pool of threads serves requests, of which event streams may take only part.
//
// Thread-safety: requests are served on the pool's threads, many at once, so a long bridge call
// never holds up another. Emit may be called from any thread and never blocks on a listener: each
// event stream has its own queue, written by the stream's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "core/emitter.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "shell/assets.hpp"
#include "shell/internal/connections.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace shell {
namespace internal {
class HttpProcessor;
}

// Runs one bridge operation with its JSON array of arguments.
using BridgeFunction =
    std::function<app::BridgeReply(std::string_view operation, const core::json::Value& args)>;
// Whether the bridge has that operation: a call whose body is not an array is answered from it
// (unknown operation, or bad arguments) without running anything.
using BridgeKnows = std::function<bool(std::string_view operation)>;

// What the page may ask of the hosting shell. Each answers on the request's own thread; a handler
// that must touch a UI marshals to the UI thread itself.
struct ShellHandlers {
  std::function<void()> quit;                                  // POST /shell/quit
  std::function<core::Status()> minimise;                      // POST /shell/minimise
  std::function<core::Result<bool>()> reload;                  // true: the shell reloaded the page
  std::function<core::Status(std::string_view url)> open_url;  // body ["<url>"]
  std::function<core::Status()> drag;                          // POST /shell/drag
  std::function<void()> dom_ready;                             // POST /shell/dom-ready
  // POST /shell/window: true when the page is in the launcher's own window, false in a browser
  // tab (browser mode), where the page leaves out what only a window can do.
  std::function<bool()> in_window;
  // POST /shell/dialog-answer {"id": <integer>, "button": "Yes" | "No" | "Ok"}: the page's answer
  // to a dialog it drew for the "shell:dialog" event. An error (unknown id, wrong button) is a 400.
  std::function<core::Status(std::int64_t id, std::string_view button)> dialog_answer;
  // GET /events: a page has opened its event stream (first load, reload or reconnect). What is
  // emitted to `page` reaches that page only, before any later event.
  std::function<void(core::Emitter& page)> page_connected;
  // POST /test/dialog (test routes only): shows a dialog as the launcher's own code would and
  // answers with its result. Body: {"kind": "question" | "error" | "folder", "title": ...,
  // "text": <message, or the starting folder>}.
  std::function<core::Result<std::string>(std::string_view kind, std::string_view title,
                                          std::string_view text)>
      dialog_for_tests;
};

struct ServerOptions {
  AssetTree assets;
  BridgeFunction bridge;
  BridgeKnows bridge_knows;  // unset: every operation counts as known
  ShellHandlers shell;
  int port = 0;       // 0 picks a free port
  std::string token;  // empty: a new random token
  // POST /test/emit {"name": ..., "payload": ...} emits an event, and POST /test/dialog shows a
  // dialog, for the end-to-end tests. Off unless the launcher was started with
  // KESTRUNE_TEST_HOOKS=1.
  bool test_routes = false;
  // How long Stop waits for requests that are still busy (a bridge call in flight).
  std::chrono::milliseconds stop_grace{2000};
  internal::ConnectionLimits connections;
  internal::RequestLimits requests;
};

class LoopbackServer final : public core::Emitter {
 public:
  // Binds 127.0.0.1:<port> and starts serving.
  [[nodiscard]] static core::Result<std::unique_ptr<LoopbackServer>> Start(ServerOptions options);
  ~LoopbackServer() override;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/#token=<token>": the page reads its token from the fragment, which
  // never travels in a request.
  std::string url() const;

  // Queues the event on every open event stream. A listener that has fallen far behind is dropped
  // (its page reconnects) rather than ever making the caller wait.
  void Emit(std::string_view name, const core::json::Value& payload) override;
  // The number of open event streams.
  std::size_t listener_count() const;
  // Sends a comment line down every event stream: a stream whose page went away fails its next
  // writes and stops counting, sooner than its idle heartbeat would tell.
  void Ping();

  // Stops accepting, ends the event streams and waits up to the grace period for busy requests.
  // Returns false when some request was still busy at the end; its thread still uses this object,
  // so the destructor then waits for it (a process that must end at once exits without destroying
  // the server). Idempotent.
  bool Stop();

  struct Listener;
  struct BoundRoute;

 private:
  explicit LoopbackServer(ServerOptions options);
  // The route groups, registered in this order (the asset route matches every other GET).
  void AddGuard();
  void AddBridgeRoute();
  void AddEventRoute();
  void AddShellRoutes();
  void AddTestRoutes();
  // POST `route.path`, its body decoded into the arguments of the route's bound function.
  void AddBoundRoute(BoundRoute route);
  void AddAssetRoute();
  void AddFallbackRoute();
  // POST `pattern` whose body is read (within the limit) before `handler` runs.
  void PostWithBody(
      const std::string& pattern,
      std::function<void(const httplib::Request&, std::string_view body, httplib::Response&)>
          handler);

  std::shared_ptr<Listener> AddListener();
  void RemoveListener(const Listener* listener);

  ServerOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<internal::HttpProcessor> http_;
  std::atomic<bool> stopping_{false};
  core::Mutex stop_mu_;
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  bool all_finished_ GUARDED_BY(stop_mu_) = true;

  mutable core::Mutex listeners_mu_;
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(listeners_mu_);

  // Last: its threads run the routes, which use everything above.
  std::unique_ptr<internal::ConnectionFront> front_;
};

// 64 hexadecimal characters from 32 random bytes.
[[nodiscard]] core::Result<std::string> NewToken();

// Whether `given` equals `expected`, in time that does not depend on where they differ.
bool TokenMatches(std::string_view given, std::string_view expected);

}  // namespace shell
