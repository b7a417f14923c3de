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
Value entries_json(const std::vector<Entry>& entries, bool empty_as_array) {
  if (entries.empty()) return empty_as_array ? Value::array() : Value(nullptr);
  Value array = Value::array();
  for (const Entry& e : entries) array.push_back(ToJson(e));
  return array;
}
}  // namespace

Value ToJson(const Patchlist& list) {
  Value v = Value::object();
  v["entries"] = entries_json(list.Entries, list.EntriesFilled);
  v["totalSize"] = list.TotalSize;
  v["build"] = list.Build;
  return v;
}

Value ToJson(const UpdateInfo& info) {
  Value v = Value::object();
  v["files_to_update"] = entries_json(info.FilesToUpdate, false);
  v["total_size"] = info.TotalSize;
  v["total_files"] = info.TotalFiles;
  v["has_updates"] = info.HasUpdates;
  return v;
}

core::Status read_json(const Value& value, Entry& entry) {
  core::json::ObjectReader r(value, "entry", core::json::KeyMatch::kCaseInsensitive);
  r.read("path", entry.Path)
      .read("sha1", entry.SHA1)
      .read("file", entry.File)
      .read("flags", entry.Flags)
      .read("size", entry.Size)
      .read("folder", entry.Folder)
      .read("full_path", entry.FullPath)
      .read("local_path", entry.LocalPath)
      .read("is_private", entry.IsPrivate);
  return r.status();
}

core::Status read_json(const Value& value, Patchlist& list) {
  core::json::ObjectReader r(value, "patchlist", core::json::KeyMatch::kCaseInsensitive);
  r.read("entries", list.Entries).read("totalSize", list.TotalSize).read("build", list.Build);
  RETURN_IF_ERROR(r.status());
  const Value* entries = r.find("entries");
  list.EntriesFilled = entries != nullptr && entries->is_array();
  return {};
}

core::Result<Patchlist> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(Value value, core::json::parse(text));
  if (!value.is_object() && !value.is_null()) {
    return core::fail(core::Error(fmt::format("cannot read patchlist: expected an object, found {}",
                                              core::json::type_name(value)),
                                  core::ErrorCode::kInvalidInput));
  }
  Patchlist list;
  RETURN_IF_ERROR(read_json(value, list));
  return list;
}

}  // namespace patchlist
