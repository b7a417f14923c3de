// The digests a rescan may take without reading the file again.
#include "manifest/manifest.hpp"
#include "platform/utf8_path.hpp"

namespace manifest {

namespace {

// How far a file's modification time may lag behind the moment it was written: one tick of the
// system's coarse clock (a few milliseconds on Linux, 15.6 ms on Windows) with room to spare, or
// two seconds where the file system keeps whole seconds only.
constexpr std::int64_t kClockSlackNs = 100'000'000;
constexpr std::int64_t kCoarseClockSlackNs = 2'000'000'000;

}  // namespace

std::optional<DigestCache::Stamp> DigestCache::StampOf(const platform::FileInfo& info) {
  if (info.type != platform::FileType::kRegular) return std::nullopt;
  return Stamp{
      .size = info.size, .mtime_ns = info.mtime_ns, .device = info.device, .file_id = info.file_id};
}

bool DigestCache::Settled(std::int64_t mtime_ns, std::int64_t now_ns) {
  const std::int64_t slack = mtime_ns % 1'000'000'000 == 0 ? kCoarseClockSlackNs : kClockSlackNs;
  return mtime_ns <= now_ns - slack;
}

std::string DigestCache::Key(const std::filesystem::path& path) {
  // UTF-8, not the system's code page, which cannot spell every name on Windows.
  return platform::Utf8FromPath(path.lexically_normal());
}

void DigestCache::Remember(const std::filesystem::path& path, const Stamp& stamp,
                           std::string sha1) {
  core::MutexLock lock(mu_);
  known_.insert_or_assign(Key(path), Known{stamp, std::move(sha1)});
}

std::optional<std::string> DigestCache::Find(const std::filesystem::path& path,
                                             const Stamp& stamp) const {
  core::MutexLock lock(mu_);
  auto it = known_.find(Key(path));
  if (it == known_.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.sha1;
}

void DigestCache::Clear() {
  core::MutexLock lock(mu_);
  known_.clear();
}

}  // namespace manifest
