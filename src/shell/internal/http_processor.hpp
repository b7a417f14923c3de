// The HTTP layer of the loopback server: cpp-httplib's request parsing, routing, range requests
// and response writing, run over connections that ConnectionFront accepted. httplib's own accept
// loop is never used: it has a listen backlog of 5, one thread per connection (or a fixed pool
// any slow client can fill) and no bound on a chunked request body. Here every read goes through
// SocketStream, which stops after the body limit and at a deadline, so no request can make the
// server buffer or wait without end.
//
// Relies on two parts of httplib 0.11 beyond its public interface, both protected members meant
// for subclasses: process_request (one request on a stream) and svr_sock_ (chunked answers run
// while it is valid).
//
// Thread-safety: register routes before the first Serve; Serve runs on many threads at once.
#pragma once

#include <httplib.h>

#include "shell/internal/connections.hpp"

namespace shell::internal {

class HttpProcessor final : public httplib::Server {
 public:
  explicit HttpProcessor(RequestLimits limits);

  // Answers the one request of `arrival` and closes the connection.
  void Serve(Arrival arrival);
  // Ends every chunked answer (the event streams) at its next write.
  void StopStreams();

  const RequestLimits& limits() const { return limits_; }

 private:
  const RequestLimits limits_;
};

}  // namespace shell::internal
