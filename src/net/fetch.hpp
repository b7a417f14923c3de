// net::Fetch: the one way a module asks for a resource whose only good answer is a 200 with a body
// (a patchlist, the news, the launcher's update manifest, an API answer). Each module keeps its
// own wording of the three ways a fetch fails; the sorting into them lives here.
//
// Thread-safety: free functions; safe from any thread as the HttpClient is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace net {

// How a module words a failed fetch. An empty text passes the cause on unchanged.
struct FetchWording {
  // No answer came back: the request could not be sent, or no status line arrived.
  std::string send;
  // A 200 answer whose body could not be read to its end (cut short, too slow, over the limit).
  std::string read;
  // An answer other than 200, whose body is never read.
  std::function<core::Error(long status)> status;
};

// Fetches the request's 200 body in pieces of at most `piece_bytes` each, so a large text is
// never copied into one growing string; bounded by the request's (else the client's) limit.
[[nodiscard]] core::Result<std::vector<std::string>> FetchPieces(HttpClient& client,
                                                                 const Request& request,
                                                                 const FetchWording& wording,
                                                                 std::size_t piece_bytes);

// Fetches the request's 200 body whole.
[[nodiscard]] core::Result<std::string> Fetch(HttpClient& client, const Request& request,
                                              const FetchWording& wording);

// What a request needs of its address: http or https (any case), a host, and no spaces or control
// characters. Fails with kInvalidInput.
[[nodiscard]] core::Status CheckRequestUrl(std::string_view url);

}  // namespace net
