// manifest.json's text, written without building a document first, entry by entry.
#include <iterator>

#include <fmt/format.h>

#include "core/json.hpp"
#include "manifest/internal/encode.hpp"
#include "manifest/manifest.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {

using patchlist::Entry;
using patchlist::Patchlist;

namespace internal {

namespace {

// Plain printable ASCII that no JSON or HTML escape touches: written as it is.
bool NeedsNoEscape(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

void AppendMember(std::string& out, std::string_view key, std::string_view text, bool last) {
  fmt::format_to(std::back_inserter(out), "      \"{}\": {}{}", key, text, last ? "\n" : ",\n");
}

void AppendString(std::string& out, std::string_view key, const std::string& value, bool last) {
  if (NeedsNoEscape(value)) {
    fmt::format_to(std::back_inserter(out), "      \"{}\": \"{}\"{}", key, value,
                   last ? "\n" : ",\n");
  } else {
    AppendMember(out, key, core::json::WriteCompact(core::json::Value(value)), last);
  }
}

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  const bool has_full = !entry.FullPath.empty();
  const bool has_local = !entry.LocalPath.empty();
  std::string out = "    {\n";
  AppendString(out, "path", entry.Path, false);
  AppendString(out, "sha1", entry.SHA1, false);
  AppendString(out, "file", entry.File, false);
  AppendMember(out, "flags", fmt::format("{}", entry.Flags), false);
  AppendMember(out, "size", fmt::format("{}", entry.Size), false);
  AppendMember(out, "folder", entry.Folder ? "true" : "false",
               !has_full && !has_local && !entry.IsPrivate);
  if (has_full) AppendString(out, "full_path", entry.FullPath, !has_local && !entry.IsPrivate);
  if (has_local) AppendString(out, "local_path", entry.LocalPath, !entry.IsPrivate);
  if (entry.IsPrivate) AppendMember(out, "is_private", "true", true);
  out += "    }";
  return out;
}

std::string EncodeList(const Patchlist& list, const std::vector<std::string>& entries) {
  std::size_t size = 64;
  for (const std::string& entry : entries) size += entry.size() + 2;
  std::string out;
  out.reserve(size);
  if (entries.empty()) {
    out += list.EntriesFilled ? "{\n  \"entries\": [],\n" : "{\n  \"entries\": null,\n";
  } else {
    out += "{\n  \"entries\": [\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ",\n";
      out += entries[i];
    }
    out += "\n  ],\n";
  }
  fmt::format_to(std::back_inserter(out), "  \"totalSize\": {},\n  \"build\": {}\n}}",
                 list.TotalSize, list.Build);
  return out;
}

core::Status WriteText(const std::string& path, const std::string& text) {
  RETURN_IF_ERROR(platform::WriteFileAtomic(platform::PathFromUtf8(path), text),
                  "failed to write manifest file");
  return {};
}

}  // namespace internal

std::string Encode(const Patchlist& list) {
  std::vector<std::string> entries;
  entries.reserve(list.Entries.size());
  for (const Entry& entry : list.Entries) entries.push_back(internal::EncodeEntry(entry));
  return internal::EncodeList(list, entries);
}

}  // namespace manifest
