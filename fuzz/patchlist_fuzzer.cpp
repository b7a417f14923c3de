// A patchlist or manifest.json text: the publisher's list, the server's list and the local manifest
// all go through patchlist::Decode. Reading never crashes, a list that was read writes back to a
// text that reads as the same list, and the manifest's own writer makes exactly that text.
#include "core/json.hpp"
#include "filelist/filelist.hpp"
#include "fuzz/fuzz_check.hpp"
#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = patchlist::Decode(fuzz::AsText(data, size));
  if (!list) {
    FUZZ_CHECK(!list.error().message().empty());
    return 0;
  }
  const std::string text = core::json::WriteIndented(patchlist::ToJson(*list));
  FUZZ_CHECK(manifest::Encode(*list) == text);
  auto again = patchlist::Decode(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *list);
  return 0;
}
