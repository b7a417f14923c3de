// The server's news list. A list that reads comes out sorted highest id first, with titles trimmed
// and each picture address a quoted value, so without a quote.
#include <algorithm>

#include "fuzz/fuzz_check.hpp"
#include "news/news.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::AsText(data, size));
  auto items = news::DecodeNewsList(body, "img.example");
  if (!items) {
    FUZZ_CHECK(!items.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(std::is_sorted(items->begin(), items->end(),
                            [](const auto& a, const auto& b) { return a.ID > b.ID; }));
  for (const news::NewsItem& item : *items) {
    FUZZ_CHECK(item.ImageURL.find('"') == std::string::npos);
    FUZZ_CHECK(item.Title.empty() || (item.Title.front() != ' ' && item.Title.back() != ' '));
  }
  return 0;
}
