#include "net/fetch.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace net {
namespace {

// Keeps a 200 answer's body in pieces; any other status stops the exchange before the body.
class PiecesSink : public ResponseSink {
 public:
  explicit PiecesSink(std::size_t piece_bytes)
      : piece_bytes_(piece_bytes == 0 ? std::numeric_limits<std::size_t>::max() : piece_bytes) {}

  core::Status OnStart(long status, const Headers&, std::int64_t) override {
    // Noted before the refusal, because FetchPieces reads it afterwards. The "status" error below
    // only stops the exchange; the caller gets wording.status instead.
    status_ = status;
    if (status != 200) return core::Fail(core::Error("status", core::ErrorCode::kHttpStatus));
    return core::Ok();
  }
  core::Status OnData(std::string_view chunk) override {
    while (!chunk.empty()) {
      // A full piece is never appended to, so n below is at least 1 and the loop ends. With pieces
      // of 4 bytes, chunks of 6 and then 3 bytes give pieces of 4, 4 and 1.
      if (pieces_.empty() || pieces_.back().size() >= piece_bytes_) NewPiece(chunk.size());
      std::string& piece = pieces_.back();
      const std::size_t n = std::min(chunk.size(), piece_bytes_ - piece.size());
      piece.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    return core::Ok();
  }
  long status() const { return status_; }
  std::vector<std::string>& pieces() { return pieces_; }

 private:
  void NewPiece(std::size_t wanted) {
    std::string& piece = pieces_.emplace_back();
    // A bounded piece reserves its full size at once, so appends do not move it. The unbounded
    // size could not be reserved.
    if (piece_bytes_ != std::numeric_limits<std::size_t>::max()) {
      piece.reserve(std::max(wanted, piece_bytes_));
    }
  }

  std::size_t piece_bytes_;
  long status_ = 0;
  std::vector<std::string> pieces_;
};

core::Error Worded(const std::string& context, const core::Error& cause) {
  return context.empty() ? cause : core::Error::Wrap(context, cause);
}

}  // namespace

core::Result<std::vector<std::string>> FetchPieces(HttpClient& client, const Request& request,
                                                   const FetchWording& wording,
                                                   std::size_t piece_bytes) {
  PiecesSink sink(piece_bytes);
  auto streamed = client.Stream(request, sink);
  // Comes before the check of `streamed`: a refused status makes Stream fail too, and would
  // otherwise be worded as a failure to send. Zero means OnStart was never reached.
  if (sink.status() != 0 && sink.status() != 200) {
    return core::Fail(wording.status(sink.status()));
  }
  if (!streamed) {
    return core::Fail(Worded(sink.status() == 200 ? wording.read : wording.send, streamed.error()));
  }
  return std::move(sink.pieces());
}

core::Result<std::string> Fetch(HttpClient& client, const Request& request,
                                const FetchWording& wording) {
  ASSIGN_OR_RETURN(std::vector<std::string> pieces, FetchPieces(client, request, wording, 0));
  // A 200 with an empty body leaves no piece at all, so front() needs this guard.
  return pieces.empty() ? std::string() : std::move(pieces.front());
}

core::Status CheckRequestUrl(std::string_view url) {
  std::size_t host = 0;
  if (core::EqualFold(url.substr(0, 8), "https://")) {
    host = 8;
  } else if (core::EqualFold(url.substr(0, 7), "http://")) {
    host = 7;
  } else {
    return core::Fail(core::Error(fmt::format("unsupported protocol in URL \"{}\"", url),
                                  core::ErrorCode::kInvalidInput));
  }
  if (host >= url.size() || url[host] == '/') {
    return core::Fail(
        core::Error(fmt::format("no host in URL \"{}\"", url), core::ErrorCode::kInvalidInput));
  }
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fail the test against ' '.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) {
      return core::Fail(core::Error(fmt::format("invalid character in URL \"{}\"", url),
                                    core::ErrorCode::kInvalidInput));
    }
  }
  return core::Ok();
}

}  // namespace net
