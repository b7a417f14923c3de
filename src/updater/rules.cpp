// The engine's pure rules: state texts, the progress record's JSON, speed and time left, the
// per-file time-out, and where an entry's file may go.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/utf8_path.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxSpeedSamples = 50;
constexpr auto kSpeedWindow = std::chrono::seconds(5);

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string String(RunState state) {
  switch (state) {
    case RunState::kIdle:
      return "idle";
    case RunState::kDownloading:
      return "downloading";
    case RunState::kPaused:
      return "paused";
    case RunState::kCompleted:
      return "completed";
    case RunState::kError:
      return "error";
  }
  return "unknown";
}

core::json::Value ToJson(const FileProgress& p) {
  core::json::Value v = core::json::Value::object();
  v["file_name"] = p.FileName;
  v["file_index"] = p.FileIndex;
  v["total_files"] = p.TotalFiles;
  v["current_file_size"] = p.CurrentFileSize;
  v["total_file_size"] = p.TotalFileSize;
  v["downloaded_bytes"] = p.DownloadedBytes;
  v["total_bytes"] = p.TotalBytes;
  v["speed"] = p.Speed;
  v["eta"] = p.ETA;
  v["status"] = p.Status;
  if (!p.Error.empty()) v["error"] = p.Error;
  v["stalled"] = p.Stalled;
  v["attempt"] = p.Attempt;
  return v;
}

void AddSpeedSample(std::vector<SpeedSample>& samples, SpeedSample sample) {
  samples.push_back(sample);
  // Dropping from the front keeps the samples in time order, which AverageSpeed relies on.
  if (samples.size() > kMaxSpeedSamples) samples.erase(samples.begin());
}

// The slope between the oldest sample inside the window and the newest one: 1,000,000 bytes at 1 s
// and 5,000,000 at 3 s give 2,000,000 bytes a second. The window ends at `now`, so old samples
// drop out even when no new ones come.
std::int64_t AverageSpeed(const std::vector<SpeedSample>& samples, Clock::time_point now) {
  if (samples.size() < 2) return 0;
  const auto cutoff = now - kSpeedWindow;
  auto first = std::find_if(samples.begin(), samples.end(),
                            [&](const SpeedSample& s) { return s.Timestamp > cutoff; });
  if (std::distance(first, samples.end()) < 2) return 0;
  const SpeedSample& oldest = *first;
  const SpeedSample& newest = samples.back();
  const double elapsed = SecondsBetween(oldest.Timestamp, newest.Timestamp);
  // Two samples with the same time stamp would divide by zero.
  if (elapsed <= 0) return 0;
  const auto speed =
      static_cast<std::int64_t>(static_cast<double>(newest.Bytes - oldest.Bytes) / elapsed);
  return std::max<std::int64_t>(speed, 0);
}

std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, double elapsed) {
  return EstimateSeconds(total, done, done, elapsed);
}

// The rate comes from `transferred`, the work left from `done`. With 1000 bytes in total, 600 done
// and 200 of them transferred in 10 s, the rate is 20 and 20 s are left; counting all 600 would
// promise 6 s. A result of 0 also stands for "not known yet".
std::int64_t EstimateSeconds(std::int64_t total, std::int64_t done, std::int64_t transferred,
                             double elapsed) {
  if (done <= 0 || elapsed <= 0) return 0;
  const double rate = static_cast<double>(transferred) / elapsed;
  if (rate <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(total - done) / rate);
}

// Lengthens `base` by the time the rest of the run needs at `rate`: 30 s with 10 MiB left at 1
// MiB/s become 41 s. Without a time-out, a rate or bytes left, `base` comes back unchanged.
std::chrono::milliseconds Service::TransferTimeout(std::chrono::milliseconds base,
                                                   std::int64_t run_left, std::int64_t rate) {
  if (base.count() <= 0 || rate <= 0 || run_left <= 0) return base;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Whole seconds (rounded up), so that nothing overflows on the way.
  const std::int64_t seconds = run_left / rate;
  // Tested before the conversion to milliseconds and the addition, so the sum below cannot
  // overflow; a longer wait becomes the largest value.
  if (seconds >= (kMax - base.count()) / 1000 - 1) return std::chrono::milliseconds(kMax);
  return base + std::chrono::seconds(seconds + 1);
}

// Doubles with each attempt, is scaled by `draw`, and is never shorter than `asked`. A base of 1 s
// at attempt 3 with a draw of 0.5 gives 2 s, but 5 s if the server asked for 5.
std::chrono::milliseconds Service::RetryDelay(std::chrono::milliseconds base, int attempt,
                                              double draw, std::chrono::milliseconds asked) {
  // The clamp keeps the shift count between 0 and 20, so the factor stops growing at 1,048,576.
  const auto nominal = base * (std::int64_t{1} << std::clamp(attempt - 1, 0, 20));
  const auto drawn = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(nominal.count()) * draw + 0.5));
  return std::max(drawn, asked);
}

