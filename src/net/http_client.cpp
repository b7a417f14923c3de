#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "core/mutex.hpp"
#include "core/text.hpp"
#include "net/internal/exchange.hpp"

namespace net {
namespace {

std::string FormatLimit(std::int64_t limit) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = kKiB * 1024;
  if (limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  if (limit % kKiB == 0) return fmt::format("{} KiB", limit / kKiB);
  return fmt::format("{} bytes", limit);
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
  std::array<core::Mutex, CURL_LOCK_DATA_LAST> share_locks;

  // curl takes a share lock in one call and gives it back in another, which the analysis cannot
  // follow.
  static void LockShare(CURL*, curl_lock_data data, curl_lock_access,
                        void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(user)->share_locks[data].Lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(user)->share_locks[data].Unlock();
  }

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    core::MutexLock lock(mu);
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
  internal::GlobalInit();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

core::Result<long> HttpClient::Stream(const Request& request, ResponseSink& sink) {
  CURL* handle = pool_->Borrow();
  if (handle == nullptr) return core::Fail("failed to create an HTTP handle");

  internal::Exchange ex;
  ex.request = &request;
  ex.sink = &sink;
  ex.handle = handle;
  ex.max_body_bytes = request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  internal::Configure(handle, request, options_, header_list, error_buffer, ex);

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
    return core::Fail(internal::ExchangeError(request, code, error_buffer));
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
