#include "news/news.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <sstream>

#include "core/text.hpp"
#include "logger/logger.hpp"
#include "net/http_client.hpp"

namespace news {
namespace {

// One article as the server writes it. "thumbnail" is read but not used.
struct RawNewsItem {
  std::string Thumbnail;
  std::int64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string CreatedAt;
};

core::Status ReadJson(const core::json::Value& value, RawNewsItem& item) {
  core::json::ObjectReader r(value, "news item", core::json::KeyMatch::kCaseInsensitive);
  r.read("thumbnail", item.Thumbnail)
      .read("id", item.ID)
      .read("title", item.Title)
      .read("content", item.Content)
      .read("created_at", item.CreatedAt);
  return r.status();
}

// Compiled once and shared. Latin-1 makes the pattern work on bytes, so an address with bytes
// that are not valid UTF-8 is still captured exactly as written.
const re2::RE2& SourcePattern() {
  static const re2::RE2 kPattern(R"re(src="([^"]+)")re", [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return options;
  }());
  return kPattern;
}

// The first JSON value of the body; whatever follows it is not read.
core::Result<core::json::Value> DecodeFirstValue(const std::string& body) {
  try {
    std::istringstream in(body);
    core::json::Value value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string_view message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.") && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    return core::Fail(core::Error(std::string(message), core::ErrorCode::kInvalidInput));
  }
}

// Keeps a 200 answer's body; any other status stops the exchange before the body is read.
class NewsSink : public net::ResponseSink {
 public:
  core::Status OnStart(long status, const net::Headers&, std::int64_t) override {
    status_ = status;
    if (status != 200) return core::Fail(core::Error("status", core::ErrorCode::kHttpStatus));
    return {};
  }
  core::Status OnData(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

// What a request needs of its address: something to send, without spaces or control characters.
core::Status CheckRequestURL(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return core::Fail("invalid news address \"{}\": not an http or https address", url);
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return core::Fail("invalid news address \"{}\": it contains spaces or control characters",
                        url);
    }
  }
  return core::Ok();
}

}  // namespace

core::json::Value ToJson(const NewsItem& item) {
  return core::json::Value{{"id", item.ID},
                           {"title", item.Title},
                           {"imageUrl", item.ImageURL},
                           {"created_at", item.CreatedAt}};
}

std::string ExtractPreferredImageUrl(std::string_view html, std::string_view preferred_host) {
  re2::StringPiece rest(html.data(), html.size());
  re2::StringPiece source;
  std::string first;
  bool found = false;
  while (re2::RE2::FindAndConsume(&rest, SourcePattern(), &source)) {
    const std::string_view address(source.data(), source.size());
    if (address.find(preferred_host) != std::string_view::npos) return std::string(address);
    if (!found) {
      first = address;
      found = true;
    }
  }
  return first;
}

core::Result<std::vector<NewsItem>> DecodeNewsList(const std::string& body,
                                                   std::string_view image_host) {
  ASSIGN_OR_RETURN(const core::json::Value value, DecodeFirstValue(body));
  std::vector<RawNewsItem> raw;
  RETURN_IF_ERROR(core::json::ReadValue(value, raw, "news"));
  std::vector<NewsItem> items;
  items.reserve(raw.size());
  for (RawNewsItem& r : raw) {
    items.push_back({r.ID, std::string(core::TrimSpace(r.Title)),
                     ExtractPreferredImageUrl(r.Content, image_host), std::move(r.CreatedAt)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const NewsItem& a, const NewsItem& b) { return a.ID > b.ID; });
  return items;
}

Service::Service(std::shared_ptr<net::HttpClient> client, Options options)
    : client_(std::move(client)), options_(std::move(options)) {}

core::Result<std::vector<NewsItem>> Service::FetchNews() const {
  net::Request request;
  request.url = options_.cdn_url + "/news.json";
  request.timeout = options_.deadline;
  if (auto valid = CheckRequestURL(request.url); !valid) {
    logger::Errorf("Failed to create news request: {}", valid.error());
    return core::Fail(valid.error());
  }

  NewsSink sink;
  auto streamed = client_->Stream(request, sink);
  if (sink.status() != 0 && sink.status() != 200) {
    logger::Errorf("Unexpected news status code: {}", sink.status());
    return core::Fail(core::Error(fmt::format("unexpected news status code: {}", sink.status()),
                                  core::ErrorCode::kHttpStatus));
  }
  if (!streamed && sink.status() != 200) {
    logger::Errorf("Failed to fetch news: {}", streamed.error());
    return core::Fail(streamed.error());
  }
  // A body cut short (or past the deadline) fails its decoding.
  auto items = streamed ? DecodeNewsList(sink.body(), options_.image_host)
                        : core::Result<std::vector<NewsItem>>(core::Fail(streamed.error()));
  if (!items) {
    logger::Errorf("Failed to decode news response: {}", items.error());
    return core::Fail(items.error());
  }
  return items;
}

}  // namespace news
