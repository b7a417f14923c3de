#include "autoupdate/autoupdate.hpp"

#include <array>
#include <functional>
#include <system_error>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "net/fetch.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/spawn.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"

namespace autoupdate {
namespace {

namespace fs = std::filesystem;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Serves both of the service's clients, which differ in the timeout alone: 60 seconds for the
// manifest and 30 minutes for the installer by default.
net::ClientOptions ClientWith(std::chrono::milliseconds timeout, const std::string& ca_file) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.ca_file = ca_file;
  return options;
}

// The manifest fetch passes this as a callback and DownloadFile calls it directly, so both word a
// bad status alike, for example "unexpected status code: 404".
core::Error StatusCodeError(long status) {
  return core::Error(fmt::format("unexpected status code: {}", status),
                     core::ErrorCode::kHttpStatus);
}

// The installer's body on its way into the file: counts the bytes, refuses more than the manifest
// announced, and reports progress at most once per period (the first piece always reports).
class InstallerSink : public net::ResponseSink {
 public:
  using OnProgress = std::function<void(std::int64_t downloaded, std::int64_t total)>;
  // The file is kept by reference and has to outlive the sink; DownloadFile declares it first for
  // that.
  InstallerSink(platform::File& file, std::int64_t total, std::chrono::milliseconds period,
                OnProgress on_progress)
      : file_(file), total_(total), period_(period), on_progress_(std::move(on_progress)) {}

  core::Status OnStart(long status, const net::Headers&, std::int64_t length) override {
    // Stored before the checks below, because DownloadFile reads it after a failure to tell how
    // far the exchange got.
    status_ = status;
    if (status != 200) return core::Fail(StatusCodeError(status));
    // A declared length that is too big ends the transfer before anything is written. OnData
    // counts all the same, since a chunked answer declares no length.
    if (length > total_) return TooLarge();
    return core::Ok();
  }

  core::Status OnData(std::string_view chunk) override {
    if (static_cast<std::int64_t>(chunk.size()) > total_ - downloaded_) return TooLarge();
    if (auto written = file_.WriteAll(chunk); !written) {
      write_failed_ = true;
      return written;
    }
    downloaded_ += static_cast<std::int64_t>(chunk.size());
    const auto now = std::chrono::steady_clock::now();
    if (!reported_ || now - last_report_ >= period_) Report(now);
    return core::Ok();
  }

  // The body has ended: one last report.
  void Finish() { Report(std::chrono::steady_clock::now()); }

  long status() const { return status_; }
  bool too_large() const { return too_large_; }
  bool write_failed() const { return write_failed_; }

 private:
  core::Status TooLarge() {
    too_large_ = true;
    return core::Fail(core::Error(
        fmt::format("the installer is larger than the {} bytes the manifest announced", total_),
        core::ErrorCode::kInvalidInput));
  }
  void Report(std::chrono::steady_clock::time_point now) {
    reported_ = true;
    last_report_ = now;
    on_progress_(downloaded_, total_);
  }

  platform::File& file_;
  // Both the limit for the body and the total shown in progress events.
  const std::int64_t total_;
  const std::chrono::milliseconds period_;
  OnProgress on_progress_;
  std::int64_t downloaded_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_;
  // Zero until an answer has begun; DownloadFile takes zero to mean that none came.
  long status_ = 0;
  bool too_large_ = false;
  bool write_failed_ = false;
};

}  // namespace

// What one download works from: the last check's answer, taken in one hold of the lock.
struct Service::DownloadTarget {
  UpdateInfo info;
  std::string signature;
  // Shared with cancel_download_. CancelDownload drops the service's reference while the transfer
  // still points at the flag, so this copy keeps the flag alive until the download returns.
  std::shared_ptr<net::CancelFlag> cancel;
};

core::Result<fs::path> DefaultUpdateFolder() {
  ASSIGN_OR_RETURN(const fs::path runtime, platform::UserRuntimeDir());
  ASSIGN_OR_RETURN(const fs::path configuration, platform::WorkingDirectory());
  return UpdateFolderIn(runtime, configuration);
}

fs::path UpdateFolderIn(const fs::path& runtime, const fs::path& configuration) {
  const std::string key = core::Sha256Hex(platform::Utf8FromPath(configuration)).substr(0, 16);
  return runtime / kUpdateFolderName / platform::PathFromUtf8(key);
}

