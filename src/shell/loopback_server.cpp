#include "shell/loopback_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#include <limits>

#include "platform/open_path.hpp"
#include "shell/internal/http_processor.hpp"

namespace shell {
namespace {

using Handled = httplib::Server::HandlerResponse;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// An event stream that has this many events waiting is dropped: its reader is gone or stuck.
constexpr std::size_t kMaxPendingEvents = 1024;
// A comment line on an idle event stream, so that a listener that went away is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(15);

// Every JSON answer: {"result": <value>} or {"error": "<message>"}, with the HTTP status.
void Reply(httplib::Response& res, int status, const core::Result<core::json::Value>& outcome) {
  // Exactly one of the two keys is set, so the page can tell success from failure by the key, even
  // where both come with status 200.
  core::json::Value body = core::json::Value::object();
  if (outcome) {
    body["result"] = *outcome;
  } else {
    body["error"] = outcome.error().message();
  }
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(core::json::WriteCompact(body), kJsonType);
}

// A message formed elsewhere (the bridge's), taken as it is.
core::Unexpected Failed(std::string message) {
  // Fail takes a format string, so the text is wrapped in an Error first; a message with braces,
  // such as the usage text of dialog-answer, then passes through unformatted.
  return core::Fail(core::Error(std::move(message)));
}

// An event name goes on one line of the stream; a line break would end the field early.
std::string EventNameLine(std::string_view name) {
  std::string line = "event: ";
  for (char c : name) {
    // Both characters end a line in an event stream. They are dropped and not replaced:
    // "bad\nname" gives "event: badname".
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

// The queue between the threads that emit and the one thread that writes a stream. Where both
// locks are needed, listeners_mu_ is taken first and mu second (Emit, Ping, Stop); code holding mu
// must not take listeners_mu_, or the two orders could deadlock.
struct LoopbackServer::Listener {
  core::Mutex mu;
  core::CondVar cv;
  // Complete event texts, each with its closing blank line, so the stream thread can write them as
  // they are.
  std::deque<std::string> pending GUARDED_BY(mu);
  // Set when the queue overflows or a write fails, and never cleared: the stream's next look at it
  // ends the stream.
  bool closed GUARDED_BY(mu) = false;
};

namespace {

std::string EventText(std::string_view name, const core::json::Value& payload) {
  // The empty line at the end makes the browser dispatch the event. One data field is enough
  // because JSON escapes line breaks inside strings and the compact form adds none between values.
  return EventNameLine(name) + "data: " + core::json::WriteCompact(payload) + "\n\n";
}

// Queues one event on one stream, never waiting for its reader: a stream that has fallen far
// behind is closed instead (its page reconnects).
void Queue(LoopbackServer::Listener& listener, const std::string& event) {
  {
    core::MutexLock lock(listener.mu);
    if (listener.closed) return;
    // With 1024 events waiting, the next one closes the stream: that event and the whole backlog
    // are discarded, which frees the memory at once, and later calls return at the check above.
    if (listener.pending.size() >= kMaxPendingEvents) {
      listener.closed = true;
      listener.pending.clear();
    } else {
      listener.pending.push_back(event);
    }
  }
  // Notified after the lock is released, so the woken thread can take it straight away. A queue
  // that was just closed is notified too, so its stream ends without waiting out the heartbeat.
  listener.cv.NotifyOne();
}

// The events for one page only: what a page that has just connected must catch up on.
class OnePage final : public core::Emitter {
 public:
  explicit OnePage(LoopbackServer::Listener& listener) : listener_(listener) {}
  void Emit(std::string_view name, const core::json::Value& payload) override {
    Queue(listener_, EventText(name, payload));
  }

 private:
  // A plain reference: the object lives on the stack of the /events handler, so page_connected
  // must not keep the emitter after it returns.
  LoopbackServer::Listener& listener_;
};

}  // namespace

core::Result<std::string> NewToken() {
  unsigned char bytes[32];
  // RAND_bytes reports success with 1 and nothing else; on any other value the buffer must not be
  // used as a token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return core::Fail("failed to make the interface token: no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f" and 32 bytes fill the 64 characters reserved.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

bool TokenMatches(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must leave
  // here. An empty expected token matches nothing, not even an empty given one.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// http_ is built from options_ after the parameter has been moved into it. This relies on options_
// being declared before http_ in the class, since members are initialised in declaration order.
LoopbackServer::LoopbackServer(ServerOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<internal::HttpProcessor>(options_.requests)) {}

LoopbackServer::~LoopbackServer() {
  Stop();
  // Waits for any request still running code of this object before the rest is freed.
  front_.reset();
}

core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(ServerOptions options) {
  if (options.port < 0 || options.port > 65535) {
    return core::Fail("invalid port {}: it must be between 0 and 65535", options.port);
  }
  // The constructor is private, so make_unique cannot reach it. If a later step fails, the
  // destructor runs on a server without a front, which Stop allows for.
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(std::move(options)));
  if (server->options_.token.empty()) {
    ASSIGN_OR_RETURN(server->token_, NewToken());
  } else {
    server->token_ = server->options_.token;
  }
  // Registration has to be finished before the front opens, as HttpProcessor takes no new routes
  // once Serve runs. httplib uses the first route that matches, so the two catch-all routes come
  // last: an earlier asset route would swallow /events, and an earlier fallback would swallow
  // every other POST.
  server->AddGuard();
  server->AddBridgeRoute();
  server->AddEventRoute();
  server->AddShellRoutes();
  if (server->options_.test_routes) server->AddTestRoutes();
  server->AddAssetRoute();
  server->AddFallbackRoute();

  const int requested = server->options_.port;
  auto front = internal::ConnectionFront::Start(
      requested, server->options_.connections,
      [http = server->http_.get()](internal::Arrival arrival) { http->Serve(std::move(arrival)); });
  if (!front) {
    // With port 0 there is no number to name, so the front's own error is wrapped; a port that was
    // asked for is named in the message instead.
    if (requested == 0) return core::FailWrap("cannot listen on 127.0.0.1", front.error());
    return core::Fail("cannot listen on 127.0.0.1:{}: the port is in use or not permitted",
                      requested);
  }
  server->front_ = std::move(*front);
  // With port 0 the number is known only once the front has bound it; url() and the Host check
  // build on this value.
  server->port_ = server->front_->port();
  return server;
}

std::string LoopbackServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", port_, token_);
}

// Every request must be addressed to this server by name, every call must carry the token, and
// only GET and POST are served (before any body is read).
void LoopbackServer::AddGuard() {
  // Returning Handled ends the request with the answer already in res; Unhandled lets routing go
  // on. The checks run in the order host, method, token, so a PUT without a token gets 405, not
  // 403.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
      Reply(res, 403, core::Fail("forbidden: unexpected Host header"));
      return Handled::Handled;
    }
    // HEAD passes as well, because httplib routes it to the GET handlers.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      Reply(res, 405, core::Fail("method {} is not allowed", req.method));
      return Handled::Handled;
    }
    // Asset paths stay open: the page has to load before its script can read the token from the
    // fragment.
    const bool needs_token = req.path.starts_with("/bridge/") || req.path.starts_with("/shell/") ||
                             req.path == "/events" || req.path.starts_with("/test/");
    if (needs_token) {
      // A browser's EventSource cannot set request headers, so the event stream carries its token
      // in the query.
      const std::string given = req.path == "/events" ? req.get_param_value("token")
                                                      : req.get_header_value("X-Bridge-Token");
      if (!TokenMatches(given, token_)) {
        Reply(res, 403, core::Fail("forbidden: missing or wrong token"));
        return Handled::Handled;
      }
    }
    return Handled::Unhandled;
  });
}

