// An HTTPS file host that misbehaves on demand, for tests of interrupted downloads: it serves one
// file at "/file", answers a "Range: bytes=<first>-" request with 206 and the rest of the file (or,
// told to ignore ranges, with 200 and the whole file), and can cut its next answer short at a given
// byte of the file: by closing the connection, or by stalling until released or stopped. It
// records what each request asked for and how many body bytes it was sent.
//
//   FaultServer server("file content");
//   server.DropNextAt(6);
//   server.Start();
//   ... download server.url() ...
//   server.requests()  // {{"", 200, 6}, {"bytes=6-", 206, 6}}
//
// Thread-safety: every member may be called from any thread while the server runs; handlers run
// on the server's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/https_server.hpp"

namespace testing_support {

class FaultServer {
 public:
  explicit FaultServer(std::string content);
  // Releases every stalled answer and stops the server.
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  void Start();
  // The file's address.
  std::string url() const;

  // The next answer ends by closing the connection once the file's byte `offset` is reached.
  void DropNextAt(std::int64_t offset);
  // The next answer stops sending at the file's byte `offset` until Release (then closes).
  void StallNextAt(std::int64_t offset);
  // Whether an answer is stalled now; waits up to `timeout` for one.
  bool WaitForStall(std::chrono::milliseconds timeout);
  void Release();
  // Answers every request with 200 and the whole file, whatever range it asks for.
  void IgnoreRanges();

  struct Served {
    std::string range;  // the request's Range header, "" when none
    int status = 0;
    std::int64_t bytes = 0;  // body bytes sent
    bool operator==(const Served&) const = default;
  };
  std::vector<Served> requests() const;
  // Body bytes sent over all requests.
  std::int64_t BytesSent() const;

 private:
  enum class Fault { kNone, kDrop, kStall };
  void Handle(const httplib::Request& req, httplib::Response& res);

  const std::string content_;
  TestHttpsServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Fault next_ = Fault::kNone;
  std::int64_t fault_at_ = 0;
  bool ignore_ranges_ = false;
  bool stalled_ = false;
  bool released_ = false;
  std::vector<Served> requests_;
};

}  // namespace testing_support
