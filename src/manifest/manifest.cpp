/*
 * Reads and writes the manifest file and works out which remote files a local copy lacks. Load
 * tells "no file" apart from "unreadable or broken file", and Save goes through the same encoder
 * as Encode. The comparison indexes both lists by LocalPath, walks the remote side in order, and
 * logs a summary of what it returns.
 */
#include "manifest/manifest.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.hpp"
#include "manifest/internal/encode.hpp"
#include "manifest/internal/parallel_hasher.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {

namespace fs = std::filesystem;
using patchlist::Entry;
using patchlist::Patchlist;

core::Result<std::optional<Patchlist>> Load(const std::string& path_text) {
  const fs::path path = platform::PathFromUtf8(path_text);
  // The link itself is looked at, not its target, so a link that leads nowhere still counts as
  // something present and is not taken for a missing manifest.
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(path, /*follow_links=*/false),
                   "failed to read manifest file");
  if (info.type == platform::FileType::kMissing) return std::optional<Patchlist>();
  ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path), "failed to read manifest file");
  ASSIGN_OR_RETURN(Patchlist list, patchlist::Decode(text), "failed to unmarshal manifest");
  return std::optional<Patchlist>(std::move(list));
}

core::Status Save(const Patchlist& list, const std::string& path) {
  return internal::WriteText(path, Encode(list));
}

core::Result<std::string> Service::CalculateSha1(const std::string& path) {
  std::vector<char> buffer(internal::kHashBuffer);
  return internal::HashFile(platform::PathFromUtf8(path), buffer);
}

std::string Service::GetManifestPath() const {
  auto cwd = platform::WorkingDirectory();
  if (!cwd) return "manifest.json";
  return platform::Utf8FromPath(*cwd / "manifest.json");
}

namespace {

void LogComparison(const std::vector<Entry>& result) {
  std::int64_t total = 0;
  for (const Entry& e : result) total += e.Size;
  logger::Infof("Update analysis: {} files need updating ({:.2f} MB total)", result.size(),
                static_cast<double>(total) / 1024 / 1024);
  // Ten names are still listed, eleven are only counted.
  if (result.size() > 10) {
    logger::Infof("Too many files to list individually ({} files)", result.size());
  } else if (!result.empty()) {
    std::vector<std::string_view> names;
    for (const Entry& e : result) names.push_back(e.LocalPath);
    logger::Infof("Files to update: {}", fmt::join(names, ", "));
  }
}

}  // namespace

std::vector<Entry> Service::CompareWithPatchlist(const std::optional<Patchlist>& local,
                                                 const Patchlist& remote) const {
  // Remote file entries by LocalPath; a later entry takes an earlier one's place (and position).
  std::vector<const Entry*> wanted;
  // The keys are views into the strings of remote.Entries, as those of `have` are into the local
  // list; both lists outlive the maps.
  std::unordered_map<std::string_view, std::size_t> wanted_index;
  for (const Entry& e : remote.Entries) {
    if (e.Folder) continue;
    auto [it, inserted] = wanted_index.try_emplace(e.LocalPath, wanted.size());
    if (inserted) {
      wanted.push_back(&e);
    } else {
      // With remote entries a(1), b, a(2) the result order is a(2), b: the slot of the first "a"
      // is kept and its content replaced.
      wanted[it->second] = &e;
    }
  }
  std::unordered_map<std::string_view, const Entry*> have;
  if (local) {
    for (const Entry& e : local->Entries) {
      // Among local entries with the same LocalPath the last one counts.
      if (!e.Folder) have[e.LocalPath] = &e;
    }
  }

  std::vector<Entry> result;
  for (const Entry* r : wanted) {
    auto it = have.find(r->LocalPath);
    // Without a local manifest `have` is empty, so each wanted file is reported.
    if (it == have.end() || it->second->SHA1 != r->SHA1 || it->second->Size != r->Size) {
      result.push_back(*r);
    }
  }
  LogComparison(result);
  return result;
}

}  // namespace manifest
