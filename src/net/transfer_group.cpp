/*
 * Runs many curl exchanges on one multi handle, all on the caller's thread. Add builds an Active,
 * configures its handle and stores it by id; Run resumes held exchanges, lets curl move data, and
 * turns each completion message into a Finished before freeing the Active. Callbacks fire inside
 * curl_multi_perform or curl_easy_pause, so sinks and the hold are called only during Run and
 * Send. Each Active stays on the heap at a fixed address because curl keeps pointers into it.
 */
#include "net/transfer_group.hpp"

#include <curl/curl.h>

#include <array>
#include <unordered_map>

#include "net/internal/exchange.hpp"

namespace net {

namespace {

// Whatever is neither 1.0, 1.1 nor 2, including the 0 curl gives when no answer came, is kUnknown.
HttpVersion VersionOf(CURL* handle) {
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0) return HttpVersion::kHttp2;
  if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) {
    return HttpVersion::kHttp1;
  }
  return HttpVersion::kUnknown;
}

}  // namespace

// One exchange in flight: the handle and the buffers curl points into.
struct Active {
  std::uint64_t id = 0;
  CURL* handle = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  internal::Exchange ex;
};

struct TransferGroup::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<Active>> active;
  long connections = 0;
  std::function<bool(std::size_t)> hold;

  // Lets the held exchanges go on once the hold has ended; curl may hand them data at once.
  void Release() {
    if (!hold || hold(0)) return;
    for (auto& [id, a] : active) {
      if (!a->ex.held) continue;
      // Cleared before the resume, because curl_easy_pause may call OnBody at once, and that may
      // hold the exchange again; clearing it afterwards would lose the new hold.
      a->ex.held = false;
      curl_easy_pause(a->handle, CURLPAUSE_CONT);
      // The data just delivered may have brought the hold back, so the rest stay paused until a
      // later Release.
      if (hold(0)) return;
    }
  }

  // The handle leaves the multi before it is freed, and the header list goes last because the
  // handle refers to it. The entry stays in `active`: callers erase it afterwards, which lets the
  // destructor call this while iterating.
  void Drop(Active& a) {
    curl_multi_remove_handle(multi, a.handle);
    curl_easy_cleanup(a.handle);
    curl_slist_free_all(a.header_list);
  }
};

TransferGroup::TransferGroup(ClientOptions options, GroupOptions group)
    : impl_(std::make_unique<Impl>()) {
  internal::GlobalInit();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, group.max_host_connections);
}

TransferGroup::~TransferGroup() {
  for (auto& [id, a] : impl_->active) impl_->Drop(*a);
  curl_multi_cleanup(impl_->multi);
}

core::Status TransferGroup::Add(std::uint64_t id, const Request& request, ResponseSink& sink) {
  auto a = std::make_unique<Active>();
  a->id = id;
  a->handle = curl_easy_init();
  if (a->handle == nullptr) return core::Fail("failed to create an HTTP handle");
  a->ex.request = &request;
  a->ex.sink = &sink;
  a->ex.handle = a->handle;
  a->ex.hold = &impl_->hold;
  // Zero in both places means no limit here, even for a BufferSink, which then applies its own.
  a->ex.max_body_bytes =
      request.max_body_bytes > 0 ? request.max_body_bytes : impl_->options.max_body_bytes;
  for (const auto& [name, value] : request.headers) {
    a->header_list = curl_slist_append(a->header_list, (name + ": " + value).c_str());
  }
  internal::Configure(a->handle, request, impl_->options, a->header_list, a->error_buffer.data(),
                      a->ex);
  // No waiting for a connection to show whether it multiplexes (CURLOPT_PIPEWAIT): without a
  // protocol negotiated at the handshake that is known only once its first answer arrives, and a
  // slow first answer would hold every other exchange. The first few open connections of their
  // own; the later ones share them once they are known to multiplex.
  curl_easy_setopt(a->handle, CURLOPT_PRIVATE, a.get());
  if (curl_multi_add_handle(impl_->multi, a->handle) != CURLM_OK) {
    curl_easy_cleanup(a->handle);
    curl_slist_free_all(a->header_list);
    return core::Fail("failed to start an HTTP exchange");
  }
  impl_->active.emplace(id, std::move(a));
  return {};
}

void TransferGroup::Remove(std::uint64_t id) {
  auto it = impl_->active.find(id);
  if (it == impl_->active.end()) return;
  impl_->Drop(*it->second);
  impl_->active.erase(it);
}

// Waits at most once, and not at all when the first pass ended something or nothing is in flight.
// The poll also returns on socket activity, so an empty result can come back before `wait` is
// over.
std::vector<TransferGroup::Finished> TransferGroup::Run(std::chrono::milliseconds wait) {
  impl_->Release();
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  std::vector<Finished> finished;
  auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Active* a = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &a);
      // The message belongs to curl and is no longer valid once Drop removes the handle, so its
      // result is copied first.
      const CURLcode code = msg->data.result;
      long opened = 0;
      curl_easy_getinfo(a->handle, CURLINFO_NUM_CONNECTS, &opened);
      // Connections are counted as exchanges end. One that reused an open connection adds 0.
      impl_->connections += opened;
      Finished done{.id = a->id, .result = a->ex.Status(), .version = VersionOf(a->handle)};
      // The callback's own error goes first: a body over the limit reaches curl as a mere write
      // error, which would be reported as kNetwork.
      if (a->ex.stop_error) {
        done.result = core::Fail(*a->ex.stop_error);
      } else if (code != CURLE_OK) {
        done.result =
            core::Fail(internal::ExchangeError(*a->ex.request, code, a->error_buffer.data()));
      }
      finished.push_back(std::move(done));
      // Copied because the erase destroys the Active that holds the id.
      const std::uint64_t id = a->id;
      impl_->Drop(*a);
      impl_->active.erase(id);
    }
  };
  collect();
  if (!finished.empty() || impl_->active.empty()) return finished;
  curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  // The hold may have ended during the poll; asking again here saves the held exchanges a whole
  // further Run.
  impl_->Release();
  curl_multi_perform(impl_->multi, &running);
  collect();
  return finished;
}

void TransferGroup::Send() {
  // Completions stay queued inside curl, since only Run reads its messages.
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
}

void TransferGroup::SetHold(std::function<bool(std::size_t)> hold) {
  impl_->hold = std::move(hold);
}

void TransferGroup::Wake() {
  curl_multi_wakeup(impl_->multi);
}

std::size_t TransferGroup::size() const {
  return impl_->active.size();
}

long TransferGroup::connections_opened() const {
  return impl_->connections;
}

}  // namespace net
