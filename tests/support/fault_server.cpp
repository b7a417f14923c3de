/*
 * Serves one in-memory file over HTTPS and breaks off a chosen answer partway. A test arms a
 * fault, the next request takes it, and the content provider sends up to the fault's byte before
 * it closes or stalls. The armed fault, the stall flags and the request records are shared between
 * the test and the server's threads under mu_.
 */
#include "tests/support/fault_server.hpp"

#include <algorithm>
#include <utility>

namespace testing_support {

FaultServer::FaultServer(std::string content) : content_(std::move(content)) {
  server_.raw().Get(
      "/file", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

// Release comes first because a stalled handler would otherwise keep a server thread waiting while
// Stop joins.
FaultServer::~FaultServer() {
  Release();
  server_.Stop();
}

void FaultServer::Start() {
  server_.Start();
}

std::string FaultServer::url() const {
  return server_.url() + "/file";
}

void FaultServer::DropNextAt(std::int64_t offset) {
  std::lock_guard lock(mu_);
  next_ = Fault::kDrop;
  fault_at_ = offset;
}

void FaultServer::StallNextAt(std::int64_t offset) {
  std::lock_guard lock(mu_);
  next_ = Fault::kStall;
  fault_at_ = offset;
  // Clears an earlier Release, which would let the new stall pass straight through.
  released_ = false;
}

bool FaultServer::WaitForStall(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_; });
}

void FaultServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FaultServer::IgnoreRanges() {
  std::lock_guard lock(mu_);
  ignore_ranges_ = true;
}

std::vector<FaultServer::Served> FaultServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::int64_t FaultServer::BytesSent() const {
  std::lock_guard lock(mu_);
  std::int64_t sum = 0;
  for (const Served& s : requests_) sum += s.bytes;
  return sum;
}

void FaultServer::Handle(const httplib::Request& req, httplib::Response& res) {
  const auto size = static_cast<std::int64_t>(content_.size());
  const std::string range = req.get_header_value("Range");
  std::int64_t first = 0;
  bool partial = false;
  std::size_t index = 0;
  Fault fault = Fault::kNone;
  std::int64_t fault_at = 0;
  {
    std::lock_guard lock(mu_);
    if (!ignore_ranges_ && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
      // Drops "bytes=" and the final dash: "bytes=6-" has 8 characters, so one is left, "6".
      // Ranges with an end, such as "bytes=0-99", get the whole file.
      first = std::stoll(range.substr(6, range.size() - 7));
      partial = true;
    }
    // Taking the fault under the lock gives it to exactly one request.
    fault = std::exchange(next_, Fault::kNone);
    fault_at = fault_at_;
    // An index stays valid when later requests make the vector grow; a reference might not.
    index = requests_.size();
    requests_.push_back({range, partial ? 206 : 200, 0});
  }
  // The range is answered here, not by the library.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (first > size) {
    res.status = 416;
    std::lock_guard lock(mu_);
    requests_[index].status = 416;
    return;
  }
  res.status = partial ? 206 : 200;
  if (partial) {
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
  }
  // A fault before the range's start sends nothing. With 12 bytes, a fault at 6 and no range, 12
  // are promised and 6 sent.
  const std::int64_t stop = fault == Fault::kNone ? size : std::clamp(fault_at, first, size);
  res.set_content_provider(
      static_cast<std::size_t>(size - first), "application/octet-stream",
      [this, first, stop, fault, index](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The offset counts from the start of the body, not of the file.
        const std::int64_t at = first + static_cast<std::int64_t>(offset);
        if (at < stop) {
          const auto n = static_cast<std::size_t>(std::min<std::int64_t>(stop - at, 16384));
          if (!sink.write(content_.data() + at, n)) return false;
          std::lock_guard lock(mu_);
          requests_[index].bytes += static_cast<std::int64_t>(n);
          return true;
        }
        if (fault == Fault::kStall) {
          std::unique_lock lock(mu_);
          stalled_ = true;
          cv_.notify_all();
          // Waiting gives up mu_, so Release and the getters can still take it.
          cv_.wait(lock, [&] { return released_; });
          stalled_ = false;
        }
        return false;  // closes the connection short of the promised length
      });
}

}  // namespace testing_support
