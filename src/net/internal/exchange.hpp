// What one libcurl exchange collects while it runs, and the options every exchange gets: shared by
// the one-at-a-time client and the transfer group.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace net::internal {

// What one exchange collects while curl runs it.
struct Exchange {
  const Request* request = nullptr;
  ResponseSink* sink = nullptr;
  CURL* handle = nullptr;
  std::int64_t max_body_bytes = 0;  // zero: no limit
  Headers headers;
  bool location_seen = false;
  bool started = false;
  std::int64_t received = 0;
  // In a group: asked before each piece of the body (with its size); true holds the exchange (curl
  // keeps the piece and reads no more of it) until the group lets it go on.
  const std::function<bool(std::size_t)>* hold = nullptr;
  bool held = false;
  // Why the exchange was stopped from one of our callbacks.
  std::optional<core::Error> stop_error;

  long Status() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // An interim answer (100 Continue, 103) and a redirect that curl follows are not the answer.
  bool IsFinalAnswer() const {
    const long status = Status();
    if (status < 200) return false;
    return !(status >= 300 && status < 400 && location_seen);
  }

  bool Stop(core::Error error) {
    stop_error = std::move(error);
    return false;
  }

  // Hands the status and headers to the sink; false when the exchange must stop.
  bool Start() {
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A compressed body's length is not the length of the bytes the sink receives.
    for (const auto& [name, value] : headers) {
      if (core::EqualFold(name, "Content-Encoding") && !core::EqualFold(value, "identity"))
        length = -1;
    }
    if (auto status = sink->OnStart(Status(), headers, static_cast<std::int64_t>(length));
        !status) {
      return Stop(status.error());
    }
    // A body announced beyond the limit is refused before any of it is read.
    if (max_body_bytes > 0 && length > max_body_bytes && request->method != "HEAD") {
      return Stop(BodyTooLarge(max_body_bytes));
    }
    return true;
  }

  bool Deliver(std::string_view chunk) {
    if (!started && !Start()) return false;
    received += static_cast<std::int64_t>(chunk.size());
    if (max_body_bytes > 0 && received > max_body_bytes) return Stop(BodyTooLarge(max_body_bytes));
    if (auto status = sink->OnData(chunk); !status) return Stop(status.error());
    return true;
  }
};

// curl's process-wide set-up, once.
void GlobalInit();

// Every option of one exchange; `header_list` and `error_buffer` must outlive the transfer.
void Configure(CURL* handle, const Request& request, const ClientOptions& options,
               curl_slist* header_list, char* error_buffer, Exchange& ex);

// The error of an exchange that curl ended with `code`: the request named, curl's own text.
core::Error ExchangeError(const Request& request, CURLcode code, const char* error_buffer);

// The time-out in the unit and type curl takes, clamped to what a `long` holds (32 bits on
// Windows), so that a long limit never wraps into a negative or short one. Zero stays zero.
long CurlMilliseconds(std::chrono::milliseconds timeout);
long CurlMilliseconds(std::chrono::milliseconds timeout, std::int64_t long_max);

}  // namespace net::internal
