// One attempt at one file: the answer is streamed into a ".tmp" file beside the file's place and
// into its digest at once, checked, and renamed into place. An attempt cut short leaves what it
// received in the ".tmp" file, and the next one (in this run or a later one) asks for the rest.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <span>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "updater/internal/block_writer.hpp"
#include "updater/internal/leg.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace fs = std::filesystem;
using patchlist::Entry;

namespace {

constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr std::int64_t kLargeFile = 1 << 20;
constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::minutes(2);

core::Error TooLarge(std::int64_t listed) {
  return core::Error(fmt::format("response is larger than the listed size of {} bytes", listed),
                     core::ErrorCode::kInvalidInput);
}

// What an interrupted attempt left in the temporary file: its bytes, already hashed, with the file
// open after the last of them so that the rest is appended.
struct KeptPart {
  platform::File file;
  core::Digest sha{core::Digest::kSha1};
  std::int64_t bytes = 0;
};

// The kept part of `temp` for a file of `listed` bytes. A part that cannot be used (larger than
// the file, not a plain file, unreadable, or a file with other names too: appending to it would
// change a file elsewhere) is removed and nothing is kept. A folder in its place is never removed:
// it is reported, since no attempt can succeed while it stands there.
core::Result<KeptPart> OpenKeptPart(const fs::path& temp, std::int64_t listed,
                                    std::string& buffer) {
  KeptPart kept;
  auto info = platform::Stat(temp, /*follow_links=*/false);
  if (!info || info->type == platform::FileType::kMissing) return kept;
  if (info->type == platform::FileType::kDirectory) {
    return core::Fail(core::Error(fmt::format("a folder is in the way of the temporary file {}",
                                              platform::Utf8FromPath(temp)),
                                  core::ErrorCode::kInvalidInput));
  }
  auto discard = [&] {
    core::IgnoreError(kept.file.Close());
    core::IgnoreError(platform::RemoveFile(temp));
    return KeptPart{};
  };
  if (info->type != platform::FileType::kRegular || info->size > listed || info->links > 1) {
    return discard();
  }
  auto opened = platform::File::Create(temp, platform::File::Create::kKeep);
  if (!opened) return discard();
  kept.file = std::move(*opened);
  buffer.resize(kWriteBuffer);
  for (;;) {
    auto n = kept.file.Read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) return discard();
    if (*n == 0) break;
    kept.sha.Update(std::string_view(buffer.data(), *n));
    kept.bytes += static_cast<std::int64_t>(*n);
  }
  buffer.clear();
  if (kept.bytes > listed) return discard();  // grew while it was read
  return kept;
}

// The first value of a header, by name in any case.
std::string_view HeaderValue(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (core::EqualFold(key, name)) return value;
  }
  return {};
}

// The wait a refusal asks for in its Retry-After header ("120"), bounded; zero when it names none
// (a date is not trusted: the clocks may differ).
std::chrono::milliseconds RetryAfter(const net::Headers& headers) {
  const std::string_view value = HeaderValue(headers, "Retry-After");
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) return {};
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMaxRetryAfter);
}

// Whether a 206 answer's Content-Range ("bytes <first>-<last>/<total>") carries exactly the rest of
// a file of `listed` bytes from `from` on.
bool IsRestOfFile(std::string_view range, std::int64_t from, std::int64_t listed) {
  return range == fmt::format("bytes {}-{}/{}", from, listed - 1, listed) ||
         range == fmt::format("bytes {}-{}/*", from, listed - 1);
}

