#include "shell/browser_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include "platform/open_path.hpp"

namespace shell {

// Counts the connection threads that are alive; Stop waits on it.
struct ConnectionCount {
  // Guards live. Connection threads share ownership of this object, so the mutex still exists when
  // the last thread unlocks it, even if the server is already gone.
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
// An event stream that has this many events waiting is dropped: its reader is gone or stuck.
constexpr std::size_t kMaxPendingEvents = 1024;
// A comment line on an idle event stream, so that a listener that went away is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(15);

// One thread per connection instead of httplib's fixed pool: a 30-second sign-in, or an event
// stream that stays open for the whole run, must never keep another call waiting for a thread.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mu);
      // Counted before the thread exists, so that Stop cannot see zero between accepting a
      // connection and starting its thread.
      ++count_->live;
    }
    std::thread([count = count_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(count->mu);
      --count->live;
      count->cv.notify_all();
    }).detach();
  }

  // Waiting is done by BrowserServer::Stop, which knows the grace period.
  void shutdown() override {}

 private:
  std::shared_ptr<ConnectionCount> count_;
};

std::string json_body(const core::json::Value& value) {
  return core::json::write_compact(value);
}

void reply_json(httplib::Response& res, int status, const core::json::Value& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_body(body), kJsonType);
}

void reply_error(httplib::Response& res, int status, std::string_view message) {
  core::json::Value body = core::json::Value::object();
  body["error"] = std::string(message);
  reply_json(res, status, body);
}

// A failed operation still answers 200, with "error" in place of "result"; success is
// {"result":null}. The 4xx codes are for calls that were refused, unknown or malformed.
void reply_status(httplib::Response& res, const core::Status& status) {
  core::json::Value body = core::json::Value::object();
  if (status) {
    body["result"] = nullptr;
  } else {
    body["error"] = status.error().message();
  }
  reply_json(res, 200, body);
}

