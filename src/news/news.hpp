// news::Service: fetches the server's news list ("/news.json" on the CDN) and reduces each article
// to what the main screen shows: number, trimmed title, one picture taken from the article's HTML
// (the first on the preferred image host, else the first of any host) and date, highest number
// first.
//
// Thread-safety: the service keeps no state between calls; call FetchNews from any thread. The
// compiled image pattern is shared and read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace net {
class HttpClient;
}

namespace news {

// One article as the page receives it.
struct NewsItem {
  std::int64_t ID = 0;
  std::string Title;
  std::string ImageURL;
  std::string CreatedAt;
};

// {"id": ..., "title": ..., "imageUrl": ..., "created_at": ...}
core::json::Value ToJson(const NewsItem& item);

// The first image source of `html` whose address contains `preferred_host` (case counts), else the
// first image source, else "". Sources are the double-quoted values of src="..." attributes (also
// of names ending in src, such as data-src), returned exactly as written.
std::string ExtractPreferredImageUrl(std::string_view html, std::string_view preferred_host);

// The server's news list as the main screen shows it, highest id first. Only the first JSON value
// of `body` is read.
[[nodiscard]] core::Result<std::vector<NewsItem>> DecodeNewsList(const std::string& body,
                                                                 std::string_view image_host);

// The most a news answer may bring once decoded: a news list is a few KiB; an endless or
// over-inflated answer stops here with "response body exceeds the limit of 8 MiB".
inline constexpr std::int64_t kMaxNewsBytes = std::int64_t{8} << 20;

struct Options {
  std::string cdn_url;     // scheme and host, no trailing slash
  std::string image_host;  // the preferred image host
  // The whole fetch: connecting, waiting, reading the body.
  std::chrono::milliseconds deadline{10'000};
};

class Service {
 public:
  Service(std::shared_ptr<net::HttpClient> client, Options options);

  // The news list, highest id first (possibly empty), or the failure (also logged).
  [[nodiscard]] core::Result<std::vector<NewsItem>> FetchNews() const;

 private:
  std::shared_ptr<net::HttpClient> client_;
  Options options_;
};

}  // namespace news