std::string InstallerFileName(std::string_view url, std::string_view latest_version) {
  const std::size_t slash = url.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // The name must not reach another drive, a stream or a device of the elevated launcher's.
  if (last.ends_with(".exe") && !platform::PathElementProblem(last)) return std::string(last);
  return fmt::format("Kestrune-Launcher-{}-installer.exe", latest_version);
}

namespace {

// Both values come from one pass over the file, so they describe the same bytes.
struct FileDigest {
  std::string sha256_hex;
  std::int64_t size = 0;
};

// The file's SHA-256 and size, read in pieces: memory stays flat whatever the installer's size.
core::Result<FileDigest> DigestFile(const fs::path& path) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::OpenForReading(path),
                   "failed to open file");
  core::Digest digest(core::Digest::kSha256);
  FileDigest result;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, file.Read(buffer), "failed to calculate checksum");
    // A read of nothing is the end of the file. An empty file therefore gives the digest of no
    // bytes and size 0.
    if (n == 0) break;
    // A read may fill just part of the buffer, so only its first n bytes are hashed.
    digest.Update(std::string_view(buffer.data(), n));
    result.size += static_cast<std::int64_t>(n);
  }
  result.sha256_hex = digest.HexDigest();
  return result;
}

// The hexadecimal digest of a checksum "sha256:<hex>".
core::Result<std::string_view> ExpectedSha256(std::string_view checksum) {
  // "sha256:ab12" gives "ab12", while "md5:abc", "SHA256:ab12" and a bare "ab12" are refused. The
  // digits are not looked at here; malformed ones simply fail to match later.
  const std::size_t colon = checksum.find(':');
  if (colon == std::string_view::npos || checksum.substr(0, colon) != "sha256") {
    return core::Fail("invalid checksum format: {}", checksum);
  }
  // The result is a view into the argument, so the caller must keep the checksum text alive while
  // using it.
  return checksum.substr(colon + 1);
}

core::Status CompareDigest(std::string_view expected, const FileDigest& actual) {
  // Letter case is ignored, so a manifest may write its digest in capitals.
  if (!core::EqualFold(actual.sha256_hex, expected))
    return core::Fail("checksum mismatch: expected {}, got {}", expected, actual.sha256_hex);
  return core::Ok();
}

}  // namespace

core::Status VerifyChecksum(const fs::path& path, std::string_view checksum) {
  // The format is checked first, so a malformed checksum fails without the file being read.
  ASSIGN_OR_RETURN(const std::string_view expected, ExpectedSha256(checksum));
  ASSIGN_OR_RETURN(const FileDigest actual, DigestFile(path));
  return CompareDigest(expected, actual);
}

// options_ is declared before the other members and so is built first. The initialisers after it
// must read options_, since the parameter has been moved from by then.
Service::Service(Options options)
    : options_(std::move(options)),
      signature_check_(options_.public_key),
      http_client_(ClientWith(options_.check_timeout, options_.ca_file)),
      download_client_(ClientWith(options_.download_timeout, options_.ca_file)) {
  if (!signature_check_.enabled()) {
    logger::Info("Launcher installers are checked by checksum only: no update signing key is set");
  }
}

Service::~Service() {
  // Shutdown signals running calls but does not wait for them, so the owner must see them return
  // before destroying the service.
  Shutdown();
}

void Service::SetContext(core::Emitter* emitter) {
  emitter_.Set(emitter);
}

Status Service::GetStatus() const {
  core::ReaderLock lock(mu_);
  return status_;
}

void Service::SetStatus(Status status) {
  {
    core::WriterLock lock(mu_);
    status_ = status;
  }
  logger::Infof("AutoUpdate status changed to: {}", String(status));
}

std::optional<UpdateInfo> Service::GetUpdateInfo() const {
  core::ReaderLock lock(mu_);
  return update_info_;
}

void Service::Shutdown() {
  {
    core::WriterLock lock(mu_);
    shut_down_ = true;
    stop_checks_.Cancel();
    if (cancel_download_) cancel_download_->Cancel();
  }
  emitter_.Close();
}

core::Result<fs::path> Service::UpdateFolder() const {
  if (!options_.update_folder.empty()) return options_.update_folder;
  return DefaultUpdateFolder();
}

