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
    // A byte of a multi-byte UTF-8 character fails a range test whether char is signed (it is
    // negative, so below 0x20) or unsigned (above 0x7e), so such text takes the slower path
    // through the JSON writer.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// The members of one entry, each on its own line at the entry's depth, commas between them.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  void Add(std::string_view key, std::string_view text) {
    // The separator goes in front of each member but the first, so no comma is left dangling when
    // the optional members at the end are absent. `text` is copied in as it stands and must
    // already be valid JSON.
    fmt::format_to(std::back_inserter(out_), "{}      \"{}\": {}", first_ ? "" : ",\n", key, text);
    first_ = false;
  }
  void AddString(std::string_view key, const std::string& value) {
    Add(key, NeedsNoEscape(value) ? fmt::format("\"{}\"", value)
                                  : core::json::WriteCompact(core::json::Value(value)));
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  std::string out = "    {\n";
  MemberWriter members(out);
  members.AddString("path", entry.Path);
  members.AddString("sha1", entry.SHA1);
  members.AddString("file", entry.File);
  members.Add("flags", fmt::format("{}", entry.Flags));
  members.Add("size", fmt::format("{}", entry.Size));
  members.Add("folder", entry.Folder ? "true" : "false");
  // The optional members are written only when set, and in this fixed order; the text must match
  // the JSON writer's byte for byte.
  if (!entry.FullPath.empty()) members.AddString("full_path", entry.FullPath);
  if (!entry.LocalPath.empty()) members.AddString("local_path", entry.LocalPath);
  if (entry.IsPrivate) members.Add("is_private", "true");
  out += "\n    }";
  return out;
}

std::vector<std::string> EncodeEntries(const std::vector<Entry>& entries) {
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const Entry& entry : entries) encoded.push_back(EncodeEntry(entry));
  return encoded;
}

std::string EncodeList(const Patchlist& list, const std::vector<std::string>& entries) {
  std::size_t size = 64;
  // Two bytes for the ",\n" between entries. The sum only sizes the reservation; a wrong guess
  // costs a reallocation, not correctness.
  for (const std::string& entry : entries) size += entry.size() + 2;
  std::string out;
  out.reserve(size);
  if (entries.empty()) {
    // An empty list keeps its origin: [] when the list was read from an array, null when it was
    // never filled.
    out += list.EntriesFilled ? "{\n  \"entries\": [],\n" : "{\n  \"entries\": null,\n";
  } else {
    out += "{\n  \"entries\": [\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ",\n";
      out += entries[i];
    }
    out += "\n  ],\n";
  }
  // In a format string "}}" stands for one closing brace. No line break follows it.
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
  return internal::EncodeList(list, internal::EncodeEntries(list.Entries));
}

}  // namespace manifest
