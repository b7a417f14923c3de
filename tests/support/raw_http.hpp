// HTTP over plain sockets to 127.0.0.1, for tests that must send what a well-behaved client never
// would (half a request, an endless body) or watch an event stream byte by byte. Every wait is
// bounded.
//
// Thread-safety: free functions may run on any threads at once; an EventStreamReader is used by
// the thread that made it (its own reading thread aside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

using RawClock = std::chrono::steady_clock;

// Connects to 127.0.0.1:port within `timeout`; a descriptor, or -1.
int RawConnect(int port, std::chrono::milliseconds timeout);
// Sends everything before the deadline; false when it could not.
bool RawSendAll(int fd, std::string_view data, RawClock::time_point deadline);

struct RawAnswer {
  int status = 0;     // 0: no status line arrived
  std::string error;  // what went wrong on the client's side ("reset", "timed out", ...)
  std::string text;   // everything received
  std::chrono::milliseconds elapsed{0};
  // The body, after the head.
  std::string body() const;
};

// Reads until the server closes the connection or the deadline passes.
void RawReadAnswer(int fd, RawAnswer& answer, RawClock::time_point deadline);
// One request on a connection of its own.
RawAnswer RawCall(int port, std::string_view request, std::chrono::milliseconds timeout);

// A POST request with a JSON body and the headers the page sends.
std::string RawPost(int port, std::string_view path, std::string_view token, std::string_view body);

// Reads one event stream (GET /events) on a thread of its own until told to leave; then it
// closes the connection, as a page that goes away does.
class EventStreamReader {
 public:
  EventStreamReader(int port, const std::string& token);
  ~EventStreamReader();
  EventStreamReader(const EventStreamReader&) = delete;
  EventStreamReader& operator=(const EventStreamReader&) = delete;

  // Whether `needle` arrived within 10 seconds.
  bool WaitFor(std::string_view needle);
  void Leave();
  std::string text();

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool leave_ = false;
  std::thread thread_;
};

}  // namespace testing_support