void LoopbackServer::PostWithBody(
    const std::string& pattern,
    std::function<void(const httplib::Request&, std::string_view, httplib::Response&)> handler) {
  const std::size_t limit = options_.requests.max_body_bytes;
  // Taking a ContentReader makes httplib leave the body unread until this handler asks for it,
  // which is what lets the limit be applied while reading.
  http_->Post(pattern, [handler = std::move(handler), limit](const httplib::Request& req,
                                                             httplib::Response& res,
                                                             const httplib::ContentReader& reader) {
    const auto too_large = [&] {
      Reply(res, 413, core::Fail("request body too large: the limit is {} bytes", limit));
    };
    const bool chunked = req.get_header_value("Transfer-Encoding") != "";
    const bool has_length = req.has_header("Content-Length");
    // A declared length over the limit is answered before the handler reads any of the body; a
    // length equal to the limit passes.
    if (has_length && req.get_header_value<std::uint64_t>("Content-Length") > limit)
      return too_large();
    std::string body;
    bool over_limit = false;
    // A body without length or chunks would run to the end of the connection: none is read.
    if (chunked || has_length) {
      const bool read = reader([&](const char* data, std::size_t size) {
        // Checked before appending, so body never grows past the limit, even for chunks with no
        // declared total. With a limit of 10 and 8 bytes held, a piece of 4 makes 12: it is not
        // stored, and returning false stops the reader.
        over_limit = body.size() + size > limit;
        if (!over_limit) body.append(data, size);
        return !over_limit;
      });
      // Stopping the reader also makes it report failure, so this check must come before the next
      // one, or a body that is too large would be answered with 400.
      if (over_limit) return too_large();
      if (!read) return Reply(res, 400, core::Fail("cannot read the request body"));
    }
    // The handler gets a view of the local string, valid only until it returns. A request with
    // neither header arrives as an empty body.
    handler(req, body, res);
  });
}