// An event name goes on one line of the stream; a line break would end the field early.
std::string event_name_line(std::string_view name) {
  std::string line = "event: ";
  for (char c : name) {
    // The name "load\nend" gives the line "event: loadend".
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

// One open event stream. Emit fills pending and the stream's connection thread empties it, both
// under mu. Once closed is true it stays so: Emit skips the listener and the stream ends at its
// next turn.
struct BrowserServer::Listener {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  bool closed = false;
};

// Turns 32 random bytes into 64 lowercase hex digits, high half first: 0xa7 becomes "a7". Such
// digits need no escaping in the address that url() builds.
core::Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return core::fail("failed to make the interface token: no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

// An empty expected token matches nothing, not even an empty given one. The sizes must agree
// before CRYPTO_memcmp reads both buffers; its running time does not depend on where they differ.
bool TokenMatches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

BrowserServer::BrowserServer(ServerOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      connections_(std::make_shared<ConnectionCount>()) {}

BrowserServer::~BrowserServer() {
  if (Stop()) return;
  // A connection still runs code of this object: wait for it rather than free what it uses.
  std::unique_lock lock(connections_->mu);
  // Unlike the wait in Stop, this one has no time limit. The server must not be destroyed from one
  // of its own handlers, because that connection would wait for itself.
  connections_->cv.wait(lock, [&] { return connections_->live == 0; });
}

// Returns a server only once its accept loop runs, so url() can be used at once. After a failed
// bind listen_thread_ was never started, so the destructor's Stop has nothing to join.
core::Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(ServerOptions options) {
  if (options.port < 0 || options.port > 65535) {
    return core::fail("invalid port {}: it must be between 0 and 65535", options.port);
  }
  std::unique_ptr<BrowserServer> server(new BrowserServer(std::move(options)));
  if (server->options_.token.empty()) {
    ASSIGN_OR_RETURN(server->token_, NewToken());
  } else {
    server->token_ = server->options_.token;
  }

  httplib::Server& http = *server->server_;
  // httplib owns the queue it gets here; the count is shared, so it outlives the queue.
  http.new_task_queue = [count = server->connections_] { return new ThreadPerConnection(count); };
  // SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would let a second
  // launcher share the port and take half of this one's connections (on Windows, exclusive use).
  http.set_socket_options([](auto sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // One request per connection: an idle kept-alive connection would hold Stop for up to its
  // whole keep-alive time, and new connections on loopback cost next to nothing.
  http.set_keep_alive_max_count(1);
  // Seconds for each wait on the socket, not for the whole exchange, so a slow handler is not cut
  // off.
  http.set_read_timeout(30);
  http.set_write_timeout(30);
  http.set_payload_max_length(16 * 1024 * 1024);
  // Routes go in before the accept loop starts, since httplib reads its handler tables without a
  // lock.
  server->registerRoutes();

  const int requested = server->options_.port;
  // Port 0 lets the system choose; port_ must then hold the real number, which url() and the Host
  // check use.
  if (requested == 0) {
    server->port_ = http.bind_to_any_port("127.0.0.1");
    if (server->port_ <= 0) return core::fail("cannot listen on 127.0.0.1: no free port");
  } else {
    if (!http.bind_to_port("127.0.0.1", requested)) {
      return core::fail("cannot listen on 127.0.0.1:{}: the port is in use or not permitted",
                        requested);
    }
    server->port_ = requested;
  }

  // token_ and port_ must be final by now: connection threads read them without a lock.
  server->listen_thread_ = std::thread([&http] { http.listen_after_bind(); });
  // Stop must not race the accept loop's start: httplib's stop() does nothing before it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server->Stop();
      return core::fail("cannot listen on 127.0.0.1:{}: the server did not start", server->port_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server;
}

// The token sits in the fragment, which a browser does not send with the request. The page's
// script has to read it there and pass it on with its calls.
std::string BrowserServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", port_, token_);
}

// httplib tries handlers in the order they were added, so the catch-all GET has to stay last or it
// would swallow /events. The handlers capture this, which is why the destructor waits for every
// connection.
void BrowserServer::registerRoutes() {
  httplib::Server& http = *server_;

  // Every request must be addressed to this server by name, and every call must carry the token.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
      reply_error(res, 403, "forbidden: unexpected Host header");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The token is required by path, so a new call must go under one of these prefixes or be added
    // here. The page's files need none: they load before any script can send it.
    const bool needs_token = req.path.starts_with("/bridge/") || req.path.starts_with("/shell/") ||
                             req.path == "/events" || req.path.starts_with("/test/");
    if (needs_token) {
      // A browser's EventSource cannot set request headers, so the stream takes its token from the
      // query.
      const std::string given = req.path == "/events" ? req.get_param_value("token")
                                                      : req.get_header_value("X-Bridge-Token");
      if (!TokenMatches(given, token_)) {
        reply_error(res, 403, "forbidden: missing or wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The operation's name is the whole last path segment. A name with another character, such as
  // "a-b", matches no route and never reaches the bridge.
  http.Post(
      R"(/bridge/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string operation = req.matches[1];
        auto args = core::json::parse(req.body);
        if (!args || !args->is_array()) {
          // A body that is not an array never runs the operation; the bridge still tells an unknown
          // operation apart.
          auto reply = options_.bridge(operation, core::json::Value());
          if (reply.kind == app::BridgeReply::Kind::kUnknownOperation) {
            return reply_error(res, 404, reply.error);
          }
          return reply_error(res, 400,
                             args ? fmt::format("{}: arguments must be a JSON array", operation)
                                  : fmt::format("{}: arguments are not valid JSON: {}", operation,
                                                args.error().message()));
        }
        app::BridgeReply reply = options_.bridge(operation, *args);
        core::json::Value body = core::json::Value::object();
        // The HTTP status tells whether an operation took the call, not whether it succeeded:
        // kResult and kError both answer 200 and differ in the body's key.
        switch (reply.kind) {
          case app::BridgeReply::Kind::kResult:
            body["result"] = std::move(reply.result);
            return reply_json(res, 200, body);
          case app::BridgeReply::Kind::kError:
            return reply_error(res, 200, reply.error);
          case app::BridgeReply::Kind::kUnknownOperation:
            return reply_error(res, 404, reply.error);
          case app::BridgeReply::Kind::kBadArguments:
            return reply_error(res, 400, reply.error);
        }
      });

  http.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Registered before the response begins, so events emitted while the headers are being sent
    // wait in the queue instead of being lost.
    std::shared_ptr<Listener> listener = addListener();
    res.set_header("Cache-Control", "no-store");
    // Asks a buffering reverse proxy to pass events on as they are written.
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    // httplib calls the provider again and again until it returns false. The first call writes the
    // greeting; each later one waits and writes one batch. The last lambda runs when the response
    // is over, however it ended, and takes the listener off the list.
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
            std::unique_lock lock(listener->mu);
            listener->cv.wait_for(lock, kHeartbeat, [&] {
              return !listener->pending.empty() || listener->closed ||
                     stopping_.load(std::memory_order_acquire);
            });
            // Checked before the queue is taken, so events still waiting at a stop are dropped.
            if (listener->closed || stopping_.load(std::memory_order_acquire)) return false;
            // Taking the whole queue at once frees the lock before the socket writes; a slow
            // reader then does not hold up Emit.
            batch.swap(listener->pending);
          }
          // An empty batch means that the wait ran its full 15 seconds. Writing something is what
          // reveals a vanished reader.
          if (batch.empty()) batch.emplace_back(": keep-alive\n\n");
          for (const std::string& event : batch) {
            if (!sink.write(event.data(), event.size())) {
              std::lock_guard lock(listener->mu);
              // Keeps Emit from queueing more until the listener is removed.
              listener->closed = true;
              return false;
            }
          }
          return true;
        },
        [this, listener](bool) { removeListener(listener.get()); });
  });

  http.Post("/shell/quit", [this](const httplib::Request&, httplib::Response& res) {
    reply_status(res, core::ok());
    // The answer is written before the shell starts closing; the shell waits for this connection.
    if (options_.shell.quit) options_.shell.quit();
  });
  http.Post("/shell/minimise", [this](const httplib::Request&, httplib::Response& res) {
    reply_status(res, options_.shell.minimise ? options_.shell.minimise()
                                              : core::fail("minimise is not available"));
  });
  // Without a callback, dragging succeeds and does nothing, while minimise reports an error.
  http.Post("/shell/drag", [this](const httplib::Request&, httplib::Response& res) {
    reply_status(res, options_.shell.drag ? options_.shell.drag() : core::ok());
  });
  // A false result means that the shell did not reload the page, which is then left to the page
  // itself; it is not an error.
  http.Post("/shell/reload", [this](const httplib::Request&, httplib::Response& res) {
    core::Result<bool> done = options_.shell.reload ? options_.shell.reload() : false;
    core::json::Value body = core::json::Value::object();
    if (done) {
      body["result"] = *done;
    } else {
      body["error"] = done.error().message();
    }
    reply_json(res, 200, body);
  });
  http.Post("/shell/open-url", [this](const httplib::Request& req, httplib::Response& res) {
    auto args = core::json::parse(req.body);
    // The body must be an array holding exactly one string: [1] and ["a","b"] both get 400.
    if (!args || !args->is_array() || args->size() != 1 || !(*args)[0].is_string()) {
      return reply_error(res, 400, "open-url takes one argument, the address");
    }
    const std::string url = (*args)[0].get<std::string>();
    // Checked ahead of both ways of opening, so the callback too sees only accepted addresses. A
    // rejected one answers 200 with the reason in "error".
    if (auto valid = platform::CheckBrowserUrl(url); !valid) return reply_status(res, valid);
    reply_status(res,
                 options_.shell.open_url ? options_.shell.open_url(url) : platform::OpenUrl(url));
  });
  // Nothing here limits this to one call, so the callback runs again whenever the page posts
  // again.
  http.Post("/shell/dom-ready", [this](const httplib::Request&, httplib::Response& res) {
    if (options_.shell.dom_ready) options_.shell.dom_ready();
    reply_status(res, core::ok());
  });

  if (options_.test_routes) {
    http.Post("/test/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = core::json::parse(req.body);
      if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
        return reply_error(res, 400, "emit takes {\"name\": ..., \"payload\": ...}");
      }
      // A missing payload is sent as a default Value rather than refused.
      Emit((*body)["name"].get<std::string>(), body->value("payload", core::json::Value()));
      reply_status(res, core::ok());
    });
    http.Post("/test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = core::json::parse(req.body);
      // A missing or non-string field, or an unreadable body, becomes an empty string instead of a
      // 400.
      auto text = [&](const char* key) {
        return body && body->is_object() && body->contains(key) && (*body)[key].is_string()
                   ? (*body)[key].get<std::string>()
                   : std::string();
      };
      if (!options_.shell.dialog_for_tests) return reply_error(res, 404, "no dialogs here");
      auto answer = options_.shell.dialog_for_tests(text("kind"), text("title"), text("text"));
      core::json::Value reply = core::json::Value::object();
      if (answer) {
        reply["result"] = *answer;
      } else {
        reply["error"] = answer.error().message();
      }
      reply_json(res, 200, reply);
    });
  }

  http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // The response keeps this pointer while it streams, so the memory behind options_.assets must
    // outlive the server.
    const Asset* asset = FindAsset(options_.assets, req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    // The browser may keep a copy but has to ask again before using it.
    res.set_header("Cache-Control", "no-cache");
    // Served straight from the built-in bytes, with range requests (the video needs them).
    res.set_content_provider(
        asset->size, std::string(asset->content_type),
        [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset > asset->size) return false;
          // Clamps the piece to what is left: for size 1000, offset 900 and length 500, n is 100.
          const std::size_t n = std::min(length, asset->size - offset);
          return sink.write(reinterpret_cast<const char*>(asset->data) + offset, n);
        });
  });
}

