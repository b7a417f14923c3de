// The one owner of manifest.json: loads, saves, removals and the download run's per-file records,
// with the records written in batches.
#include "logger/logger.hpp"
#include "manifest/internal/encode.hpp"
#include "manifest/manifest.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {

using patchlist::Entry;
using patchlist::Patchlist;

Store::Store(std::string path, std::chrono::milliseconds flush_interval)
    : path_(std::move(path)), flush_interval_(flush_interval) {}

Store::Stamp Store::StampOf(const std::string& path) {
  Stamp stamp;
  auto info = platform::Stat(platform::PathFromUtf8(path));
  if (!info || info->type == platform::FileType::kMissing) return stamp;
  stamp.exists = true;
  stamp.device = info->device;
  stamp.file_id = info->file_id;
  stamp.size = info->size;
  stamp.mtime_ns = info->mtime_ns;
  return stamp;
}

void Store::ReplaceCache(std::optional<Patchlist> content, Stamp stamp) {
  cache_ = std::move(content);
  stamp_ = stamp;
  cache_valid_ = true;
  dirty_ = false;
  indexed_ = false;
  encoded_.clear();
  encoded_valid_ = false;
}

core::Status Store::RefreshCache() {
  const Stamp now = StampOf(path_);
  if (cache_valid_ && now == stamp_) return {};
  // The file changed behind our back (or was never read): records not yet written belonged to
  // the old file and go with it, as they would have had they been written at once. Until the new
  // content is read, nothing changes.
  ASSIGN_OR_RETURN(std::optional<Patchlist> content, manifest::Load(path_));
  ReplaceCache(std::move(content), now);
  return {};
}

core::Status Store::WriteCache() {
  if (!cache_) return {};
  // Each entry is encoded once and again only when a record changes it, so a write costs the
  // records since the last one plus copying the texts, however large the game.
  if (!encoded_valid_) {
    encoded_ = internal::EncodeEntries(cache_->Entries);
    encoded_valid_ = true;
  }
  // On failure the records stay in cache_, marked unwritten, for the next write.
  RETURN_IF_ERROR(internal::WriteText(path_, internal::EncodeList(*cache_, encoded_)));
  stamp_ = StampOf(path_);
  dirty_ = false;
  last_write_ = std::chrono::steady_clock::now();
  return {};
}

core::Result<std::optional<Patchlist>> Store::Load() {
  core::MutexLock lock(mu_);
  RETURN_IF_ERROR(RefreshCache());
  return cache_;
}

core::Status Store::Save(const Patchlist& list) {
  core::MutexLock lock(mu_);
  // The texts written now are kept for the records that follow, not encoded again at their write.
  std::vector<std::string> encoded = internal::EncodeEntries(list.Entries);
  RETURN_IF_ERROR(internal::WriteText(path_, internal::EncodeList(list, encoded)));
  ReplaceCache(list, StampOf(path_));
  encoded_ = std::move(encoded);
  encoded_valid_ = true;
  last_write_ = std::chrono::steady_clock::now();
  return {};
}

core::Result<bool> Store::Remove() {
  core::MutexLock lock(mu_);
  const std::filesystem::path file = platform::PathFromUtf8(path_);
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(file, /*follow_links=*/false));
  RETURN_IF_ERROR(platform::RemoveFile(file));
  ReplaceCache(std::nullopt, StampOf(path_));
  // A removed manifest means the folder is to be read afresh (a repair) or is another one.
  digests_.Clear();
  return info.type != platform::FileType::kMissing;
}

std::optional<Store::RecordFailure> Store::RecordFile(const Entry& entry) {
  core::MutexLock lock(mu_);
  // While records wait for their write, the write itself checks that the file is still the one
  // they were made on: a run records thousands of files and need not look at the disk for each.
  if (!cache_valid_ || !dirty_) {
    if (auto status = RefreshCache(); !status) {
      return RecordFailure{RecordFailure::Stage::kLoad, status.error()};
    }
  }
  if (!cache_) {
    cache_ = Patchlist{};
    cache_->Build = 1;
  }
  std::vector<Entry>& entries = cache_->Entries;
  if (!indexed_) {
    first_index_.clear();
    cache_->TotalSize = 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
      first_index_[entries[i].LocalPath] = i;
      cache_->TotalSize += entries[i].Size;
    }
    indexed_ = true;
  }
  if (auto it = first_index_.find(entry.LocalPath); it != first_index_.end()) {
    cache_->TotalSize += entry.Size - entries[it->second].Size;
    entries[it->second] = entry;
    if (encoded_valid_) encoded_[it->second] = internal::EncodeEntry(entry);
  } else {
    first_index_.emplace(entry.LocalPath, entries.size());
    entries.push_back(entry);
    cache_->TotalSize += entry.Size;
    if (encoded_valid_) encoded_.push_back(internal::EncodeEntry(entry));
  }
  dirty_ = true;
  if (FlushDue()) {
    if (auto status = FlushRecords(); !status) {
      return RecordFailure{RecordFailure::Stage::kSave, status.error()};
    }
  }
  return std::nullopt;
}

bool Store::FlushDue() const {
  return !last_write_ || std::chrono::steady_clock::now() - *last_write_ >= flush_interval_;
}

core::Status Store::Flush() {
  core::MutexLock lock(mu_);
  return FlushRecords();
}

core::Status Store::FlushIfDue() {
  core::MutexLock lock(mu_);
  if (!dirty_ || !FlushDue()) return {};
  return FlushRecords();
}

core::Status Store::FlushRecords() {
  if (!dirty_ || !cache_valid_) return {};
  // Records made on a file that has since changed behind our back are dropped, not written over
  // the newer file.
  if (StampOf(path_) != stamp_) {
    cache_valid_ = false;
    dirty_ = false;
    return {};
  }
  return WriteCache();
}

}  // namespace manifest
