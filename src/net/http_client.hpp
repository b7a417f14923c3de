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
//   per connection, not per request): each idle handle keeps its own connections; handles share
//   only DNS answers and TLS sessions, never a connection.
// - Answer bodies are bounded: an exchange stops with a clear error once the body passes the
//   request's or the client's limit, and an answer held in memory (Send) is always bounded.
//
// Thread-safety: one client may be used from many threads at once; each exchange borrows a handle
// of its own from the client's pool, which no other exchange touches until it is given back.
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

// The body limit of an answer held in memory when neither the request nor the client sets one.
inline constexpr std::int64_t kDefaultBufferedBodyLimit = std::int64_t{1} << 20;

struct ClientOptions {
  // The limit for each whole exchange; zero means none.
  std::chrono::milliseconds timeout{30'000};
  // PEM bundle trusted instead of the system's; "" uses the system's.
  std::string ca_file;
  int max_redirects = 10;
  // The time a connection attempt may take, within the exchange's limit; zero means curl's.
  std::chrono::milliseconds connect_timeout{0};
  // The most body bytes (after decompression) one answer may bring; zero sets none, which leaves
  // a streamed answer to its sink and bounds a buffered one by kDefaultBufferedBodyLimit.
  std::int64_t max_body_bytes = 0;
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
  // Replaces the client's body limit for this exchange when set (non-zero).
  std::int64_t max_body_bytes = 0;
  const CancelFlag* cancel = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, names as sent
  std::string body;
  // The value of the first header with that name (any case), or "".
  std::string header(std::string_view name) const;
};

// Receives an answer as it arrives: first its status and headers, as soon as the final answer's
// header block is complete (once per exchange, after redirects and interim answers), then the body
// in pieces. Returning an error from either stops the exchange at once and becomes its result.
// A failure after OnStart is one of reading the answer; before it, one of sending the request.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `content_length` is -1 when the server sent none (or the body is compressed).
  virtual core::Status OnStart(long status, const Headers& headers,
                               std::int64_t content_length) = 0;
  virtual core::Status OnData(std::string_view chunk) = 0;
};

// Collects an answer in memory, up to a limit. started() tells whether the answer's status line
// and headers had arrived, so that a caller can tell a failure to send from a failure to read.
class BufferSink : public ResponseSink {
 public:
  explicit BufferSink(std::int64_t max_body_bytes = kDefaultBufferedBodyLimit);
  core::Status OnStart(long status, const Headers& headers, std::int64_t content_length) override;
  core::Status OnData(std::string_view chunk) override;

  bool started() const { return started_; }
  Response& response() { return response_; }

 private:
  std::int64_t max_body_bytes_;
  bool started_ = false;
  Response response_;
};

// The error of an answer whose body passes `limit` bytes: "response body exceeds the limit of
// 64 MiB".
core::Error BodyTooLarge(std::int64_t limit);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body into memory, bounded by the request's limit, else
  // the client's, else kDefaultBufferedBodyLimit. Any status is a result; an error means no answer
  // was read to its end: the error's message is curl's own text (or the limit's), its code
  // kTimeout, kCancelled, kNetwork or kInvalidInput.
  [[nodiscard]] core::Result<Response> Send(const Request& request);

  // Sends the request and streams the answer into `sink`, bounded by the request's limit, else
  // the client's. The result is the final status; an error from the sink is returned unchanged.
  [[nodiscard]] core::Result<long> Stream(const Request& request, ResponseSink& sink);

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace net