// Streams the answer into the temporary file and the digest, and reports progress. A body that
// passes the entry's listed size is cut off at once: it could never match the digest. With a kept
// part the request asked for the rest of the file: a 206 answer with exactly that rest is appended
// to it, a 200 answer (the server ignored the range) starts the file over. Each piece waits for the
// speed limit before it is taken: while the sink waits curl reads no more, so the connection itself
// slows down to the limit.
class DownloadSink : public net::ResponseSink {
 public:
  // `buffer` and `writer` are the worker's, reused from file to file. `progress` gets the bytes
  // of the file so far and how many of them were kept from before.
  DownloadSink(fs::path temp, std::int64_t listed_size, std::string& buffer,
               internal::BlockWriter& writer, RateLimiter& limiter, KeptPart kept,
               std::function<void(std::int64_t, std::int64_t)> progress,
               std::chrono::milliseconds& retry_after)
      : temp_(std::move(temp)),
        listed_(listed_size),
        buffer_(buffer),
        writer_(writer),
        limiter_(limiter),
        progress_(std::move(progress)),
        file_(std::move(kept.file)),
        sha_(std::move(kept.sha)),
        kept_(kept.bytes),
        retry_after_(retry_after) {
    buffer_.clear();
    buffer_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(listed_, kWriteBuffer)));
    // Full blocks are hashed and written on the writer's thread while the next one arrives.
    writer_.Begin(file_, sha_);
  }
  // The writer's thread never outlives the file and digest it was given.
  ~DownloadSink() override { core::IgnoreError(writer_.Drain()); }

  core::Status OnStart(long status, const net::Headers& headers,
                       std::int64_t content_length) override {
    if (kept_ > 0 && status == 206) return ContinueKept(headers, content_length);
    if (kept_ > 0 && status == 416) discard_ = true;  // the file is no longer what was kept
    if (status != 200) {
      if (status == 429 || status == 503) retry_after_ = RetryAfter(headers);
      return Failed(core::Error(fmt::format("unexpected status code: {}", status),
                                core::ErrorCode::kHttpStatus));
    }
    if (content_length > listed_) return Failed(TooLarge(listed_));
    core::IgnoreError(file_.Close());
    kept_ = 0;
    sha_ = core::Digest(core::Digest::kSha1);
    // Never through a symbolic link someone left at the temporary name.
    auto created = platform::File::Create(temp_, platform::File::Create::kTruncate);
    if (!created) return Failed(core::Error::Wrap("failed to create temp file", created.error()));
    file_ = std::move(*created);
    opened_ = true;
    return {};
  }

  core::Status OnData(std::string_view chunk) override {
    if (static_cast<std::int64_t>(chunk.size()) > listed_ - bytes_) {
      return Failed(TooLarge(listed_));
    }
    // The worker waits for the limit before it reads on: no transfer waits here, so a pause or a
    // shut-down is never held up by a low limit.
    limiter_.Charge(static_cast<std::int64_t>(chunk.size()));
    buffer_.append(chunk);
    if (buffer_.size() >= kWriteBuffer) {
      if (auto submitted = writer_.Submit(buffer_); !submitted) {
        return Failed(core::Error::Wrap("failed to write to file", submitted.error()));
      }
    }
    bytes_ += static_cast<std::int64_t>(chunk.size());
    progress_(bytes_, kept_);
    return {};
  }

  // Hashes and writes what is buffered and closes the file; Digest() is then the file's.
  core::Status Finish() {
    RETURN_IF_ERROR(Flush());
    if (auto closed = file_.Close(); !closed) {
      return core::Fail(core::Error::Wrap("failed to write to file", closed.error()));
    }
    return {};
  }

  // After an exchange that failed: whether the temporary file holds data worth continuing from
  // (everything received is then written and the file closed). False when the sink itself stopped
  // the exchange for a fault in the data, or nothing could be written.
  bool KeepForLater() {
    // Nothing may still be on its way to the file when it is closed.
    const bool drained = static_cast<bool>(writer_.Drain());
    if (error_ && discard_) {
      core::IgnoreError(file_.Close());
      return false;
    }
    if (!opened_) {
      core::IgnoreError(file_.Close());
      return true;  // the kept part, if any, is untouched
    }
    const bool written = drained && !error_ && Flush() && file_.Close();
    core::IgnoreError(file_.Close());
    return written && bytes_ > 0;
  }
  // Whether the temporary file was made or continued (it may be closed again since).
  bool FileOpened() const { return opened_; }
  // The sink's own failure, if the exchange was stopped by it.
  const std::optional<core::Error>& error() const { return error_; }
  std::string Digest() { return sha_.HexDigest(); }
  std::int64_t kept() const { return kept_; }

 private:
  core::Status ContinueKept(const net::Headers& headers, std::int64_t content_length) {
    const std::string_view range = HeaderValue(headers, "Content-Range");
    if (!IsRestOfFile(range, kept_, listed_) ||
        (content_length >= 0 && content_length != listed_ - kept_)) {
      discard_ = true;
      return Failed(
          core::Error(fmt::format("unexpected content range \"{}\" for bytes {}-", range, kept_),
                      core::ErrorCode::kInvalidInput));
    }
    opened_ = true;
    bytes_ = kept_;
    progress_(bytes_, kept_);
    return {};
  }
  core::Status Failed(core::Error error) {
    // Data that does not fit the file is never kept.
    if (error.code() != core::ErrorCode::kHttpStatus) discard_ = true;
    error_ = error;
    return core::Fail(std::move(error));
  }
  // Everything received is hashed and written once this returns.
  core::Status Flush() {
    if (auto drained = writer_.Drain(); !drained) {
      return Failed(core::Error::Wrap("failed to write to file", drained.error()));
    }
    if (buffer_.empty()) return {};
    sha_.Update(buffer_);
    if (auto written = file_.WriteAll(buffer_); !written) {
      return Failed(core::Error::Wrap("failed to write to file", written.error()));
    }
    buffer_.clear();
    return {};
  }

  fs::path temp_;
  std::int64_t listed_;
  std::string& buffer_;
  internal::BlockWriter& writer_;
  RateLimiter& limiter_;
  std::function<void(std::int64_t, std::int64_t)> progress_;
  platform::File file_;
  core::Digest sha_;
  std::int64_t kept_ = 0;
  bool opened_ = false;
  bool discard_ = false;
  std::int64_t bytes_ = 0;
  std::optional<core::Error> error_;
  std::chrono::milliseconds& retry_after_;
};

