#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

namespace net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one exchange collects while curl runs it.
struct Exchange {
  const Request* request = nullptr;
  ResponseSink* sink = nullptr;
  CURL* handle = nullptr;
  Headers headers;
  bool started = false;
  std::optional<core::Error> sink_error;

  core::Status Start() {
    started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A compressed body's length is not the length of the bytes the sink receives.
    for (const auto& [name, value] : headers) {
      if (iequals(name, "Content-Encoding") && !iequals(value, "identity")) length = -1;
    }
    return sink->OnStart(status, headers, static_cast<std::int64_t>(length));
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->started) {
    if (auto status = ex->Start(); !status) {
      ex->sink_error = status.error();
      return 0;
    }
  }
  if (auto status = ex->sink->OnData(std::string_view(data, size * count)); !status) {
    ex->sink_error = status.error();
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ex = static_cast<Exchange*>(user);
  return ex->request->cancel != nullptr && ex->request->cancel->cancelled() ? 1 : 0;
}

core::ErrorCode code_for(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return core::ErrorCode::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return core::ErrorCode::kCancelled;
    default:
      return core::ErrorCode::kNetwork;
  }
}

// Collects a whole body in memory.
class BufferSink : public ResponseSink {
 public:
  explicit BufferSink(Response& response) : response_(response) {}
  core::Status OnStart(long status, const Headers& headers, std::int64_t length) override {
    response_.status = status;
    response_.headers = headers;
    if (length > 0 && length < (64 << 20)) response_.body.reserve(static_cast<size_t>(length));
    return {};
  }
  core::Status OnData(std::string_view chunk) override {
    response_.body.append(chunk);
    return {};
  }

 private:
  Response& response_;
};

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

// Idle easy handles, reused LIFO so that sequential requests get the handle (and so the
// connection) of the request before; connections, TLS sessions and DNS answers are also shared
// between handles through one share object.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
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
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  CURL* Borrow() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Return(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  global_init();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

core::Result<long> HttpClient::Stream(const Request& request, ResponseSink& sink) {
  CURL* handle = pool_->Borrow();
  if (handle == nullptr) return core::fail("failed to create an HTTP handle");

  Exchange ex;
  ex.request = &request;
  ex.sink = &sink;
  ex.handle = handle;

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }

  curl_easy_setopt(handle, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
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

  CURLcode code = request.cancel != nullptr && request.cancel->cancelled()
                      ? CURLE_ABORTED_BY_CALLBACK
                      : curl_easy_perform(handle);
  // An answer without a body still reaches the sink.
  if (code == CURLE_OK && !ex.started) {
    if (auto status = ex.Start(); !status) ex.sink_error = status.error();
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  // The handle goes back to the pool only with our buffers detached from it.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(header_list);
  pool_->Return(handle);

  if (ex.sink_error) return core::fail(*ex.sink_error);
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK) detail = "request cancelled";
    return core::fail(
        core::Error(fmt::format("{} {}: {}", request.method, request.url, detail), code_for(code)));
  }
  return status;
}

core::Result<Response> HttpClient::Send(const Request& request) {
  Response response;
  BufferSink sink(response);
  ASSIGN_OR_RETURN(response.status, Stream(request, sink));
  return response;
}

}  // namespace net
