// The local manifest: what the game folder holds, one patchlist::Entry per file and folder with
// each file's size and SHA-1, kept in manifest.json in the working directory so that an update
// check need not hash the whole folder every time. Service scans a folder into a manifest, reads
// and writes the file, and compares a manifest with the merged remote list; Store is the one owner
// of manifest.json that the download worker and the bridge calls share.
//
// Thread-safety: Service has no state; call it from any thread. Store serialises every
// load-change-save of the file under one lock; use one Store per file for the whole process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "filelist/filelist.hpp"

namespace manifest {

struct ServiceOptions {
  // Threads that hash during a scan; 0 means one per core.
  unsigned scanThreads = 0;
};

class Service {
 public:
  explicit Service(ServiceOptions options = {}) : options_(options) {}

  // The working directory joined with "manifest.json" (the bare name if the working directory
  // cannot be determined).
  std::string GetManifestPath() const;

  // Walks the game folder (made when missing) and hashes every file. Entries are in walk order:
  // depth first, names in ascending byte order, each folder before its contents. Items that cannot
  // be inspected or read are logged and left out. Files are hashed on several threads; entries
  // and log lines keep the walk order all the same.
  // `stop`, when given and set (from any thread), ends the scan early with "scan stopped".
  [[nodiscard]] core::Result<patchlist::Patchlist> ScanAndCreateManifest(
      const std::string& gameFolder, const std::atomic<bool>* stop = nullptr) const;
  // None when nothing exists at the path.
  [[nodiscard]] core::Result<std::optional<patchlist::Patchlist>> LoadManifest(
      const std::string& path) const;
  // Replaces the whole file through a temporary file and a rename.
  [[nodiscard]] core::Status SaveManifest(const patchlist::Patchlist& list,
                                          const std::string& path) const;
  // The remote file entries whose LocalPath is missing from the manifest or whose SHA-1 text or
  // size differs (exact, case-sensitive comparisons). Folders take no part on either side.
  std::vector<patchlist::Entry> CompareWithPatchlist(
      const std::optional<patchlist::Patchlist>& local, const patchlist::Patchlist& remote) const;

  [[nodiscard]] static core::Result<std::string> calculateSHA1(const std::string& path);

 private:
  ServiceOptions options_;
};

// manifest.json as written: two-space indented JSON, keys in field order, no final line break.
std::string Encode(const patchlist::Patchlist& list);

// The one owner of one manifest file. Every load, save, removal and per-file record goes through
// it under one lock, and every save replaces the file whole, so a crash never leaves half a
// manifest.
//
// A download run records each finished file at once in memory, and on disk at most
// `flushInterval` later (or at Flush): a run of thousands of small files must not rewrite a large
// manifest thousands of times. Loads through the store see those records at once. A change of the
// file made behind the store's back (another program, or a plain delete) is noticed by its
// identity on disk, and the store then reads the file afresh.
class Store {
 public:
  Store(const Service& service, std::string path,
        std::chrono::milliseconds flushInterval = std::chrono::milliseconds(250));

  const std::string& path() const { return path_; }

  // LoadManifest, or the records not yet written.
  [[nodiscard]] core::Result<std::optional<patchlist::Patchlist>> Load();
  // SaveManifest; records not yet written are dropped (the list replaces them).
  [[nodiscard]] core::Status Save(const patchlist::Patchlist& list);
  // Deletes the file; true when there was one. Records not yet written are dropped.
  [[nodiscard]] core::Result<bool> Remove();

  // What failed while recording a finished file.
  struct RecordFailure {
    enum class Stage { kLoad, kSave } stage;
    core::Error error;
  };
  // Records a finished file: the first entry with its LocalPath takes all its fields, or a copy is
  // appended; TotalSize is recomputed and Build kept. A missing manifest starts as an empty list
  // with Build 1. Written to disk now or within flushInterval.
  std::optional<RecordFailure> RecordFile(const patchlist::Entry& entry);
  // Writes records not yet written; nothing to do is success.
  [[nodiscard]] core::Status Flush();
  // Flush, when records have waited flushInterval or longer; cheap otherwise (call it often).
  [[nodiscard]] core::Status FlushIfDue();

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);
  // Makes cache_ hold the file's content (reading it if the file changed under us).
  [[nodiscard]] core::Status refreshLocked();
  [[nodiscard]] core::Status writeLocked();
  [[nodiscard]] core::Status flushLocked();
  bool due() const;

  const Service& service_;
  const std::string path_;
  const std::chrono::milliseconds flushInterval_;

  std::mutex mu_;
  bool cacheValid_ = false;
  std::optional<patchlist::Patchlist> cache_;  // the content, records included; none: no file
  Stamp stamp_;                                // the file as cache_ last matched it
  bool dirty_ = false;                         // cache_ holds records not yet written
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;  // none: never written
  bool indexed_ = false;  // firstIndex_ and TotalSize match cache_
  std::unordered_map<std::string, std::size_t> firstIndex_;  // LocalPath -> first entry
};

}  // namespace manifest
