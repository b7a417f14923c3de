// The local manifest: what the game folder holds, one patchlist::Entry per file and folder with
// each file's size and SHA-1, kept in manifest.json in the working directory so that an update
// check need not hash the whole folder every time. Load and Save read and write the file; Service
// scans a folder into a manifest and compares a manifest with the merged remote list; Store is the
// one owner of manifest.json that the download worker and the bridge calls share.
//
// Thread-safety: Load, Save and Encode may be called from any thread. Service has no state; call
// it from any thread. Store serialises every load-change-save of the file under one lock; use one
// Store per file for the whole process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/mutex.hpp"
#include "filelist/filelist.hpp"
#include "platform/files.hpp"

namespace manifest {

// manifest.json as written: two-space indented JSON, keys in field order, no final line break.
std::string Encode(const patchlist::Patchlist& list);
// The manifest at `path`; none when nothing exists there.
[[nodiscard]] core::Result<std::optional<patchlist::Patchlist>> Load(const std::string& path);
// Replaces the whole file through a temporary file and a rename (a replaced file keeps its mode).
[[nodiscard]] core::Status Save(const patchlist::Patchlist& list, const std::string& path);

// Digests of files as they were when this process last hashed or wrote them, each with the file's
// identity at that moment (size, modification time, device and file id), so that a rescan need not
// read again what has not changed since. A digest is only as good as the identity: a file changed
// within the file system's clock tick after it was hashed keeps its modification time, so a scan
// remembers only files whose modification time was well before it started, and hashes the rest
// again next time.
//
// Thread-safety: every member may be called from any thread.
class DigestCache {
 public:
  struct Stamp {
    std::int64_t size = 0, mtime_ns = 0;
    std::uint64_t device = 0, file_id = 0;
    bool operator==(const Stamp&) const = default;
  };
  // The identity of a regular file as Stat described it; none for anything else.
  static std::optional<Stamp> StampOf(const platform::FileInfo& info);
  // Whether a file last modified at `mtime_ns` can no longer change without its modification time
  // changing too, seen from `now_ns` (both nanoseconds since the epoch).
  static bool Settled(std::int64_t mtime_ns, std::int64_t now_ns);

  void Remember(const std::filesystem::path& path, const Stamp& stamp, std::string sha1);
  // The remembered digest of the file at `path`, when it is still the file that was remembered.
  std::optional<std::string> Find(const std::filesystem::path& path, const Stamp& stamp) const;
  void Clear();

 private:
  static std::string Key(const std::filesystem::path& path);
  struct Known {
    Stamp stamp;
    std::string sha1;
  };
  mutable core::Mutex mu_;
  std::unordered_map<std::string, Known> known_ GUARDED_BY(mu_);
};

struct ScanOptions {
  // When set (from any thread), ends the scan early with "scan stopped".
  const std::atomic<bool>* stop = nullptr;
  // Remembers every digest the scan takes; with `reuse_digests`, a file that is unchanged since it
  // was remembered takes its remembered digest instead of being read.
  DigestCache* digests = nullptr;
  bool reuse_digests = false;
  // Set to the number of files that were read and hashed.
  std::size_t* hashed_files = nullptr;
};

struct ServiceOptions {
  // Threads that hash during a scan; 0 means one per core.
  unsigned scan_threads = 0;
};

class Service {
 public:
  explicit Service(ServiceOptions options = {}) : options_(options) {}

  // The working directory joined with "manifest.json" (the bare name if the working directory
  // cannot be determined).
  std::string GetManifestPath() const;

  // Walks the game folder (made when missing) and hashes every regular file and every link to
  // one. Entries are in walk order: depth first, names in ascending byte order, each folder before
  // its contents. A game folder that is itself a symbolic link is scanned as its target; inside
  // it, links are not followed by the walk. Items that cannot be inspected or read, and FIFOs,
  // sockets and devices, are logged and left out. Files are hashed on several threads; entries
  // and log lines keep the walk order all the same.
  // `stop`, when given and set (from any thread), ends the scan early with "scan stopped".
  [[nodiscard]] core::Result<patchlist::Patchlist> ScanAndCreateManifest(
      const std::string& game_folder, const std::atomic<bool>* stop = nullptr) const {
    return ScanAndCreateManifest(game_folder, ScanOptions{.stop = stop});
  }
  [[nodiscard]] core::Result<patchlist::Patchlist> ScanAndCreateManifest(
      const std::string& game_folder, const ScanOptions& options) const;
  // manifest::Load and manifest::Save.
  [[nodiscard]] core::Result<std::optional<patchlist::Patchlist>> LoadManifest(
      const std::string& path) const {
    return Load(path);
  }
  [[nodiscard]] core::Status SaveManifest(const patchlist::Patchlist& list,
                                          const std::string& path) const {
    return Save(list, path);
  }
  // The remote file entries whose LocalPath is missing from the manifest or whose SHA-1 text or
  // size differs (exact, case-sensitive comparisons). Folders take no part on either side.
  std::vector<patchlist::Entry> CompareWithPatchlist(
      const std::optional<patchlist::Patchlist>& local, const patchlist::Patchlist& remote) const;

