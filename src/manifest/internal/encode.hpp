// manifest.json written piece by piece: each entry's text is made on its own, so that the store can
// keep the texts and encode again only the entries that changed. The pieces put together are byte
// for byte what core::json::WriteIndented makes of patchlist::ToJson(list).
//
// Thread-safety: free functions.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "filelist/filelist.hpp"

namespace manifest::internal {

// One entry as it stands in the list: indented for its place, without the comma that follows it.
std::string EncodeEntry(const patchlist::Entry& entry);
// EncodeEntry of each entry, in order.
std::vector<std::string> EncodeEntries(const std::vector<patchlist::Entry>& entries);
// The whole file around the entries' texts (one per entry of `list`, in order).
std::string EncodeList(const patchlist::Patchlist& list, const std::vector<std::string>& entries);
// Replaces the file at `path` whole with `text`.
[[nodiscard]] core::Status WriteText(const std::string& path, const std::string& text);

}  // namespace manifest::internal
