#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "core/mutex.hpp"
#include "core/text.hpp"

namespace net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  return ex->Deliver(std::string_view(data, size * count)) ? size * count : 0;
}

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

std::string FormatLimit(std::int64_t limit) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = kKiB * 1024;
  if (limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  if (limit % kKiB == 0) return fmt::format("{} KiB", limit / kKiB);
  return fmt::format("{} bytes", limit);
}

// Every option of one exchange; `header_list` and `error_buffer` must outlive the perform.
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
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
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
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (core::EqualFold(n, name)) return v;
  }
  return "";
}

core::Error BodyTooLarge(std::int64_t limit) {
  return core::Error(fmt::format("response body exceeds the limit of {}", FormatLimit(limit)),
                     core::ErrorCode::kInvalidInput);
}

BufferSink::BufferSink(std::int64_t max_body_bytes) : max_body_bytes_(max_body_bytes) {}

core::Status BufferSink::OnStart(long status, const Headers& headers, std::int64_t length) {
  started_ = true;
  response_.status = status;
  response_.headers = headers;
  // The length is the server's word (and a HEAD answer's body is empty): reserve within the limit.
  if (length > 0) {
    response_.body.reserve(
        static_cast<size_t>(max_body_bytes_ > 0 ? std::min(length, max_body_bytes_) : length));
  }
  return {};
}

core::Status BufferSink::OnData(std::string_view chunk) {
  if (max_body_bytes_ > 0 &&
      response_.body.size() + chunk.size() > static_cast<std::uint64_t>(max_body_bytes_)) {
    return core::Fail(BodyTooLarge(max_body_bytes_));
  }
  response_.body.append(chunk);
  return {};
}

// Idle easy handles, reused LIFO so that sequential requests get the handle (and so the
// connection) of the request before. Each handle keeps its own connections: libcurl's shared
// connection pool is not safe to use from several threads at once, so the share object holds only
// DNS answers and TLS sessions, which libcurl guards with the locks below.
struct HttpClient::Pool {
  core::Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);
  CURLSH* share = nullptr;
  // Taken and let go in separate callbacks, which the analysis cannot pair up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Pool*>(user)->share_locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Pool*>(user)->share_locks[data].unlock();
        });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  CURL* Borrow() {
    CURL* handle = nullptr;
    {
      core::MutexLock lock(mu);
      if (!idle.empty()) {
        handle = idle.back();
        idle.pop_back();
      }
    }
    // A reset keeps the handle's live connections and its share.
    if (handle != nullptr) {
      curl_easy_reset(handle);
    } else {
      handle = curl_easy_init();
    }
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
    return handle;
  }
  void Return(CURL* h) {
    core::MutexLock lock(mu);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

core::Result<long> HttpClient::Stream(const Request& request, ResponseSink& sink) {
  CURL* handle = pool_->Borrow();
  if (handle == nullptr) return core::Fail("failed to create an HTTP handle");

  Exchange ex;
  ex.request = &request;
  ex.sink = &sink;
  ex.handle = handle;
  ex.max_body_bytes = request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  Configure(handle, request, options_, header_list, error_buffer, ex);

  const CURLcode code = request.cancel != nullptr && request.cancel->cancelled()
                            ? CURLE_ABORTED_BY_CALLBACK
                            : curl_easy_perform(handle);
  const long status = ex.Status();

  // The handle goes back to the pool only with our buffers detached from it.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(header_list);
  pool_->Return(handle);

  if (ex.stop_error) return core::Fail(*ex.stop_error);
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK) detail = "request cancelled";
    return core::Fail(
        core::Error(fmt::format("{} {}: {}", request.method, request.url, detail), CodeFor(code)));
  }
  return status;
}

core::Result<Response> HttpClient::Send(const Request& request) {
  std::int64_t limit =
      request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;
  BufferSink sink(limit > 0 ? limit : kDefaultBufferedBodyLimit);
  RETURN_IF_ERROR(Stream(request, sink));
  return std::move(sink.response());
}

}  // namespace net