core::Result<fs::path> Service::PreparedFolder() const {
  ASSIGN_OR_RETURN(fs::path folder, UpdateFolder());
  RETURN_IF_ERROR(platform::EnsureAdminOnlyDirectory(folder));
  return folder;
}

core::Result<UpdateManifest> Service::FetchManifest() {
  RETURN_IF_ERROR(net::CheckRequestUrl(options_.manifest_url), "failed to create request");
  net::Request request;
  request.url = options_.manifest_url;
  request.timeout = options_.check_timeout;
  request.cancel = &stop_checks_;
  request.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                     {"Pragma", "no-cache"},
                     {"Expires", "0"}};
  request.max_body_bytes = kMaxManifestBytes;
  // Each stage gets its own prefix. A body that breaks off and one that does not parse share
  // "failed to decode manifest".
  const net::FetchWording wording{.send = "failed to fetch manifest",
                                  .read = "failed to decode manifest",
                                  .status = StatusCodeError};
  ASSIGN_OR_RETURN(const std::string body, net::Fetch(http_client_, request, wording));
  ASSIGN_OR_RETURN(UpdateManifest manifest, DecodeManifest(body), "failed to decode manifest");
  // Later steps rely on this: a manifest without a version, URL or checksum, or with a size of 0
  // or above 1 GiB, is not stored and so cannot start a download.
  RETURN_IF_ERROR(ValidateManifest(manifest), "invalid manifest");
  return manifest;
}

core::Result<UpdateInfo> Service::CheckForUpdates() {
  SetStatus(Status::kChecking);
  logger::Info("Checking for application updates...");
  // On leaving by any path, a status still at "checking" goes back to "idle".
  struct BackToIdle {
    Service& service;
    ~BackToIdle() {
      core::WriterLock lock(service.mu_);
      if (service.status_ == Status::kChecking) service.status_ = Status::kIdle;
    }
  } back_to_idle{*this};

  auto manifest = FetchManifest();
  if (!manifest) {
    SetStatus(Status::kError);
    return core::FailWrap("failed to fetch update manifest", manifest.error());
  }
  const UpdateInfo info = CompareVersions(*manifest, options_.current_version);
  {
    core::WriterLock lock(mu_);
    update_info_ = info;
    update_signature_ = manifest->Signature;
  }
  if (info.Available) {
    SetStatus(Status::kUpdateAvailable);
    logger::Infof("Update available: {} -> {}", info.CurrentVersion, info.LatestVersion);
  } else {
    SetStatus(Status::kIdle);
    logger::Info("Application is up to date");
  }
  emitter_.Emit("autoupdate:check", ToJson(info));
  return info;
}

core::Result<Service::DownloadTarget> Service::BeginDownload() {
  core::WriterLock lock(mu_);
  if (!update_info_ || !update_info_->Available) return core::Fail("no update available");
  if (download_in_progress_) return core::Fail("download already in progress");
  if (shut_down_) return core::Fail("the launcher is shutting down");
  download_in_progress_ = true;
  // The new file takes the held one's place.
  pinned_installer_ = platform::File();
  // Made now, so a cancellation that comes before the transfer starts still stops it.
  cancel_download_ = std::make_shared<net::CancelFlag>();
  return DownloadTarget{*update_info_, update_signature_, cancel_download_};
}

void Service::EndDownload() {
  core::WriterLock lock(mu_);
  download_in_progress_ = false;
  cancel_download_.reset();
}

