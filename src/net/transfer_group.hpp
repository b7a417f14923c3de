// net::TransferGroup: many exchanges in flight at once, driven from one thread. Over TLS with a
// server that offers HTTP/2 the exchanges to one host share its connections (one stream each);
// otherwise each takes a connection of its own, at most `max_host_connections` per host (more
// wait inside the group for one to come free). Connections stay open from exchange to exchange.
// Options, certificates and the body limit are those of HttpClient.
//
// Thread-safety: a group belongs to the thread that made it; only Wake may be called from others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace net {

struct GroupOptions {
  long max_host_connections = 8;
};

// The HTTP version an exchange was answered with.
enum class HttpVersion { kUnknown, kHttp1, kHttp2 };

class TransferGroup {
 public:
  // An exchange that has ended: its id and the same result HttpClient::Stream gives.
  struct Finished {
    std::uint64_t id = 0;
    core::Result<long> result;
    HttpVersion version = HttpVersion::kUnknown;
  };

  explicit TransferGroup(ClientOptions options = {}, GroupOptions group = {});
  ~TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  // Starts an exchange under `id` (unique among those in flight). `request` and `sink` must stay
  // alive until it has finished or been removed.
  [[nodiscard]] core::Status Add(std::uint64_t id, const Request& request, ResponseSink& sink);
  // Stops an exchange in flight at once; it reports nothing. Unknown ids are ignored.
  void Remove(std::uint64_t id);
  // Moves the exchanges on for at most `wait` (less once one has ended or Wake was called) and
  // returns those that ended.
  std::vector<Finished> Run(std::chrono::milliseconds wait);
  // Moves the exchanges on without waiting: the requests of those just added are sent now. What
  // ends meanwhile is returned by the next Run.
  void Send();
  // Asked with the size of each piece of a body before it is handed to its sink: while it says
  // true the exchanges are held (nothing more is read from their connections, so the servers slow
  // down to match) and each Run asks again (with size 0) before it lets them go on.
  void SetHold(std::function<bool(std::size_t)> hold);
  // Cuts a Run's wait short; may be called from any thread.
  void Wake();
  std::size_t size() const;
  // Connections opened so far.
  long connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
