/*
 * Sets up a curl handle for one request and turns curl's callbacks into calls on that exchange's
 * sink. Configure registers the Exchange as user data; while the transfer runs, OnHeader gathers
 * headers and starts the sink at the final answer's blank line, OnBody delivers or pauses each
 * piece, and OnProgress watches the cancel flag. When the sink or the body limit stops a transfer,
 * the reason is in stop_error, which must be looked at before the CURLcode is turned into an error
 * with ExchangeError.
 */
#include "net/internal/exchange.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/text.hpp"

namespace net::internal {
namespace {

// The result is a view into the caller's buffer, so OnHeader copies it into strings before
// returning to curl.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsBlankLine(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

// curl calls this once per complete header line, status lines included. Example: a 302 with a
// Location sets location_seen, so its blank line starts nothing; the 200 that follows clears the
// old headers and its blank line calls Start. A 304 without a Location counts as final. Trailers
// that come after Start are not collected, since the sink already has its headers. Returning
// anything but size * count makes curl end the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim answer).
    ex->headers.clear();
    ex->location_seen = false;
  } else if (IsBlankLine(line)) {
    // The header block is complete: from here on a failure is one of reading the answer.
    if (!ex->started && ex->IsFinalAnswer() && !ex->Start()) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !ex->started) {
    std::string name(Trim(line.substr(0, colon)));
    if (core::EqualFold(name, "Location")) ex->location_seen = true;
    ex->headers.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The pointer leads to the group's own std::function, so a hold set after Add still applies and
  // an unset one is skipped. A paused piece is not added to `received`, because curl hands over
  // the same bytes again later.
  if (ex->hold != nullptr && *ex->hold && (*ex->hold)(size * count)) {
    ex->held = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return ex->Deliver(std::string_view(data, size * count)) ? size * count : 0;
}

// curl calls this even while no data moves, so a cancelled exchange need not wait for the server.
// The non-zero return ends it with CURLE_ABORTED_BY_CALLBACK, which CodeFor maps to kCancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ex = static_cast<Exchange*>(user);
  return ex->request->cancel != nullptr && ex->request->cancel->cancelled() ? 1 : 0;
}

core::ErrorCode CodeFor(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return core::ErrorCode::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return core::ErrorCode::kCancelled;
    default:
      return core::ErrorCode::kNetwork;
  }
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Negative values become 0. `long_max` must lie between 0 and what a long holds: with
// 2,147,483,647, a time-out of 6,000,000,000 ms becomes 2,147,483,647.
long CurlMilliseconds(std::chrono::milliseconds timeout, std::int64_t long_max) {
  return static_cast<long>(std::clamp<std::int64_t>(timeout.count(), 0, long_max));
}

long CurlMilliseconds(std::chrono::milliseconds timeout) {
  return CurlMilliseconds(timeout, std::numeric_limits<long>::max());
}

core::Error ExchangeError(const Request& request, CURLcode code, const char* error_buffer) {
  // curl can fail without writing any text, so the buffer must start with a zero byte for this
  // fallback to work.
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK) detail = "request cancelled";
  return core::Error(fmt::format("{} {}: {}", request.method, request.url, detail), CodeFor(code));
}

// Several options are set only when asked for, so the handle must come in with curl's defaults.
// curl keeps the address of `ex`, which must not move during the transfer.
void Configure(CURL* handle, const Request& request, const ClientOptions& options,
               curl_slist* header_list, char* error_buffer, Exchange& ex) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (request.receive_buffer_bytes > 0) {
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);
  }
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options.timeout;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, CurlMilliseconds(timeout));
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CurlMilliseconds(options.connect_timeout));
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);

  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // curl does not copy the body: it must stay alive and unchanged until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // Only the verb is replaced: a PUT still sends its body the way a POST does.
    if (request.method != "POST")
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace net::internal