core::Status Service::DownloadUpdate() {
  ASSIGN_OR_RETURN(const DownloadTarget target, BeginDownload());
  struct EndDownload {
    Service& service;
    ~EndDownload() { service.EndDownload(); }
  } end_download{*this};

  SetStatus(Status::kDownloading);
  logger::Infof("Downloading update from: {}", target.info.DownloadURL);
  auto folder = PreparedFolder();
  if (!folder) {
    SetStatus(Status::kError);
    return core::FailWrap("failed to create temp directory", folder.error());
  }
  const std::string name = InstallerFileName(target.info.DownloadURL, target.info.LatestVersion);
  // The name comes from the server's texts: it must not lead out of the update folder.
  if (!IsPlainFileName(name)) {
    SetStatus(Status::kError);
    return core::Fail("refusing the installer name {}: it is not a plain file name", name);
  }
  const fs::path path = *folder / platform::PathFromUtf8(name);
  // The file arrives beside its place and takes it only once verified, so a verified installer
  // already there stays whole until a new one is.
  const fs::path partial = fs::path(path) += ".tmp";

  if (auto received =
          DownloadFile(*target.cancel, partial, target.info.DownloadURL, target.info.Size);
      !received) {
    SetStatus(Status::kError);
    core::IgnoreError(platform::RemoveFile(partial));
    return core::FailWrap("download failed", received.error());
  }
  SetStatus(Status::kVerifying);
  logger::Info("Verifying download integrity...");
  auto verified = VerifyDownload(partial, target);
  if (!verified) {
    SetStatus(Status::kError);
    core::IgnoreError(platform::RemoveFile(partial));
    return core::FailWrap("checksum verification failed", verified.error());
  }
  if (auto placed = platform::RenameOver(partial, path); !placed) {
    SetStatus(Status::kError);
    core::IgnoreError(platform::RemoveFile(partial));
    return core::FailWrap("failed to move the installer into place", placed.error());
  }
  // Held from here until it is started, and checked once more through that hold, so nothing
  // can have slipped in since the check above.
  auto pinned = PinVerified(path, target);
  if (!pinned) {
    SetStatus(Status::kError);
    core::IgnoreError(platform::RemoveFile(path));
    return core::FailWrap("checksum verification failed", pinned.error());
  }
  {
    core::WriterLock lock(mu_);
    download_path_ = path;
    verified_info_ = target.info;
    verified_signature_ = target.signature;
    pinned_installer_ = std::move(*pinned);
  }
  SetStatus(Status::kReady);
  logger::Infof("Update downloaded and verified: {}", platform::Utf8FromPath(path));
  return core::Ok();
}

core::Status Service::DownloadFile(const net::CancelFlag& cancel, const fs::path& path,
                                   const std::string& url, std::int64_t size) {
  // A leftover keeps its old permissions through a truncation; start from a new file.
  RETURN_IF_ERROR(platform::RemoveFile(path), "failed to create file");
  // Exclusive creation fails if something appears at this path after the removal above, instead of
  // writing into it. The owner may execute the file because it is started later.
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Create(path, platform::File::Create::kExclusive,
                                          platform::NewFileMode::kOwnerExecutable),
                   "failed to create file");
  // The file exists by now; DownloadUpdate removes it after any failure here.
  RETURN_IF_ERROR(net::CheckRequestUrl(url), "failed to create request");
  net::Request request;
  request.url = url;
  request.timeout = options_.download_timeout;
  request.cancel = &cancel;
  InstallerSink sink(
      file, size, options_.progress_period,
      [this](std::int64_t done, std::int64_t total) { EmitDownloadProgress(done, total); });
  if (auto streamed = download_client_.Stream(request, sink); !streamed) {
    // The order matters, because a body that is too long also has status 200. A 404 is reported by
    // its code alone, and status 0 falls through to "failed to download".
    if (sink.too_large()) return core::Fail(streamed.error());
    if (sink.status() != 0 && sink.status() != 200)
      return core::Fail(StatusCodeError(sink.status()));
    // Once the answer has begun, a failure is one of copying its body into the file.
    if (sink.status() == 200) return core::FailWrap("failed to write file", streamed.error());
    return core::FailWrap("failed to download", streamed.error());
  }
  // Reports the full count even when the last piece arrived within the period.
  sink.Finish();
  // Closed explicitly because a write error can surface as late as the close, and the destructor
  // could not return it.
  RETURN_IF_ERROR(file.Close(), "failed to write file");
  return core::Ok();
}

