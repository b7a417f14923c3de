// autoupdate::Service keeps the launcher itself up to date: it fetches the update manifest from the
// CDN, decides by version whether a newer launcher exists, streams the installer into the user's
// private update folder while reporting progress, checks it against the manifest's SHA-256 (and,
// when the build carries a release key, its Ed25519 signature), starts it, and removes old
// downloads at shut-down. It reports through "autoupdate:check" and "autoupdate:progress" once it
// has an emitter, and logs every step.
//
// Thread-safety: every operation may be called from any thread (the start-up prompt and bridge
// calls overlap). One reader-writer lock guards the fields; network and file work run without it,
// so CancelDownload and GetStatus answer while a download runs. Only one download runs at a time.
// Events are emitted with no lock held; once SetContext(nullptr) or Shutdown returns, the old
// emitter is never used again.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "autoupdate/models.hpp"
#include "autoupdate/signature.hpp"
#include "core/emitter.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"

namespace autoupdate {

inline constexpr const char* kUpdateFolderName = "Kestrune-Launcher-Update";

struct Options {
  std::string manifest_url;     // the CDN base URL + "/update.json"
  std::string current_version;  // the running launcher's version
  std::string ca_file;          // PEM bundle trusted instead of the system's; "" for the system's
  std::chrono::milliseconds check_timeout{60'000};
  std::chrono::milliseconds download_timeout{1'800'000};
  // Base64 of the raw 32-byte Ed25519 key that signs installers; "" checks them by checksum only.
  std::string public_key;
  // Where downloads go; empty for DefaultUpdateFolder().
  std::filesystem::path update_folder;
  std::chrono::milliseconds progress_period{100};
};

// The launcher's own folder in "Kestrune-Launcher-Update" in the user's own runtime folder (0700
// on POSIX, never a shared /tmp directly, so nobody else can swap a verified installer; the user's
// %TEMP% on Windows): UpdateFolderIn(that folder, the working directory).
[[nodiscard]] core::Result<std::filesystem::path> DefaultUpdateFolder();
// `runtime`/"Kestrune-Launcher-Update"/<16 hexadecimal digits of the configuration folder's
// SHA-256>. One launcher runs per configuration folder, but a user may run several in different
// folders: each cleans up its own folder only, never another one's installer.
[[nodiscard]] std::filesystem::path UpdateFolderIn(const std::filesystem::path& runtime,
                                                   const std::filesystem::path& configuration);

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Events are emitted only once this is set; nullptr switches them off. Ignored after Shutdown.
  void SetContext(core::Emitter* emitter);
  Status GetStatus() const;
  const std::string& CurrentVersion() const { return options_.current_version; }

  // Fetches and validates the manifest and compares versions; emits "autoupdate:check" with the
  // result of every check that read a valid manifest.
  [[nodiscard]] core::Result<UpdateInfo> CheckForUpdates();
  // Downloads and verifies the installer of the last check; returns when done.
  [[nodiscard]] core::Status DownloadUpdate();
  // Aborts the running download (which then ends in "error" with its file deleted).
  [[nodiscard]] core::Status CancelDownload();
  // Starts the verified installer from its own folder, without arguments, and does not wait. The
  // file is checked again first (digest, size and signature): a changed installer is refused.
  [[nodiscard]] core::Status InstallUpdate();
  std::optional<UpdateInfo> GetUpdateInfo() const;
  // Removes the update folder with everything in it (letting go of a held installer first);
  // succeeds when there is none.
  [[nodiscard]] core::Status CleanupOldUpdates();

  // For the application's shut-down: cancels a check or download in flight, refuses new
  // downloads and forgets the emitter. Idempotent; the destructor calls it.
  void Shutdown();

 private:
  struct DownloadTarget;

  void SetStatus(Status status) EXCLUDES(mu_);
  [[nodiscard]] core::Result<UpdateManifest> FetchManifest();
  [[nodiscard]] core::Result<DownloadTarget> BeginDownload();
  [[nodiscard]] core::Status DownloadFile(const net::CancelFlag& cancel,
                                          const std::filesystem::path& path, const std::string& url,
                                          std::int64_t size);
  [[nodiscard]] core::Status VerifyDownload(const std::filesystem::path& path,
                                            const DownloadTarget& target) const;
  // Holds the file (OpenPinned) and verifies it through that hold.
  [[nodiscard]] core::Result<platform::File> PinVerified(const std::filesystem::path& path,
                                                         const DownloadTarget& target) const;
  void EmitDownloadProgress(std::int64_t downloaded, std::int64_t total) EXCLUDES(mu_);
  [[nodiscard]] core::Result<std::filesystem::path> UpdateFolder() const;
  // The update folder: writable by administrators only on Windows, where the installer in it is
  // started with the launcher's administrator rights; the user's private folder on POSIX
  // (refused when it is a link or another user's).
  [[nodiscard]] core::Result<std::filesystem::path> PreparedFolder() const;
  void EndDownload();

  const Options options_;
  const SignatureCheck signature_check_;
  net::HttpClient http_client_;      // the manifest
  net::HttpClient download_client_;  // the installer
  // Cancels a check in flight at shut-down.
  net::CancelFlag stop_checks_;

  // Events go out through emitter_ with mu_ not held.
  core::EmitterSlot emitter_;
  mutable core::SharedMutex mu_;
  Status status_ GUARDED_BY(mu_) = Status::kIdle;
  std::optional<UpdateInfo> update_info_ GUARDED_BY(mu_);
  std::string update_signature_
      GUARDED_BY(mu_);  // the "signature" of the manifest behind update_info_
  std::filesystem::path download_path_ GUARDED_BY(mu_);
  // What the installer at download_path_ was verified against, for the check again just before
  // it is started, and a hold that keeps it from being changed until then (see
  // platform::File::OpenPinned).
  std::optional<UpdateInfo> verified_info_ GUARDED_BY(mu_);
  std::string verified_signature_ GUARDED_BY(mu_);
  platform::File pinned_installer_ GUARDED_BY(mu_);
  std::shared_ptr<net::CancelFlag> cancel_download_ GUARDED_BY(mu_);
  bool download_in_progress_ GUARDED_BY(mu_) = false;
  bool shut_down_ GUARDED_BY(mu_) = false;
};

// Verifies a file against a checksum "sha256:<hex>" (hex compared without regard to case).
[[nodiscard]] core::Status VerifyChecksum(const std::filesystem::path& path,
                                          std::string_view checksum);

// The file name for a download URL: its last element when that ends in ".exe" (lower case) and
// names no drive, stream or device (platform/path_rules.hpp), otherwise
// "Kestrune-Launcher-<version>-installer.exe".
std::string InstallerFileName(std::string_view url, std::string_view latest_version);

}  // namespace autoupdate