void LoopbackServer::AddBridgeRoute() {
  PostWithBody(R"(/bridge/([A-Za-z0-9_]+))",
               [this](const httplib::Request& req, std::string_view body, httplib::Response& res) {
                 using Kind = app::BridgeReply::Kind;
                 const std::string operation = req.matches[1];
                 auto args = core::json::Parse(body);
                 // Both kinds of bad body share this branch because an unknown name outranks a bad
                 // body: "x" sent to /bridge/Nope gives 404, while "[" sent to /bridge/Greet gives
                 // 400.
                 if (!args || !args->is_array()) {
                   // A body that is not an array never runs the operation.
                   if (options_.bridge_knows && !options_.bridge_knows(operation))
                     return Reply(res, 404, core::Fail("unknown operation: {}", operation));
                   return Reply(res, 400,
                                args ? core::Fail("{}: arguments must be a JSON array", operation)
                                     : core::Fail("{}: arguments are not valid JSON: {}", operation,
                                                  args.error().message()));
                 }
                 app::BridgeReply reply = options_.bridge(operation, *args);
                 switch (reply.kind) {
                   case Kind::kResult:
                     return Reply(res, 200, std::move(reply.result));
                   case Kind::kError:
                     // An operation that ran and failed is still status 200; only the error key
                     // marks it.
                     return Reply(res, 200, Failed(reply.error));
                   case Kind::kUnknownOperation:
                     return Reply(res, 404, Failed(reply.error));
                   case Kind::kBadArguments:
                     return Reply(res, 400, Failed(reply.error));
                 }
               });
}

