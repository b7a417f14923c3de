// The merge of the publisher's and the server's list, both as read from outside. The input is the
// two texts with a NUL byte between them (a byte no JSON text holds). The merged list holds each
// game-folder path once, every entry comes from one of the two lists, and its total is the sum of
// its entries' sizes. Lists that pass the entry check, as fetched lists must, merge into files that
// all carry a well-formed digest: what the check passes over is what the merge leaves out.
#include <set>

#include "fuzz/fuzz_check.hpp"
#include "patchlist/patchlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  auto global = patchlist::Decode(input.substr(0, split));
  auto priv = patchlist::Decode(input.substr(split + 1));
  if (!global || !priv) return 0;
  const bool checked = patchlist::CheckEntries(*global, patchlist::ListKind::kGlobal).has_value() &&
                       patchlist::CheckEntries(*priv, patchlist::ListKind::kPrivate).has_value();

  const patchlist::Service service(nullptr, {.patch_api_url = "https://patches.invalid",
                                             .patch_files_url = "https://files.invalid",
                                             .cdn_url = "https://cdn.invalid"});
  const patchlist::MergeResult merged = service.MergePatchlists(*global, *priv);

  std::set<std::string> paths;
  std::int64_t total = 0;
  bool overflowed = false;
  for (const patchlist::Entry& entry : merged.list.Entries) {
    FUZZ_CHECK(paths.insert(entry.LocalPath).second);
    FUZZ_CHECK(!patchlist::ShouldSkipFile(entry.IsPrivate ? entry.Path : entry.File));
    if (checked && !entry.Folder) {
      FUZZ_CHECK(entry.SHA1.size() == 40 &&
                 entry.SHA1.find_first_not_of("0123456789abcdef") == std::string::npos);
      FUZZ_CHECK(entry.Size >= 0 && entry.LocalPath.find('\0') == std::string::npos);
    }
    overflowed = overflowed || __builtin_add_overflow(total, entry.Size, &total);
  }
  FUZZ_CHECK(merged.stats.total_files == static_cast<int>(merged.list.Entries.size()));
  FUZZ_CHECK(merged.list.Entries.size() <= global->Entries.size() + priv->Entries.size());
  FUZZ_CHECK(overflowed || merged.list.TotalSize == total);
  return 0;
}
