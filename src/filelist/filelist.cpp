/*
 * Converts the file-list records to JSON objects, with Patchlist and UpdateInfo both building
 * their entry arrays through EntriesJson. The value type keeps insertion order, so the order of
 * the assignments is the order of keys in the written text.
 */
#include "filelist/filelist.hpp"

#include <fmt/format.h>

namespace patchlist {

using core::json::Value;

Value ToJson(const Entry& entry) {
  Value v = Value::object();
  v["path"] = entry.Path;
  v["sha1"] = entry.SHA1;
  v["file"] = entry.File;
  v["flags"] = entry.Flags;
  v["size"] = entry.Size;
  v["folder"] = entry.Folder;
  if (!entry.FullPath.empty()) v["full_path"] = entry.FullPath;
  if (!entry.LocalPath.empty()) v["local_path"] = entry.LocalPath;
  if (entry.IsPrivate) v["is_private"] = true;
  return v;
}

namespace {
Value EntriesJson(const std::vector<Entry>& entries, bool empty_as_array) {
  // Keeps a list read from "[]" distinct from one never filled, so each is written back as it was.
  if (entries.empty()) return empty_as_array ? Value::array() : Value(nullptr);
  Value array = Value::array();
  for (const Entry& e : entries) array.push_back(ToJson(e));
  return array;
}
}  // namespace

Value ToJson(const Patchlist& list) {
  Value v = Value::object();
  v["entries"] = EntriesJson(list.Entries, list.EntriesFilled);
  v["totalSize"] = list.TotalSize;
  v["build"] = list.Build;
  return v;
}

Value ToJson(const UpdateInfo& info) {
  Value v = Value::object();
  v["files_to_update"] = EntriesJson(info.FilesToUpdate, false);
  v["total_size"] = info.TotalSize;
  // Written as stored, not counted from the entries.
  v["total_files"] = info.TotalFiles;
  v["has_updates"] = info.HasUpdates;
  return v;
}

}  // namespace patchlist
