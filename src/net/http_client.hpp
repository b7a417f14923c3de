// net::HttpClient: HTTP(S) over libcurl for every request the launcher makes.
//
// - A time-out for each whole exchange (connect, send, headers, body) per client, and a per-request
//   override; cancellation from another thread.
// - Redirects followed (at most 10), gzip offered and undone transparently, so bodies, sizes and
//   digests are the resource's own bytes.
// - Certificates are always verified: against the KESTRUNE_CA_FILE bundle when the client is given
//   one, otherwise against the system's.
// - Proxies from the standard environment variables (https_proxy, no_proxy, ...).
// - Connections are kept and reused from request to request on the same host (one TLS handshake
//   per connection, not per request).
//
// Thread-safety: one client may be used from many threads at once; each exchange borrows its own
// connection handle from the client's pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace net {

struct ClientOptions {
  // The limit for each whole exchange; zero means none.
  std::chrono::milliseconds timeout{30'000};
  // PEM bundle trusted instead of the system's; "" uses the system's.
  std::string ca_file;
  int max_redirects = 10;
  // The time a connection attempt may take, within the exchange's limit; zero means curl's.
  std::chrono::milliseconds connect_timeout{0};
};

// Set from any thread to stop the exchanges that were given it; they fail with kCancelled.
class CancelFlag {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  void Reset() { cancelled_.store(false, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's time-out for this exchange when set (non-zero).
  std::chrono::milliseconds timeout{0};
  const CancelFlag* cancel = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, names as sent
  std::string body;
  // The value of the first header with that name (any case), or "".
  std::string header(std::string_view name) const;
};

// Receives an answer as it arrives: first its status and headers (once per exchange, for the final
// answer after redirects), then the body in pieces. Returning an error from either stops the
// exchange and becomes its result.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `content_length` is -1 when the server sent none (or the body is compressed).
  virtual core::Status OnStart(long status, const Headers& headers,
                               std::int64_t content_length) = 0;
  virtual core::Status OnData(std::string_view chunk) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body. Any status is a result; an error means no answer
  // was read to its end: the error's message is curl's own text, its code kTimeout, kCancelled or
  // kNetwork.
  [[nodiscard]] core::Result<Response> Send(const Request& request);

  // Sends the request and streams the answer into `sink`. The result is the final status; an
  // error from the sink is returned unchanged.
  [[nodiscard]] core::Result<long> Stream(const Request& request, ResponseSink& sink);

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace net