// One spelling for paths that differ only in slashes or ASCII case: "Data\A.pak" becomes
// "data/a.pak". Other bytes stay as they are, and so does the length, which TempNameFor needs.
std::string Service::ListedKey(std::string_view local_path) {
  std::string key(local_path);
  for (char& ch : key) {
    if (ch == '\\') ch = '/';
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return key;
}

// Joins the run's entries with those of the stored manifest, so that a temporary name also keeps
// clear of listed files that this run does not touch.
std::unordered_set<std::string> Service::ListedNames(
    const std::vector<patchlist::Entry>& files) const {
  std::unordered_set<std::string> listed;
  for (const patchlist::Entry& entry : files) listed.insert(ListedKey(entry.LocalPath));
  // An unreadable manifest lists nothing more: its files are all in the run then.
  if (auto held = store_.Load(); held && held->has_value()) {
    for (const patchlist::Entry& entry : (*held)->Entries) {
      listed.insert(ListedKey(entry.LocalPath));
    }
  }
  return listed;
}

std::string Service::TempNameFor(const std::string& local_path,
                                 const std::unordered_set<std::string>& listed) {
  const std::string key = ListedKey(local_path);
  const std::size_t slash = key.find_last_of('/');
  // The key has the same length as the path, so the slash found in it cuts the original, and the
  // name keeps its own case.
  const std::string name = local_path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!listed.contains(key + ".tmp")) return name + ".tmp";
  // Ends because the set is finite. With "a.pak.tmp" listed, "A.pak" gets "A.pak.1.tmp".
  for (int n = 1;; ++n) {
    if (!listed.contains(fmt::format("{}.{}.tmp", key, n)))
      return fmt::format("{}.{}.tmp", name, n);
  }
}

// One second for each 102,400 bytes, held between 30 s and 30 minutes: 10 MiB get 102 s.
std::chrono::seconds Service::TimeoutFor(std::int64_t size) {
  return std::chrono::seconds(std::clamp<std::int64_t>(size / 102400, 30, 1800));
}

// Checks the text of the path first, then the folders on disk, so a path refused for its text
// costs no disk access. The result is the game folder with the cleaned elements appended.
core::Result<fs::path> Service::ResolveLocalPath(
    const std::string& game_folder, const std::string& local_path,
    const std::unordered_set<std::string>* real_folders) {
  auto refuse = [&](std::string_view why) {
    return core::Fail(core::Error(
        fmt::format("refused to write \"{}\" outside the game folder: {}", local_path, why),
        core::ErrorCode::kInvalidInput));
  };
  if (local_path.empty()) return refuse("the path is empty");
  if (local_path.front() == '/' || local_path.front() == '\\')
    return refuse("the path is absolute");
  // Appending a path with a drive name can replace the game folder instead of extending it.
  if (local_path.size() >= 2 && local_path[1] == ':' &&
      ((local_path[0] >= 'A' && local_path[0] <= 'Z') ||
       (local_path[0] >= 'a' && local_path[0] <= 'z'))) {
    return refuse("the path names a drive");
  }
  std::vector<std::string> elements;
  std::size_t start = 0;
  // With `<=` the empty element after a trailing slash goes through the checks too.
  while (start <= local_path.size()) {
    const std::size_t end = local_path.find_first_of("/\\", start);
    std::string element =
        local_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Refused wherever it stands, even where the path would end up inside the folder again, as in
    // "a/../b".
    if (element == "..") return refuse("the path has a \"..\" element");
    if (element != ".") {
      if (auto problem = platform::PathElementProblem(element)) return refuse(*problem);
    }
    if (!element.empty() && element != ".") elements.push_back(std::move(element));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (elements.empty()) return refuse("the path names no file");

  fs::path path = platform::PathFromUtf8(game_folder);
  // A parent already in the set skips the walk and its look at each folder. The comparison is by
  // exact text, so another spelling of the same folder only means a full walk.
  if (real_folders != nullptr) {
    fs::path target = path;
    for (const std::string& element : elements) target /= platform::PathFromUtf8(element);
    if (real_folders->contains(platform::Utf8FromPath(target.parent_path()))) return target;
  }
  // Every folder between the game folder and the file must be a real folder: a symbolic link
  // there would carry the write elsewhere.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    path /= platform::PathFromUtf8(elements[i]);
    // The last element is the file itself; only the folders above it are examined.
    if (i + 1 == elements.size()) break;
    // Following links would report the link's target and hide the link the next test looks for. A
    // failed look ends the call with its error.
    ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(path, /*follow_links=*/false));
    if (info.type == platform::FileType::kSymlink) {
      return refuse(fmt::format("\"{}\" is a symbolic link", platform::Utf8FromPath(path)));
    }
    if (info.type == platform::FileType::kMissing) {
      // Nothing further down exists yet; the download creates real folders.
      for (std::size_t j = i + 1; j < elements.size(); ++j) {
        path /= platform::PathFromUtf8(elements[j]);
      }
      break;
    }
  }
  return path;
}

}  // namespace updater
