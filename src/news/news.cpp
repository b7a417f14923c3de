#include "news/news.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <sstream>

#include "core/text.hpp"
#include "logger/logger.hpp"
#include "net/fetch.hpp"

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
  r.Read("thumbnail", item.Thumbnail)
      .Read("id", item.ID)
      .Read("title", item.Title)
      .Read("content", item.Content)
      .Read("created_at", item.CreatedAt);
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
    // Both conditions must hold before anything is cut, so a message without the prefix is passed
    // on whole. The 2 covers the "] " itself.
    if (auto end = message.find("] "); message.starts_with("[json.") && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    return core::Fail(core::Error(std::string(message), core::ErrorCode::kInvalidInput));
  }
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
  // Each match moves `rest` past itself, so the loop ends with the text. The pattern needs at
  // least one character between the quotes, which is why src="" is passed over.
  while (re2::RE2::FindAndConsume(&rest, SourcePattern(), &source)) {
    const std::string_view address(source.data(), source.size());
    // A preferred address ends the search at once, even when other sources came before it. An
    // empty `preferred_host` is found in any address, so the first source wins.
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
  // A JSON null reads as an empty list; an object in place of the array is an error.
  RETURN_IF_ERROR(core::json::ReadValue(value, raw, "news"));
  std::vector<NewsItem> items;
  items.reserve(raw.size());
  for (RawNewsItem& r : raw) {
    // The picture address is a string of its own, so nothing in the result points into `raw`,
    // which ends with this function. The loop variable is not const so that the date can be moved
    // out.
    items.push_back({r.ID, std::string(core::TrimSpace(r.Title)),
                     ExtractPreferredImageUrl(r.Content, image_host), std::move(r.CreatedAt)});
  }
  // Ids 3, 10, 7 come out as 10, 7, 3. Being stable, the sort leaves articles with equal ids in
  // the server's order.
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
  if (auto valid = net::CheckRequestUrl(request.url); !valid) {
    const core::Error error =
        core::Error::Wrap(fmt::format("invalid news address \"{}\"", request.url), valid.error());
    logger::Errorf("Failed to create news request: {}", error);
    return core::Fail(error);
  }
  // An endless or over-inflated answer ends at the limit, within the deadline.
  request.max_body_bytes = kMaxNewsBytes;
  long refused_status = 0;
  const net::FetchWording wording{.status = [&refused_status](long status) {
    refused_status = status;
    return core::Error(fmt::format("unexpected news status code: {}", status),
                       core::ErrorCode::kHttpStatus);
  }};
  auto body = net::Fetch(*client_, request, wording);
  if (!body) {
    if (refused_status != 0) {
      logger::Errorf("Unexpected news status code: {}", refused_status);
    } else {
      logger::Errorf("Failed to fetch news: {}", body.error());
    }
    return core::Fail(body.error());
  }
  auto items = DecodeNewsList(*body, options_.image_host);
  if (!items) {
    logger::Errorf("Failed to decode news response: {}", items.error());
    return core::Fail(items.error());
  }
  return items;
}

}  // namespace news