void LoopbackServer::AddEventRoute() {
  http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Registered before page_connected runs, so an event emitted by another thread in the meantime
    // is queued for this page and not lost.
    std::shared_ptr<Listener> listener = AddListener();
    if (options_.shell.page_connected) {
      // Queued now, written right after the stream's first line.
      OnePage page(*listener);
      options_.shell.page_connected(page);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // The provider is stored as a copyable std::function and its lambda is not mutable, so the
    // flag lives on the heap, shared by all copies.
    auto first = std::make_shared<bool>(true);
    // httplib calls the provider again and again on this request's thread; each call writes one
    // batch, and returning false ends the stream. The last lambda runs when the response is
    // released and unregisters the listener, whichever side ended the stream.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, listener, first](std::size_t, httplib::DataSink& sink) {
          if (*first) {
            // Tells the page at once that the stream is open, and how soon to reconnect.
            *first = false;
            const std::string hello = "retry: 1000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<std::string> batch;
          {
            core::MutexLock lock(listener->mu);
            // Returns at once if events are already queued, as after page_connected. Otherwise it
            // sleeps until notified, or until the heartbeat passes with the queue still empty.
            listener->cv.WaitFor(listener->mu, kHeartbeat, [&] {
              // The predicate runs with the lock held, but thread-safety analysis looks at a
              // lambda on its own and has to be told.
              listener->mu.AssertHeld();
              return !listener->pending.empty() || listener->closed ||
                     stopping_.load(std::memory_order_acquire);
            });
            if (listener->closed || stopping_.load(std::memory_order_acquire)) return false;
            // Takes the whole queue in one step, so the writes below run without the lock and a
            // slow socket cannot hold up Queue.
            batch.swap(listener->pending);
          }
          // An empty batch means the wait timed out. Writing the comment line is what reveals a
          // dead connection.
          if (batch.empty()) batch.emplace_back(": keep-alive\n\n");
          for (const std::string& event : batch) {
            if (!sink.write(event.data(), event.size())) {
              // Marks the listener closed at once, so that Queue stops storing events for it until
              // it is removed from the list.
              core::MutexLock lock(listener->mu);
              listener->closed = true;
              return false;
            }
          }
          return true;
        },
        [this, listener](bool) { RemoveListener(listener.get()); });
  });
}

// A shell or test route: a POST whose body gives the arguments of its bound function.
struct LoopbackServer::BoundRoute {
  enum class Body {
    kIgnored,  // the function takes nothing; whatever was sent is not read
    kArray,    // a JSON array of the arguments, as a bridge call's
    kObject,   // a JSON object whose `fields` are the arguments, in order
  };
  std::string path;
  Body body = Body::kIgnored;
  // Views, not copies: the names must outlive the route, as the string literals used below do.
  std::vector<std::string_view> fields;
  app::Binding binding;
  std::string usage;       // the answer (400) to a body the function cannot take
  int error_status = 200;  // the status of an error the function answers
};

