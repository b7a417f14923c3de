#include "shell/internal/connections.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace shell::internal {
namespace {

using Clock = std::chrono::steady_clock;

// How often the accept loop looks at the clock (head time-outs) and at a request to stop.
constexpr std::chrono::milliseconds kTick{50};
// Connections accepted in one go before the waiting ones get their turn again.
constexpr int kAcceptBatch = 256;

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

}  // namespace

bool IsEventStreamRequest(std::string_view head) {
  constexpr std::string_view kPrefix = "GET /events";
  // The byte after the path must end it, so "GET /events?x" counts as a stream and "GET
  // /eventsource" does not.
  return head.starts_with(kPrefix) && head.size() > kPrefix.size() &&
         (head[kPrefix.size()] == '?' || head[kPrefix.size()] == ' ');
}

core::Result<std::unique_ptr<ConnectionFront>> ConnectionFront::Start(int port,
                                                                      ConnectionLimits limits,
                                                                      Serve serve) {
  ASSIGN_OR_RETURN(auto listener, platform::LoopbackListener::Listen(port, limits.backlog));
  std::unique_ptr<ConnectionFront> front(
      new ConnectionFront(std::move(listener), limits, std::move(serve)));
  // The thread starts only once the object is fully built, and it keeps the raw pointer, which
  // stays valid when the unique_ptr moves to the caller.
  front->accept_thread_ = std::thread([front = front.get()] { front->AcceptLoop(); });
  return front;
}

ConnectionFront::ConnectionFront(platform::LoopbackListener listener, ConnectionLimits limits,
                                 Serve serve)
    : listener_(std::move(listener)),
      limits_(limits),
      serve_(std::move(serve)),
      port_(listener_.port()) {}

ConnectionFront::~ConnectionFront() {
  StopAccepting();
  std::vector<std::thread> workers;
  {
    core::MutexLock lock(mu_);
    idle_cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return busy_ == 0;
    });
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void ConnectionFront::StopAccepting() {
  std::deque<Job> dropped;
  {
    core::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(jobs_);  // closed below, outside the lock
  }
  work_cv_.NotifyAll();
  if (accept_thread_.joinable()) accept_thread_.join();
}

bool ConnectionFront::WaitServed(std::chrono::milliseconds grace) {
  std::vector<std::thread> workers;
  {
    core::MutexLock lock(mu_);
    if (!idle_cv_.WaitFor(mu_, grace, [&] {
          mu_.AssertHeld();
          return busy_ == 0;
        }))
      return false;
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  return true;
}

void ConnectionFront::AcceptLoop() {
  std::vector<platform::PollEntry> entries;
  for (;;) {
    {
      core::MutexLock lock(mu_);
      if (stopping_) break;
    }
    entries.clear();
    entries.push_back({listener_.native()});
    for (const Waiting& w : waiting_) entries.push_back({w.arrival.socket.native()});
    if (!platform::WaitReadable(entries, kTick)) {
      std::this_thread::sleep_for(kTick);  // never spin on a failing wait
      continue;
    }
    // Heads first (the entries match waiting_ as it was), then new connections.
    std::vector<bool> done(waiting_.size(), false);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (entries[i + 1].readable) done[i] = ReadHead(waiting_[i]);
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (!done[i] && waiting_[i].deadline <= now) {
        Refuse(waiting_[i].arrival.socket, 408, "the request took too long to arrive");
        done[i] = true;
      }
    }
    std::size_t i = 0;
    std::erase_if(waiting_, [&](const Waiting&) { return done[i++]; });
    if (entries[0].readable) AcceptWaiting();
  }
  waiting_.clear();  // closes every connection still sending its head
}

void ConnectionFront::AcceptWaiting() {
  for (int n = 0; n < kAcceptBatch; ++n) {
    auto accepted = listener_.Accept();
    if (!accepted) {
      // Out of descriptors, most likely: give up the oldest dawdler and let the system breathe.
      if (!waiting_.empty()) waiting_.pop_front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (!accepted->has_value()) return;
    // New connections go to the back, so the front is the one that has waited longest.
    if (waiting_.size() >= limits_.waiting) waiting_.pop_front();
    waiting_.push_back({Arrival{std::move(**accepted), {}}, Clock::now() + limits_.head_timeout});
  }
}

bool ConnectionFront::ReadHead(Waiting& waiting) {
  std::string& head = waiting.arrival.head;
  char buffer[4096];
  auto received = waiting.arrival.socket.Receive(buffer, std::chrono::milliseconds(0));
  // A time-out only means that nothing has arrived yet, so the connection stays; any other failure
  // ends it.
  if (!received) return !received.error().is(core::ErrorCode::kTimeout);
  if (*received == 0) return true;  // the client left
  // The blank line may be split between two reads, so the search starts three bytes back. With 100
  // bytes ending in "\r\n\r", it starts at 97 and finds the end when "\n" arrives.
  const std::size_t searched = head.size() >= 3 ? head.size() - 3 : 0;
  head.append(buffer, *received);
  if (head.find("\r\n\r\n", searched) != std::string::npos) {
    Dispatch(std::move(waiting.arrival));
    return true;
  }
  // Checked after the search, so a head that completes with this read is served even if it, or
  // body bytes read with it, passes the limit.
  if (head.size() > limits_.head_bytes) {
    Refuse(waiting.arrival.socket, 431, "the request head is too large");
    return true;
  }
  return false;
}

void ConnectionFront::Dispatch(Arrival arrival) {
  const bool event_stream = IsEventStreamRequest(arrival.head);
  {
    core::MutexLock lock(mu_);
    if (stopping_) return;
    if (jobs_.size() >= limits_.waiting) {
      return Refuse(arrival.socket, 503, "the launcher is too busy to answer");
    }
    const std::size_t queued_streams =
        std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.event_stream; });
    if (event_stream && busy_streams_ + queued_streams >= limits_.event_streams) {
      return Refuse(arrival.socket, 503, "too many event streams are open");
    }
    jobs_.push_back({std::move(arrival), event_stream});
    if (jobs_.size() > idle_workers_ && workers_.size() < limits_.workers) {
      workers_.emplace_back([this] { WorkerLoop(); });
    }
  }
  work_cv_.NotifyOne();
}

void ConnectionFront::WorkerLoop() {
  for (;;) {
    Job job;
    {
      core::MutexLock lock(mu_);
      ++idle_workers_;
      work_cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return stopping_ || !jobs_.empty();
      });
      --idle_workers_;
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      if (job.event_stream) ++busy_streams_;
    }
    serve_(std::move(job.arrival));
    core::MutexLock lock(mu_);
    --busy_;
    if (job.event_stream) --busy_streams_;
    idle_cv_.NotifyAll();
  }
}

void ConnectionFront::Refuse(platform::Socket& socket, int status, std::string_view message) {
  core::json::Value body = core::json::Value::object();
  body["error"] = std::string(message);
  const std::string text = core::json::WriteCompact(body);
  const std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, ReasonPhrase(status), text.size(), text);
  // Best effort, never waiting: the client is refused either way.
  core::IgnoreError(socket.Send(response, std::chrono::milliseconds(0)));
  socket.ShutdownWrite();
  socket.Close();
}

}  // namespace shell::internal
