// The loopback server's connection handling, in front of the HTTP layer: one thread accepts
// connections and collects each request head without blocking on any client; only a connection
// whose head has arrived in full goes to a bounded pool of worker threads. A client that connects
// and then dawdles costs a buffer, never a thread, and is dropped when its head time-out passes,
// so a flood of slow clients cannot keep the page's calls waiting.
//
// Event streams hold a worker for as long as the page is open, so they may take only part of the
// pool: the rest stays free for calls.
//
// Thread-safety: Start, StopAccepting and WaitServed are called by the owner; `serve` runs on the
// worker threads, many at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "platform/loopback_socket.hpp"

namespace shell::internal {

struct ConnectionLimits {
  int backlog = 1024;
  std::size_t workers = 32;        // at most this many requests are served at once
  std::size_t event_streams = 16;  // of which at most this many are event streams
  // Connections whose head is still arriving; beyond this the oldest is dropped.
  std::size_t waiting = 1024;
  std::size_t head_bytes = 16 * 1024;  // request line and headers
  std::chrono::milliseconds head_timeout{10000};
};

// What one request may take once its head has arrived.
struct RequestLimits {
  std::size_t max_body_bytes = 1024 * 1024;
  // Reading the body must finish within this.
  std::chrono::milliseconds read_timeout{10000};
  // A write that makes no progress for this long ends the answer.
  std::chrono::milliseconds write_timeout{30000};
};

// A request whose head has arrived; `head` holds every byte read so far (the head and perhaps
// the start of the body).
struct Arrival {
  platform::Socket socket;
  std::string head;
};

class ConnectionFront {
 public:
  using Serve = std::function<void(Arrival)>;

  // Listens on 127.0.0.1:<port> (0: a free one) and starts accepting.
  [[nodiscard]] static core::Result<std::unique_ptr<ConnectionFront>> Start(int port,
                                                                            ConnectionLimits limits,
                                                                            Serve serve);
  // Stops accepting and waits for every served request, however long that takes.
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  int port() const { return port_; }

  // Closes the listener and every connection not being served yet. Idempotent.
  void StopAccepting();
  // Waits up to `grace` for the requests being served; true when none is left.
  bool WaitServed(std::chrono::milliseconds grace);

 private:
  struct Waiting {
    Arrival arrival;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Job {
    Arrival arrival;
    bool event_stream = false;
  };

  ConnectionFront(platform::LoopbackListener listener, ConnectionLimits limits, Serve serve);
  void AcceptLoop();
  void AcceptWaiting();
  // Reads what a waiting connection sent; true when it is finished with (served or dropped).
  bool ReadHead(Waiting& waiting);
  void Dispatch(Arrival arrival);
  void WorkerLoop();
  // Answers at once with a short error and closes, for requests that are refused unread.
  static void Refuse(platform::Socket& socket, int status, std::string_view message);

  platform::LoopbackListener listener_;
  const ConnectionLimits limits_;
  const Serve serve_;
  const int port_;
  std::thread accept_thread_;
  std::deque<Waiting> waiting_;  // accept thread only

  core::Mutex mu_;
  core::CondVar work_cv_;  // a job was queued, or stopping
  core::CondVar idle_cv_;  // a job finished
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::size_t idle_workers_ GUARDED_BY(mu_) = 0;
  std::size_t busy_ GUARDED_BY(mu_) = 0;          // jobs being served
  std::size_t busy_streams_ GUARDED_BY(mu_) = 0;  // of which event streams
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Whether a request head asks for the event stream.
bool IsEventStreamRequest(std::string_view head);

}  // namespace shell::internal