// The file's place in the game folder, with its folder made.
core::Result<fs::path> PrepareTarget(const std::string& game_folder, const std::string& local_path,
                                     std::unordered_set<std::string>& real_folders) {
  ASSIGN_OR_RETURN(fs::path final_path,
                   Service::ResolveLocalPath(game_folder, local_path, &real_folders));
  if (std::string folder = platform::Utf8FromPath(final_path.parent_path());
      !real_folders.contains(folder)) {
    RETURN_IF_ERROR(platform::CreateDirectories(final_path.parent_path()),
                    "failed to create directory");
    real_folders.insert(std::move(folder));
  }
  return final_path;
}

// A body read to its end: checked against the listed digest, then renamed into place. The
// temporary file is gone on every failure.
core::Status PlaceFile(DownloadSink& sink, const fs::path& temp, const fs::path& final_path,
                       const std::string& sha1) {
  auto remove_temp = [&] { core::IgnoreError(platform::RemoveFile(temp)); };
  if (auto finished = sink.Finish(); !finished) {
    remove_temp();
    return core::Fail(finished.error());
  }
  // The digest was taken as the bytes were written; it is checked before the rename.
  if (const std::string got = sink.Digest(); got != sha1) {
    remove_temp();
    return core::FailWrap(
        "hash validation failed",
        core::Error(fmt::format("hash mismatch: expected {}, got {}", sha1, got)));
  }
  if (auto renamed = platform::RenameOver(temp, final_path); !renamed) {
    remove_temp();
    return core::FailWrap("failed to move file to final location", renamed.error());
  }
  return {};
}

}  // namespace

// One attempt's own state: its buffers and writer, the request and the sink curl writes into.
struct Service::Transfer::Attempt {
  fs::path final_path;
  fs::path temp;
  std::string buffer;
  internal::BlockWriter writer;
  net::Request request;
  std::unique_ptr<DownloadSink> sink;
};

Service::Transfer::Transfer() = default;
Service::Transfer::~Transfer() = default;

