// One attempt at one file: the answer is streamed into a ".tmp" file beside the file's place and
// into its digest at once, checked, and renamed into place.
#include <filesystem>
#include <functional>

#include "core/digest.hpp"
#include "platform/files.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace fs = std::filesystem;
using patchlist::Entry;

namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;

core::Error TooLarge(std::int64_t listed) {
  return core::Error(fmt::format("response is larger than the listed size of {} bytes", listed),
                     core::ErrorCode::kInvalidInput);
}

// Streams the answer into the temporary file and the digest, and reports progress. A body that
// passes the entry's listed size is cut off at once: it could never match the digest.
class DownloadSink : public net::ResponseSink {
 public:
  // `buffer` is the worker's, reused from file to file.
  DownloadSink(fs::path temp, std::int64_t listedSize, std::string& buffer,
               std::function<void(std::int64_t)> progress)
      : temp_(std::move(temp)),
        listed_(listedSize),
        buffer_(buffer),
        progress_(std::move(progress)) {
    buffer_.clear();
    buffer_.reserve(kWriteBuffer);
  }

  core::Status OnStart(long status, const net::Headers&, std::int64_t content_length) override {
    if (status != 200) {
      return fail(core::Error(fmt::format("unexpected status code: {}", status),
                              core::ErrorCode::kHttpStatus));
    }
    if (content_length > listed_) return fail(TooLarge(listed_));
    // Never through a symbolic link someone left at the temporary name.
    auto created = platform::File::Create(temp_, platform::File::Create::kTruncate);
    if (!created) return fail(core::Error::wrap("failed to create temp file", created.error()));
    file_ = std::move(*created);
    opened_ = true;
    return {};
  }

  core::Status OnData(std::string_view chunk) override {
    if (static_cast<std::int64_t>(chunk.size()) > listed_ - bytes_) {
      return fail(TooLarge(listed_));
    }
    sha_.Update(chunk);
    buffer_.append(chunk);
    if (buffer_.size() >= kWriteBuffer) RETURN_IF_ERROR(flush());
    bytes_ += static_cast<std::int64_t>(chunk.size());
    progress_(bytes_);
    return {};
  }

  // Writes what is buffered and closes the file.
  core::Status Finish() {
    RETURN_IF_ERROR(flush());
    if (auto closed = file_.Close(); !closed) {
      return core::fail(core::Error::wrap("failed to write to file", closed.error()));
    }
    return {};
  }

  void Abandon() { core::ignore_error(file_.Close()); }
  // Whether the temporary file was made (it may be closed again since).
  bool fileOpened() const { return opened_; }
  // The sink's own failure, if the exchange was stopped by it.
  const std::optional<core::Error>& error() const { return error_; }
  std::string Digest() { return sha_.HexDigest(); }

 private:
  core::Status fail(core::Error error) {
    error_ = error;
    return core::fail(std::move(error));
  }
  core::Status flush() {
    if (buffer_.empty()) return {};
    if (auto written = file_.WriteAll(buffer_); !written) {
      return fail(core::Error::wrap("failed to write to file", written.error()));
    }
    buffer_.clear();
    return {};
  }

  fs::path temp_;
  std::int64_t listed_;
  std::string& buffer_;
  std::function<void(std::int64_t)> progress_;
  platform::File file_;
  bool opened_ = false;
  core::Digest sha_{core::Digest::kSha1};
  std::int64_t bytes_ = 0;
  std::optional<core::Error> error_;
};

// The file's place in the game folder, with its folder made.
core::Result<fs::path> PrepareTarget(const std::string& gameFolder, const std::string& localPath,
                                     std::unordered_set<std::string>& realFolders) {
  ASSIGN_OR_RETURN(fs::path finalPath,
                   Service::ResolveLocalPath(gameFolder, localPath, &realFolders));
  if (std::string folder = finalPath.parent_path().string(); !realFolders.contains(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return core::fail_wrap("failed to create directory", platform::ErrorFrom(ec));
    realFolders.insert(std::move(folder));
  }
  return finalPath;
}

// A body read to its end: checked against the listed digest, then renamed into place. The
// temporary file is gone on every failure.
core::Status PlaceFile(DownloadSink& sink, const fs::path& temp, const fs::path& finalPath,
                       const std::string& sha1) {
  auto removeTemp = [&] { core::ignore_error(platform::RemoveFile(temp)); };
  if (auto finished = sink.Finish(); !finished) {
    removeTemp();
    return core::fail(finished.error());
  }
  // The digest was taken as the bytes were written; it is checked before the rename.
  if (const std::string got = sink.Digest(); got != sha1) {
    removeTemp();
    return core::fail_wrap(
        "hash validation failed",
        core::Error(fmt::format("hash mismatch: expected {}, got {}", sha1, got)));
  }
  if (auto renamed = platform::RenameOver(temp, finalPath); !renamed) {
    removeTemp();
    return core::fail_wrap("failed to move file to final location", renamed.error());
  }
  return {};
}

}  // namespace

core::Status Service::downloadFile(const Entry& entry, Leg& leg) {
  ASSIGN_OR_RETURN(const fs::path finalPath,
                   PrepareTarget(leg.gameFolder, entry.LocalPath, leg.realFolders));
  fs::path temp = finalPath;
  temp += ".tmp";

  net::Request request;
  request.url = entry.FullPath;
  request.timeout =
      options_.timeoutFor
          ? options_.timeoutFor(entry.Size)
          : std::chrono::duration_cast<std::chrono::milliseconds>(TimeoutFor(entry.Size));
  request.cancel = &cancel_;
  DownloadSink sink(temp, entry.Size, leg.writeBuffer,
                    [&](std::int64_t bytes) { reportProgress(bytes, entry, leg); });
  auto streamed = client_.Stream(request, sink);
  if (!streamed) {
    sink.Abandon();
    // A partial temporary file is of no use to anyone: the next attempt starts from byte 0.
    if (sink.fileOpened() || sink.error()) core::ignore_error(platform::RemoveFile(temp));
    if (sink.error()) return core::fail(*sink.error());
    if (sink.fileOpened()) return core::fail_wrap("failed to read response", streamed.error());
    return core::fail_wrap("failed to download file", streamed.error());
  }
  if (!sink.fileOpened()) {
    // The answer ended without a body being started: only a non-200 status can do that, and the
    // sink has refused it already; anything else is an empty file.
    if (auto opened = sink.OnStart(*streamed, {}, 0); !opened) return core::fail(opened.error());
  }
  return PlaceFile(sink, temp, finalPath, entry.SHA1);
}

}  // namespace updater