namespace {

using BoundRoute = LoopbackServer::BoundRoute;

// Never fails itself: a body that cannot be decoded becomes a value the binding rejects, so Answer
// has one place for bad arguments. For dialog-answer, {"id":1,"button":"Yes"} becomes the
// arguments 1 and "Yes".
core::json::Value ArgumentsOf(const BoundRoute& route, std::string_view body) {
  // The body is not even parsed, so "not json" sent to /shell/window still runs the function.
  if (route.body == BoundRoute::Body::kIgnored) return core::json::Value::array();
  auto parsed = core::json::Parse(body);
  if (!parsed) return nullptr;  // no binding takes null
  if (route.body == BoundRoute::Body::kArray) return std::move(*parsed);
  return app::FieldsAsArguments(*parsed, route.fields);
}

void Answer(const BoundRoute& route, std::string_view body, httplib::Response& res) {
  using Kind = app::BridgeReply::Kind;
  app::BridgeReply reply = route.binding(ArgumentsOf(route, body));
  switch (reply.kind) {
    case Kind::kResult:
      return Reply(res, 200, std::move(reply.result));
    case Kind::kError:
      return Reply(res, route.error_status, Failed(std::move(reply.error)));
    case Kind::kUnknownOperation:
    case Kind::kBadArguments:
      // A usage text replaces the binding's own message: [7] sent to open-url is answered with
      // "open-url takes one argument, the address". Routes without one pass the binding's message
      // on.
      return Reply(res, 400, Failed(route.usage.empty() ? std::move(reply.error) : route.usage));
  }
}

// The bound functions keep a reference to `shell`, so it must outlive the routes; the caller
// passes options_.shell, which lives as long as the server. Each function tests its handler when
// called and has its own default for an unset one: quit does nothing, window answers true, reload
// answers false.
std::vector<BoundRoute> ShellRoutes(const ShellHandlers& shell) {
  using Body = BoundRoute::Body;
  return {
      // The answer is written before the shell starts closing; the shell waits for this request.
      {"/shell/quit",
       Body::kIgnored,
       {},
       app::Bind<void()>("quit",
                         [&shell] {
                           if (shell.quit) shell.quit();
                         })},
      {"/shell/minimise",
       Body::kIgnored,
       {},
       app::Bind<core::Status()>("minimise",
                                 [&shell] {
                                   return shell.minimise ? shell.minimise()
                                                         : core::Fail("minimise is not available");
                                 })},
      {"/shell/window",
       Body::kIgnored,
       {},
       app::Bind<bool()>("window",
                         [&shell] { return shell.in_window ? shell.in_window() : true; })},
      {"/shell/drag",
       Body::kIgnored,
       {},
       app::Bind<core::Status()>("drag",
                                 [&shell] { return shell.drag ? shell.drag() : core::Ok(); })},
      {"/shell/reload",
       Body::kIgnored,
       {},
       app::Bind<core::Result<bool>()>(
           "reload",
           [&shell] { return shell.reload ? shell.reload() : core::Result<bool>(false); })},
      {"/shell/open-url",
       Body::kArray,
       {},
       app::Bind<core::Status(std::string)>("open-url",
                                            [&shell](const std::string& url) -> core::Status {
                                              RETURN_IF_ERROR(platform::CheckBrowserUrl(url));
                                              return shell.open_url ? shell.open_url(url)
                                                                    : platform::OpenUrl(url);
                                            }),
       "open-url takes one argument, the address"},
      {"/shell/dom-ready",
       Body::kIgnored,
       {},
       app::Bind<void()>("dom-ready",
                         [&shell] {
                           if (shell.dom_ready) shell.dom_ready();
                         })},
      {"/shell/dialog-answer",
       Body::kObject,
       {"id", "button"},
       app::Bind<core::Status(std::int64_t, std::string)>(
           "dialog-answer",
           [&shell](std::int64_t id, const std::string& button) {
             // The lambda's return type is deduced, so both returns must have the same type; hence
             // the explicit Status around Fail.
             if (!shell.dialog_answer) return core::Status(core::Fail("no dialog is waiting"));
             return shell.dialog_answer(id, button);
           }),
       R"(dialog-answer takes {"id": <integer>, "button": "Yes" | "No" | "Ok"})",
       400},
  };
}

}  // namespace

void LoopbackServer::AddBoundRoute(BoundRoute route) {
  // The handler is copied into std::function and may run on several threads at once, so all copies
  // share one route that nobody can change.
  auto shared = std::make_shared<const BoundRoute>(std::move(route));
  PostWithBody(shared->path, [shared](const httplib::Request&, std::string_view body,
                                      httplib::Response& res) { Answer(*shared, body, res); });
}

void LoopbackServer::AddShellRoutes() {
  for (BoundRoute& route : ShellRoutes(options_.shell)) AddBoundRoute(std::move(route));
}

void LoopbackServer::AddTestRoutes() {
  using Body = BoundRoute::Body;
  AddBoundRoute({"/test/emit",
                 Body::kObject,
                 {"name", "payload"},
                 app::Bind<void(std::string, core::json::Value)>(
                     "emit", [this](const std::string& name,
                                    const core::json::Value& payload) { Emit(name, payload); }),
                 R"(emit takes {"name": ..., "payload": ...})"});
  // A reference into options_, which the lambda below captures by reference; it stays valid as
  // long as the server does.
  const auto& dialog = options_.shell.dialog_for_tests;
  if (!dialog) {
    PostWithBody("/test/dialog",
                 [](const httplib::Request&, std::string_view, httplib::Response& res) {
                   Reply(res, 404, core::Fail("no dialogs here"));
                 });
    return;
  }
  AddBoundRoute(
      {"/test/dialog",
       Body::kObject,
       {"kind", "title", "text"},
       app::Bind<core::Result<std::string>(std::string, std::string, std::string)>(
           "dialog", [&dialog](const std::string& kind, const std::string& title,
                               const std::string& text) { return dialog(kind, title, text); }),
       R"(dialog takes {"kind": "question" | "error" | "folder", "title": ..., "text": ...})"});
}