core::Status Service::StartAttempt(Transfer& t, Leg& leg) {
  const Entry& entry = t.step.entry;
  auto a = std::make_unique<Transfer::Attempt>();
  ASSIGN_OR_RETURN(a->final_path,
                   PrepareTarget(leg.game_folder, entry.LocalPath, leg.real_folders));
  a->temp = a->final_path.parent_path() / platform::PathFromUtf8(t.step.temp_name);
  t.bytes = 0;
  t.kept = 0;
  t.retry_after = {};
  t.last_data = std::chrono::steady_clock::now();

  ASSIGN_OR_RETURN(KeptPart kept, OpenKeptPart(a->temp, entry.Size, a->buffer));
  net::Request& request = a->request;
  request.url = entry.FullPath;
  if (kept.bytes > 0 && kept.bytes < entry.Size) {
    request.headers.emplace_back("Range", fmt::format("bytes={}-", kept.bytes));
  }
  const auto base =
      options_.timeout_for
          ? options_.timeout_for(entry.Size)
          : std::chrono::duration_cast<std::chrono::milliseconds>(TimeoutFor(entry.Size));
  // Every file in flight shares the limit: the time it holds back the rest of the run is added,
  // so that a limited file is not cut off for being slow.
  request.timeout = TransferTimeout(base, t.step.run_left - kept.bytes, limiter_.rate());
  request.cancel = &cancel_;
  // A large file is read about as curl's own tool reads (100 KiB at a time): fewer reads and
  // fewer, larger pieces for the sink. Small files keep curl's 16 KiB, which costs nothing to make.
  if (entry.Size >= kLargeFile) request.receive_buffer_bytes = 128 * 1024;
  // Cut short between the last write and the rename: the whole file is there to be checked.
  t.on_disk = kept.bytes > 0 && kept.bytes == entry.Size;
  a->sink = std::make_unique<DownloadSink>(
      a->temp, entry.Size, a->buffer, a->writer, limiter_, std::move(kept),
      [&t, &leg](std::int64_t bytes, std::int64_t kept_bytes) {
        // What arrived since the last call: the attempt's bytes less those kept from before.
        leg.received += (bytes - kept_bytes) - (t.bytes - t.kept);
        t.bytes = bytes;
        t.kept = kept_bytes;
        t.last_data = std::chrono::steady_clock::now();
      },
      t.retry_after);
  // What was kept counts from the start; a server that ignores the range starts it over.
  t.bytes = t.kept = a->sink->kept();
  t.current = std::move(a);
  return {};
}

const net::Request& Service::AttemptRequest(Transfer& t) {
  return t.current->request;
}

net::ResponseSink& Service::AttemptSink(Transfer& t) {
  return *t.current->sink;
}

void Service::AbandonAttempt(Transfer& t) {
  if (!t.current) return;
  // What arrived before a drop, a stall, a pause or a shut-down is kept for the next attempt,
  // which asks only for the rest.
  if (!t.current->sink->KeepForLater()) core::IgnoreError(platform::RemoveFile(t.current->temp));
  t.current.reset();
}

core::Status Service::EndAttempt(Transfer& t, const core::Result<long>& streamed) {
  Transfer::Attempt& a = *t.current;
  DownloadSink& sink = *a.sink;
  auto end = [&](core::Status status) {
    t.current.reset();
    return status;
  };
  if (!t.on_disk) {
    if (!streamed) {
      if (!sink.KeepForLater()) core::IgnoreError(platform::RemoveFile(a.temp));
      if (sink.error()) return end(core::Fail(*sink.error()));
      if (sink.FileOpened()) {
        return end(core::FailWrap("failed to read response", streamed.error()));
      }
      return end(core::FailWrap("failed to download file", streamed.error()));
    }
    if (!sink.FileOpened()) {
      // The answer ended without a body being started: only a non-200 status can do that, and the
      // sink has refused it already; anything else is an empty file.
      if (auto opened = sink.OnStart(*streamed, {}, 0); !opened) {
        return end(core::Fail(opened.error()));
      }
    }
  }
  if (auto placed = PlaceFile(sink, a.temp, a.final_path, t.step.entry.SHA1); !placed) {
    return end(placed);
  }
  RememberDigest(a.final_path, t.step.entry.SHA1);
  return end({});
}

void Service::RememberDigest(const fs::path& final_path, const std::string& sha1) {
  // The content was hashed as it was written, so the final rescan can take the digest as long as
  // the file keeps this identity.
  auto info = platform::Stat(final_path, /*follow_links=*/false);
  if (!info) return;
  if (auto stamp = manifest::DigestCache::StampOf(*info))
    store_.digests().Remember(final_path, *stamp, sha1);
}

}  // namespace updater
