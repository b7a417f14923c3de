// The records of the launcher's self-update: its status, the remote update manifest, the result of
// a check and the progress of an installer download, with their JSON forms; and the version
// comparison that decides whether a manifest offers a newer launcher.
//
// Thread-safety: plain values and free functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace autoupdate {

enum class Status : int {
  kIdle = 0,             // nothing under way; also after a check that found nothing newer
  kChecking = 1,         // fetching the manifest
  kUpdateAvailable = 2,  // a newer version is known
  kDownloading = 3,      // the installer is being downloaded
  kVerifying = 4,        // the downloaded file is being verified
  kReady = 5,            // a verified installer is on disk
  kInstalling = 6,       // the installer has been started
  kError = 7,            // the last check, download, verification or start failed
};
// "idle", "checking", "update_available", "downloading", "verifying", "ready", "installing",
// "error", or "unknown" for any other value.
std::string String(Status status);

// The largest installer a manifest may announce: a launcher installer is a few MiB, and a size
// far beyond that is refused before anything is downloaded.
inline constexpr std::int64_t kMaxInstallerSize = std::int64_t{1} << 30;

// "/update.json" on the CDN. Other keys are ignored.
struct UpdateManifest {
  std::string Version;      // "version": see IsVersionText
  std::string DownloadURL;  // "download_url"
  std::string Checksum;     // "checksum": "sha256:<hex>"
  std::int64_t Size = 0;    // "size": the installer's size in bytes, at most kMaxInstallerSize
  // "signature": Base64 Ed25519 signature of the release statement (signature.hpp) that names
  // this version with the installer's SHA-256 and size. Optional, so launchers that do not know
  // the release key can still read the manifest.
  std::string Signature;
};

// Decodes the body as one JSON object; a member of the wrong type is an error.
[[nodiscard]] core::Result<UpdateManifest> DecodeManifest(std::string_view body);
// The first rule the manifest breaks, in the order version, download URL, checksum, size (above 0
// and at most kMaxInstallerSize).
[[nodiscard]] core::Status ValidateManifest(const UpdateManifest& manifest);

// The result of a check; the payload of "autoupdate:check".
struct UpdateInfo {
  bool Available = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string DownloadURL;  // empty unless Available
  std::int64_t Size = 0;    // 0 unless Available
  std::string Checksum;     // empty unless Available
  std::string Error;        // never filled; left out of the JSON when empty
};
core::json::Value ToJson(const UpdateInfo& info);

// The payload of "autoupdate:progress".
struct DownloadProgress {
  std::int64_t BytesDownloaded = 0;
  std::int64_t TotalBytes = 0;
  double Percentage = 0;  // BytesDownloaded / TotalBytes x 100, unrounded; 0 without a total
  std::string Status;
  std::string Error;  // never filled; left out of the JSON when empty
};
DownloadProgress MakeProgress(std::int64_t downloaded, std::int64_t total, Status status);
core::json::Value ToJson(const DownloadProgress& progress);

// Whether a manifest's version text is one this launcher accepts: an optional leading "v", dotted
// decimal numbers ("1.2.10"), and an optional pre-release tag of letters, digits and dots after
// a "-" ("1.2.0-beta.1"), 64 characters at most. The text ends up in file names: nothing else
// (no separator, no "..") may reach them.
bool IsVersionText(std::string_view version);

// Whether `name` can only name a file directly inside a folder it is joined to: not empty, not "."
// or "..", and without separators, drive or stream colons or control characters.
bool IsPlainFileName(std::string_view name);

// Whether `candidate` is a higher version than `current`: one leading "v" dropped, parts split at
// ".", the shorter list padded with zeros, each part read as a leading decimal integer (0 when it
// has none or does not fit 64 bits), compared from the first part on.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// The check's result for a valid manifest: identical texts are never newer; the download fields
// are copied only when the manifest's version is newer.
UpdateInfo CompareVersions(const UpdateManifest& manifest, std::string_view current_version);

}  // namespace autoupdate