void LoopbackServer::AddAssetRoute() {
  http_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // The provider below keeps this pointer until the answer is written, so the asset table has to
    // outlive every request.
    const Asset* asset = FindAsset(options_.assets, req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    // Served straight from the built-in bytes, with range requests (the video needs them).
    res.set_content_provider(
        asset->size, std::string(asset->content_type),
        [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Also keeps the unsigned subtraction below from wrapping round.
          if (offset > asset->size) return false;
          // Cuts the piece to what is left: for an asset of 14 bytes and the range 8-11, offset 8
          // and length 4 give min(4, 6) = 4 bytes.
          const std::size_t n = std::min(length, asset->size - offset);
          return sink.write(reinterpret_cast<const char*>(asset->data) + offset, n);
        });
  });
}

// Any other POST: answered without reading its body (httplib would read it whole otherwise).
void LoopbackServer::AddFallbackRoute() {
  // Also answers /test/ paths when the test routes are off, after the guard has checked their
  // token.
  http_->Post(R"(/.*)", [](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader&) {
    Reply(res, 404, core::Fail("no such route: {}", req.path));
  });
}

std::shared_ptr<LoopbackServer::Listener> LoopbackServer::AddListener() {
  auto listener = std::make_shared<Listener>();
  core::MutexLock lock(listeners_mu_);
  listeners_.push_back(listener);
  return listener;
}

void LoopbackServer::RemoveListener(const Listener* listener) {
  core::MutexLock lock(listeners_mu_);
  // Drops only the list's share; the stream's own lambdas still hold the listener, so it stays
  // valid for them.
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
}

std::size_t LoopbackServer::listener_count() const {
  core::MutexLock lock(listeners_mu_);
  // A closed stream still counts until its request ends and its release callback removes it.
  return listeners_.size();
}

void LoopbackServer::Ping() {
  core::MutexLock lock(listeners_mu_);
  for (const auto& listener : listeners_) Queue(*listener, ": ping\n\n");
}

void LoopbackServer::Emit(std::string_view name, const core::json::Value& payload) {
  // Serialised once and before locking, so all streams share one text and the list is locked only
  // for the queueing.
  const std::string event = EventText(name, payload);
  core::MutexLock lock(listeners_mu_);
  for (const auto& listener : listeners_) Queue(*listener, event);
}

bool LoopbackServer::Stop() {
  // Held through the wait at the end, so a second caller blocks until the first is done and then
  // gets the same answer.
  core::MutexLock stop_lock(stop_mu_);
  if (stopped_) return all_finished_;
  stopped_ = true;

  stopping_.store(true, std::memory_order_release);
  // Takes effect at a stream's next write only, so the streams asleep on their condition variable
  // must also be woken below.
  http_->StopStreams();
  {
    core::MutexLock lock(listeners_mu_);
    for (const auto& listener : listeners_) {
      // A stream that has tested stopping_ but is not yet asleep still holds this lock. Taking it
      // before notifying means the wake-up cannot fall into that gap, which would leave the stream
      // asleep for up to 15 seconds, far longer than the default grace of 2.
      core::MutexLock listener_lock(listener->mu);
      listener->cv.NotifyAll();
    }
  }
  // Null when Start gave up before the front was open; all_finished_ is then still true.
  if (!front_) return all_finished_;
  front_->StopAccepting();
  // When this gives up, a request still uses the object; the destructor's reset of front_ then
  // waits for it.
  all_finished_ = front_->WaitServed(options_.stop_grace);
  return all_finished_;
}

}  // namespace shell