core::Status Service::VerifyDownload(const fs::path& path, const DownloadTarget& target) const {
  ASSIGN_OR_RETURN(const std::string_view expected, ExpectedSha256(target.info.Checksum));
  ASSIGN_OR_RETURN(const FileDigest actual, DigestFile(path));
  // Tested before the digest so that a short file gets the clearer message, for example 20490
  // bytes announced and 20480 received.
  if (actual.size != target.info.Size) {
    return core::Fail("installer size mismatch: the manifest announced {} bytes, got {}",
                      target.info.Size, actual.size);
  }
  RETURN_IF_ERROR(CompareDigest(expected, actual));
  // A malformed key counts as set, so it makes verification fail instead of falling back to the
  // checksum.
  if (!signature_check_.enabled()) return core::Ok();
  // The key signed this version with this digest and size, or the installer is another release
  // (an old one offered as new) or was altered.
  ASSIGN_OR_RETURN(const std::string statement,
                   ReleaseStatement(target.info.LatestVersion, actual.sha256_hex, actual.size),
                   "installer signature invalid");
  auto verified = signature_check_.Verify(target.signature, statement);
  // A signature that does not fit is reworded to name the version. Other failures, such as a
  // missing signature or an unusable key, keep their own text.
  if (!verified && verified.error().is(core::ErrorCode::kInvalidInput)) {
    return core::Fail(
        "installer signature invalid: the release key did not sign version {} with this "
        "installer's digest and size",
        target.info.LatestVersion);
  }
  return verified;
}

core::Result<platform::File> Service::PinVerified(const fs::path& path,
                                                  const DownloadTarget& target) const {
  // Held before it is verified; the other way round, the file could change between the two. If
  // verification fails, the hold ends on return and the caller can remove the file.
  ASSIGN_OR_RETURN(platform::File pinned, platform::File::OpenPinned(path), "failed to open file");
  RETURN_IF_ERROR(VerifyDownload(path, target));
  return pinned;
}

void Service::EmitDownloadProgress(std::int64_t downloaded, std::int64_t total) {
  Status status;
  {
    core::ReaderLock lock(mu_);
    status = status_;
  }
  emitter_.Emit("autoupdate:progress", ToJson(MakeProgress(downloaded, total, status)));
}

core::Status Service::CancelDownload() {
  {
    core::WriterLock lock(mu_);
    if (!download_in_progress_) return core::Fail("no download in progress");
    if (cancel_download_) cancel_download_->Cancel();
    cancel_download_.reset();
    status_ = Status::kIdle;
  }
  logger::Info("Download cancelled by user");
  return core::Ok();
}

core::Status Service::InstallUpdate() {
  fs::path path;
  DownloadTarget verified;
  platform::File pinned;
  {
    core::WriterLock lock(mu_);
    path = download_path_;
    if (verified_info_) verified.info = *verified_info_;
    verified.signature = verified_signature_;
    pinned = std::move(pinned_installer_);
  }
  if (path.empty()) return core::Fail("no update downloaded");
  auto info = platform::Stat(path);
  if (!info || info->type == platform::FileType::kMissing) {
    return core::Fail("installer not found: {}", platform::Utf8FromPath(path));
  }
  // The installer runs with the launcher's rights: it must still be the file that was verified.
  // Held (again, after an earlier start) until it has been started.
  core::Status still = core::Ok();
  if (pinned.is_open()) {
    still = VerifyDownload(path, verified);
  } else if (auto held = PinVerified(path, verified); held) {
    pinned = std::move(*held);
  } else {
    still = core::Fail(held.error());
  }
  if (!still) {
    SetStatus(Status::kError);
    logger::Errorf("Refusing to start the installer {}: {}", platform::Utf8FromPath(path),
                   still.error());
    return core::FailWrap("installer changed after verification", still.error());
  }
  SetStatus(Status::kInstalling);
  logger::Infof("Launching installer: {}", platform::Utf8FromPath(path));
  platform::SpawnRequest request;
  request.program = path;
  request.working_directory = path.parent_path();
  // The platform reaps the installer in the background once it exits.
  if (auto started = platform::SpawnDetached(request); !started) {
    SetStatus(Status::kError);
    return core::FailWrap("failed to launch installer", started.error());
  }
  logger::Info("Installer launched successfully. Application will exit.");
  return core::Ok();
}

core::Status Service::CleanupOldUpdates() {
  {
    // A held installer could not be removed on Windows.
    core::WriterLock lock(mu_);
    pinned_installer_ = platform::File();
  }
  ASSIGN_OR_RETURN(const fs::path folder, UpdateFolder());
  ASSIGN_OR_RETURN(const platform::FileInfo info, platform::Stat(folder, false));
  if (info.type == platform::FileType::kMissing) return core::Ok();
  logger::Infof("Cleaning up old updates from: {}", platform::Utf8FromPath(folder));
  return platform::RemoveTree(folder);
}

}  // namespace autoupdate