  [[nodiscard]] static core::Result<std::string> CalculateSha1(const std::string& path);

 private:
  ServiceOptions options_;
};

// The one owner of one manifest file. Every load, save, removal and per-file record goes through
// it under one lock, and every save replaces the file whole, so a crash never leaves half a
// manifest.
//
// A download run records each finished file at once in memory, and on disk at most
// `flush_interval` later (or at Flush): a run of thousands of small files must not rewrite a large
// manifest thousands of times. Whoever records must also call FlushIfDue now and then (the engine
// does on its progress tick) so that a record never waits long for the next one. Loads through the
// store see the records at once. A failed write keeps the records for the next one. A change of
// the file made behind the store's back (another program, or a plain delete) is noticed by its
// identity on disk, and the store then reads the file afresh, dropping records made on the old
// file rather than writing them over the new one.
class Store {
 public:
  explicit Store(std::string path,
                 std::chrono::milliseconds flush_interval = std::chrono::milliseconds(250));

  const std::string& path() const { return path_; }
  // The digests the update check and the download engine share: kept in memory only, never in
  // manifest.json, and forgotten when the manifest is removed (a repair or a new game folder).
  DigestCache& digests() { return digests_; }

  // manifest::Load, or the records not yet written.
  [[nodiscard]] core::Result<std::optional<patchlist::Patchlist>> Load();
  // manifest::Save; once it succeeds, records not yet written are dropped (the list replaces
  // them). A failed save changes nothing.
  [[nodiscard]] core::Status Save(const patchlist::Patchlist& list);
  // Deletes the file; true when there was one. Once it succeeds, records not yet written are
  // dropped. A failed removal changes nothing.
  [[nodiscard]] core::Result<bool> Remove();

  // What failed while recording a finished file.
  struct RecordFailure {
    enum class Stage { kLoad, kSave } stage;
    core::Error error;
  };
  // Records a finished file: the first entry with its LocalPath takes all its fields, or a copy is
  // appended; TotalSize is recomputed and Build kept. A missing manifest starts as an empty list
  // with Build 1. Written to disk now or within flush_interval. A failed write (kSave) keeps the
  // record for the next write; a failed load (kLoad) records nothing.
  std::optional<RecordFailure> RecordFile(const patchlist::Entry& entry);
  // Writes records not yet written; nothing to do is success.
  [[nodiscard]] core::Status Flush();
  // Flush, when records have waited flush_interval or longer; cheap otherwise (call it often).
  [[nodiscard]] core::Status FlushIfDue();

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t device = 0, file_id = 0;
    std::int64_t size = 0, mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& path);
  // Makes cache_ hold the file's content (reading it if the file changed under us). A failed read
  // changes nothing.
  [[nodiscard]] core::Status RefreshCache() REQUIRES(mu_);
  [[nodiscard]] core::Status WriteCache() REQUIRES(mu_);
  [[nodiscard]] core::Status FlushRecords() REQUIRES(mu_);
  void ReplaceCache(std::optional<patchlist::Patchlist> content, Stamp stamp) REQUIRES(mu_);
  bool FlushDue() const REQUIRES(mu_);

  const std::string path_;
  const std::chrono::milliseconds flush_interval_;
  DigestCache digests_;

  core::Mutex mu_;
  bool cache_valid_ GUARDED_BY(mu_) = false;
  std::optional<patchlist::Patchlist> cache_
      GUARDED_BY(mu_);                  // the content, records included; none: no file
  Stamp stamp_ GUARDED_BY(mu_);         // the file as cache_ last matched it
  bool dirty_ GUARDED_BY(mu_) = false;  // cache_ holds records not yet written
  std::optional<std::chrono::steady_clock::time_point> last_write_
      GUARDED_BY(mu_);                    // none: never written
  bool indexed_ GUARDED_BY(mu_) = false;  // first_index_ and TotalSize match cache_
  std::unordered_map<std::string, std::size_t> first_index_
      GUARDED_BY(mu_);  // LocalPath -> first entry
  // Each entry of cache_ as manifest.json holds it, when encoded_valid_.
  std::vector<std::string> encoded_ GUARDED_BY(mu_);
  bool encoded_valid_ GUARDED_BY(mu_) = false;
};

}  // namespace manifest
