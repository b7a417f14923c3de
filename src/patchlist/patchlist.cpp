#include "patchlist/patchlist.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.hpp"
#include "net/http_client.hpp"

namespace patchlist {

using core::json::Value;

bool shouldSkipFile(std::string_view name) {
  std::string ext;
  for (std::size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = name.substr(i);
      break;
    }
  }
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return ext == ".html" || ext == ".gif";
}

Service::Service(std::shared_ptr<net::HttpClient> client, Endpoints endpoints)
    : client_(std::move(client)), endpoints_(std::move(endpoints)) {}

namespace {

// Collects a 200 answer's body; any other status stops the exchange before the body is read.
class PatchlistSink : public net::ResponseSink {
 public:
  core::Status OnStart(long status, const net::Headers&, std::int64_t) override {
    status_ = status;
    if (status != 200) return core::fail(core::Error("status", core::ErrorCode::kHttpStatus));
    return {};
  }
  core::Status OnData(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  long status() const { return status_; }
  std::string& body() { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

}  // namespace

core::Result<Patchlist> Service::fetchPatchlist(const std::string& url) const {
  if (!client_) return core::fail("failed to fetch patchlist from {}: no HTTP client", url);
  net::Request request;
  request.url = url;
  PatchlistSink sink;
  auto result = client_->Stream(request, sink);
  if (sink.status() != 0 && sink.status() != 200) {
    return core::fail(
        core::Error(fmt::format("unexpected status code {} from {}", sink.status(), url),
                    core::ErrorCode::kHttpStatus));
  }
  if (!result) {
    // Once a 200 answer has begun, a failure can only be in reading its body.
    if (sink.status() == 200)
      return core::fail_wrap("failed to read response body", result.error());
    return core::fail_wrap(fmt::format("failed to fetch patchlist from {}", url), result.error());
  }
  ASSIGN_OR_RETURN(Patchlist list, Decode(sink.body()), "failed to unmarshal patchlist");
  return list;
}

core::Result<Patchlist> Service::FetchGlobal() const {
  logger::Info("Fetching global patchlist");
  return fetchPatchlist(endpoints_.PatchApiUrl + std::string(kGlobalListPath));
}

core::Result<Patchlist> Service::FetchPrivate() const {
  const std::string url = endpoints_.CdnUrl + "/patchlist.json";
  logger::Infof("Fetching private patchlist from: {}", url);
  return fetchPatchlist(url);
}

MergeResult Service::MergePatchlists(const Patchlist& global, const Patchlist& priv) const {
  logger::Info("Starting patchlist merge");
  MergeResult out;
  MergeStats& stats = out.Stats;
  // Keys compare byte for byte. The merged list keeps the order in which each key first
  // appeared; a later entry with the same key takes the earlier one's place.
  std::vector<Entry> merged;
  std::unordered_map<std::string, std::size_t> index;
  auto store = [&](Entry entry) {
    auto [it, inserted] = index.try_emplace(entry.LocalPath, merged.size());
    if (inserted) {
      merged.push_back(std::move(entry));
    } else {
      merged[it->second] = std::move(entry);
    }
  };

  for (const Entry& source : global.Entries) {
    if (shouldSkipFile(source.File)) {
      stats.SkippedFiles.push_back(source.File);
      continue;
    }
    Entry entry = source;
    entry.FullPath = endpoints_.PatchFilesUrl + entry.Path;
    entry.LocalPath = entry.File;
    for (char& c : entry.LocalPath) {
      if (c == '\\') c = '/';
    }
    entry.IsPrivate = false;
    store(std::move(entry));
    ++stats.GlobalFiles;
  }

  for (const Entry& source : priv.Entries) {
    const std::size_t slash = source.Path.find_last_of("/\\");
    const std::string name =
        slash == std::string::npos ? source.Path : source.Path.substr(slash + 1);
    if (shouldSkipFile(name)) {
      stats.SkippedFiles.push_back(name);
      continue;
    }
    Entry entry = source;
    entry.FullPath = endpoints_.CdnUrl + "/files/" + entry.Path;
    entry.LocalPath = entry.Path;
    entry.IsPrivate = true;
    if (index.contains(entry.LocalPath)) --stats.GlobalFiles;
    stats.PrivateFiles.push_back(entry.LocalPath);
    store(std::move(entry));
  }

  out.List.Entries = std::move(merged);
  out.List.EntriesFilled = true;
  for (const Entry& e : out.List.Entries) out.List.TotalSize += e.Size;
  out.List.Build = priv.Build;
  stats.TotalFiles = static_cast<int>(out.List.Entries.size());

  logger::Infof(
      "Patchlist merge completed: {} total files ({} from global, {} from private, {} skipped)",
      stats.TotalFiles, stats.GlobalFiles, stats.PrivateFiles.size(), stats.SkippedFiles.size());
  if (!stats.PrivateFiles.empty()) {
    logger::Infof("Private files: {}", fmt::join(stats.PrivateFiles, ", "));
  }
  if (!stats.SkippedFiles.empty()) {
    logger::Infof("Skipped files: {}", fmt::join(stats.SkippedFiles, ", "));
  }
  return out;
}

core::Result<MergeResult> Service::FetchAndMerge() const {
  logger::Info("Starting patchlist fetch and merge process");
  ASSIGN_OR_RETURN(Patchlist global, FetchGlobal(), "failed to fetch global patchlist");
  logger::Infof("Fetched global patchlist with {} entries", global.Entries.size());

  Patchlist priv;
  if (auto fetched = FetchPrivate(); fetched) {
    priv = std::move(*fetched);
    logger::Infof("Fetched private patchlist with {} entries", priv.Entries.size());
  } else {
    logger::Warn("Failed to fetch private patchlist, using only global");
    priv.Build = global.Build;
    priv.TotalSize = 0;
  }

  MergeResult merged = MergePatchlists(global, priv);
  logger::Info("Patchlist fetch and merge completed successfully");
  return merged;
}

}  // namespace patchlist