std::shared_ptr<BrowserServer::Listener> BrowserServer::addListener() {
  auto listener = std::make_shared<Listener>();
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(listener);
  return listener;
}

// Drops only the list's reference; the stream's lambdas hold their own. Removing a listener that
// is not in the list does nothing.
void BrowserServer::removeListener(const Listener* listener) {
  std::lock_guard lock(listeners_mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
}

std::size_t BrowserServer::listener_count() const {
  std::lock_guard lock(listeners_mu_);
  return listeners_.size();
}

// Queues the event and returns without waiting for any socket. With no stream open the event is
// lost. Holding listeners_mu_ throughout gives all listeners the same order when several threads
// emit.
void BrowserServer::Emit(std::string_view name, const core::json::Value& payload) {
  // The blank line ends the event. The single "data: " field relies on write_compact putting no
  // line break in its output.
  const std::string event =
      event_name_line(name) + "data: " + core::json::write_compact(payload) + "\n\n";
  std::lock_guard lock(listeners_mu_);
  for (const auto& listener : listeners_) {
    {
      std::lock_guard listener_lock(listener->mu);
      if (listener->closed) continue;
      // With 1024 events waiting, the next one closes the stream and discards them all, so a
      // reader never continues past a gap in the same stream.
      if (listener->pending.size() >= kMaxPendingEvents) {
        listener->closed = true;
        listener->pending.clear();
      } else {
        listener->pending.push_back(event);
      }
    }
    // One is enough: only the stream's own connection thread waits on this.
    listener->cv.notify_one();
  }
}

// Runs once; a concurrent or later caller waits for stop_mu_ and gets the first answer. That
// answer stays false even if the remaining connections end afterwards.
bool BrowserServer::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return all_finished_;
  stopped_ = true;

  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& listener : listeners_) {
      // A stream that has tested its condition but is not yet asleep holds this lock. Taking it
      // first keeps the wake-up from falling into that gap, where the stream would sleep on until
      // its heartbeat.
      std::lock_guard listener_lock(listener->mu);
      listener->cv.notify_all();
    }
  }
  server_->stop();
  // The task queue's shutdown returns at once, so this join does not wait for open connections.
  // After it no connection is added and live can only fall.
  if (listen_thread_.joinable()) listen_thread_.join();

  std::unique_lock lock(connections_->mu);
  all_finished_ =
      connections_->cv.wait_for(lock, options_.stop_grace, [&] { return connections_->live == 0; });
  return all_finished_;
}

}  // namespace shell
