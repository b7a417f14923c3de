#include "autoupdate/models.hpp"

#include <limits>
#include <vector>

namespace autoupdate {

// These strings end up in the progress JSON through MakeProgress, so changing one changes what
// readers of that JSON see. A value outside the listed cases falls through to "unknown".
std::string String(Status status) {
  switch (status) {
    case Status::kIdle:
      return "idle";
    case Status::kChecking:
      return "checking";
    case Status::kUpdateAvailable:
      return "update_available";
    case Status::kDownloading:
      return "downloading";
    case Status::kVerifying:
      return "verifying";
    case Status::kReady:
      return "ready";
    case Status::kInstalling:
      return "installing";
    case Status::kError:
      return "error";
  }
  return "unknown";
}

core::Result<UpdateManifest> DecodeManifest(std::string_view body) {
  ASSIGN_OR_RETURN(const core::json::Value doc, core::json::Parse(body));
  UpdateManifest manifest;
  // Keys match without regard to case, as the server's other documents do.
  core::json::ObjectReader reader(doc, "update manifest", core::json::KeyMatch::kCaseInsensitive);
  reader.Read("version", manifest.Version)
      .Read("download_url", manifest.DownloadURL)
      .Read("checksum", manifest.Checksum)
      .Read("size", manifest.Size)
      .Read("signature", manifest.Signature);
  RETURN_IF_ERROR(reader.status());
  return manifest;
}

// Stops at the first failed check, so only one problem is reported. A size equal to
// kMaxInstallerSize still passes.
core::Status ValidateManifest(const UpdateManifest& manifest) {
  if (manifest.Version.empty()) return core::Fail("manifest missing version");
  if (manifest.DownloadURL.empty()) return core::Fail("manifest missing download URL");
  if (manifest.Checksum.empty()) return core::Fail("manifest missing checksum");
  if (manifest.Size <= 0) return core::Fail("invalid download size: {}", manifest.Size);
  if (manifest.Size > kMaxInstallerSize) {
    return core::Fail("invalid download size: {} is above the limit of {} bytes (1 GiB)",
                      manifest.Size, kMaxInstallerSize);
  }
  return core::Ok();
}

core::json::Value ToJson(const UpdateInfo& info) {
  core::json::Value v = core::json::Value::object();
  v["available"] = info.Available;
  v["current_version"] = info.CurrentVersion;
  v["latest_version"] = info.LatestVersion;
  v["download_url"] = info.DownloadURL;
  v["size"] = info.Size;
  v["checksum"] = info.Checksum;
  if (!info.Error.empty()) v["error"] = info.Error;
  return v;
}

DownloadProgress MakeProgress(std::int64_t downloaded, std::int64_t total, Status status) {
  DownloadProgress progress;
  progress.BytesDownloaded = downloaded;
  progress.TotalBytes = total;
  if (total > 0) {
    // Converting before the division keeps the fraction: 50 of 200 gives 25, where integer
    // division would give 0. The result is not clamped, and a total of zero or less skips this
    // step to avoid dividing by zero.
    progress.Percentage = static_cast<double>(downloaded) / static_cast<double>(total) * 100;
  }
  progress.Status = String(status);
  return progress;
}

core::json::Value ToJson(const DownloadProgress& progress) {
  core::json::Value v = core::json::Value::object();
  v["bytes_downloaded"] = progress.BytesDownloaded;
  v["total_bytes"] = progress.TotalBytes;
  v["percentage"] = progress.Percentage;
  v["status"] = progress.Status;
  if (!progress.Error.empty()) v["error"] = progress.Error;
  return v;
}

namespace {

// The parts are views into the caller's text, which must outlive them. Empty pieces are kept:
// "1..2" gives three parts, and an empty string gives one empty part.
std::vector<std::string_view> SplitParts(std::string_view version) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The integer at the start of a part (after spaces and a sign); anything after the digits is
// ignored ("0-beta" reads 0). No digits, or a value beyond 64 bits, reads 0.
std::int64_t PartValue(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && IsSpace(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  // Accumulated as a negative number, whose range includes the minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool any_digit = false;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    const int digit = part[i] - '0';
    // Tests for overflow before it can happen, since signed overflow is undefined. With
    // 922337203685477580 read so far, a next digit of 8 lands exactly on the minimum, while 9
    // returns 0.
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
    any_digit = true;
  }
  if (!any_digit) return 0;
  if (negative) return value;
  // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
  if (value == kMin) return 0;
  return -value;
}

}  // namespace

// Compares part by part as numbers, and the first difference decides: "1.10.0" beats "1.9.3"
// because 10 is above 9. The shorter version is padded with zeros, so "v1.2" and "1.2.0" are equal
// and give false.
bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  if (candidate.starts_with('v')) candidate.remove_prefix(1);
  if (current.starts_with('v')) current.remove_prefix(1);
  std::vector<std::string_view> a = SplitParts(candidate);
  std::vector<std::string_view> b = SplitParts(current);
  while (a.size() < b.size()) a.push_back("0");
  while (b.size() < a.size()) b.push_back("0");
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t x = PartValue(a[i]);
    const std::int64_t y = PartValue(b[i]);
    if (y < x) return true;
    if (x < y) return false;
  }
  return false;
}

UpdateInfo CompareVersions(const UpdateManifest& manifest, std::string_view current_version) {
  UpdateInfo info;
  info.CurrentVersion = current_version;
  info.LatestVersion = manifest.Version;
  // Download details are filled in only for a newer version; an equal or older manifest still
  // reports LatestVersion.
  if (manifest.Version != current_version && IsNewerVersion(manifest.Version, current_version)) {
    info.Available = true;
    info.DownloadURL = manifest.DownloadURL;
    info.Size = manifest.Size;
    info.Checksum = manifest.Checksum;
  }
  return info;
}

}  // namespace autoupdate
