#include "tools/devserver/content.hpp"

#include <fmt/format.h>

#include <array>

#include "autoupdate/models.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"

namespace devserver {
namespace {

struct Article {
  std::int64_t id;
  const char* title;
  const char* body;
  const char* created_at;
  const char* image;  // under /images/, or nullptr
  bool cdn_copy_first;
};

// Out of order on purpose: the launcher sorts by number. One title has spaces around it, which the
// launcher trims.
constexpr std::array<Article, 4> kArticles = {{
    {3, "Kestrune opens its gates",
     "<p>The demo server is up. Sign in with one of the demo accounts and let the launcher fetch "
     "the game.</p>",
     "2025-01-10T18:00:00Z", "gates.svg", false},
    {10, "  Winter festival on Kestrune  ",
     "<p>Snowball fights in every town square until the end of the month.</p>",
     "2025-12-12T17:30:00Z", "festival.svg", true},
    {7, "Patch notes: new music for the towns",
     "<p>Three new pieces of music come with today's update.</p>", "2025-06-02T09:15:00Z",
     "music.svg", false},
    {1, "Scheduled maintenance", "<p>The servers restart every Monday at 06:00.</p>",
     "2024-11-04T08:00:00Z", nullptr, false},
}};

struct Picture {
  const char* name;
  const char* from;
  const char* to;
  const char* caption;
};
constexpr std::array<Picture, 3> kPictures = {{
    {"gates.svg", "#1d3557", "#457b9d", "Kestrune"},
    {"festival.svg", "#0b3d5c", "#a8dadc", "Winter festival"},
    {"music.svg", "#3d1d57", "#e07a5f", "New music"},
}};

}  // namespace

Installer DemoInstaller(std::string_view version) {
  // The version goes into the script between single quotes; a quote inside becomes '\''.
  std::string quoted = "'";
  for (char c : version) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  Installer installer;
  installer.name = fmt::format("Kestrune-Launcher-{}-installer.exe", version);
  installer.bytes = fmt::format(
      "#!/bin/sh\n"
      "# Kestrune Launcher demo installer: it installs nothing and records that it ran.\n"
      "version={}\n"
      "log=\"${{KESTRUNE_DEMO_INSTALLER_LOG:-installer-ran.log}}\"\n"
      "printf '%s demo installer of Kestrune Launcher %s ran in %s\\n' \"$(date '+%Y-%m-%d "
      "%H:%M:%S')\" \"$version\" \"$(pwd)\" >>\"$log\"\n"
      "exit 0\n",
      quoted);
  return installer;
}

core::Result<Release> LoadRelease(const std::filesystem::path& manifest_file) {
  const std::string where = manifest_file.string();
  ASSIGN_OR_RETURN(const std::string text, platform::ReadFile(manifest_file, 64 * 1024),
                   "failed to read the release " + where);
  ASSIGN_OR_RETURN(const autoupdate::UpdateManifest manifest, autoupdate::DecodeManifest(text),
                   "failed to read the release " + where);
  RETURN_IF_ERROR(autoupdate::ValidateManifest(manifest), "invalid release " + where);
  // The installer keeps its name; only the address in front of it becomes this CDN's.
  std::string name = manifest.DownloadURL.substr(manifest.DownloadURL.rfind('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty() ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                             "0123456789._-") != std::string::npos ||
      name.front() == '.') {
    return core::Fail("the release {} names no plain installer file: {}", where,
                      manifest.DownloadURL);
  }
  Release release{.version = manifest.Version, .signature = manifest.Signature, .installer = {}};
  release.installer.name = name;
  const std::filesystem::path file = manifest_file.parent_path() / name;
  ASSIGN_OR_RETURN(release.installer.bytes, platform::ReadFile(file, autoupdate::kMaxInstallerSize),
                   "failed to read the installer of the release " + where);
  // Served as announced, or not at all: a launcher would refuse it anyway, later and less clearly.
  const std::string checksum = "sha256:" + core::Sha256Hex(release.installer.bytes);
  if (checksum != manifest.Checksum ||
      static_cast<std::int64_t>(release.installer.bytes.size()) != manifest.Size) {
    return core::Fail("{} ({} bytes, {}) is not the installer {} announces ({} bytes, {})",
                      file.string(), release.installer.bytes.size(), checksum, where, manifest.Size,
                      manifest.Checksum);
  }
  return release;
}

std::string UpdateManifestJson(std::string_view version, std::string_view cdn_url,
                               const Installer& installer, std::string_view signature) {
  const core::json::Value doc = {
      {"version", version},
      {"download_url", fmt::format("{}/downloads/{}", cdn_url, installer.name)},
      {"checksum", "sha256:" + core::Sha256Hex(installer.bytes)},
      {"size", installer.bytes.size()},
      {"signature", signature},
  };
  return core::json::WriteIndented(doc);
}

std::string NewsJson(std::string_view cdn_url, std::string_view images_url) {
  core::json::Value list = core::json::Value::array();
  for (const Article& a : kArticles) {
    std::string content = a.body;
    std::string thumbnail;
    if (a.image != nullptr) {
      thumbnail = fmt::format("{}/images/{}", images_url, a.image);
      if (a.cdn_copy_first) {
        content += fmt::format(R"(<img src="{}/images/{}" alt="">)", cdn_url, a.image);
      }
      content += fmt::format(R"(<img src="{}" alt="">)", thumbnail);
    }
    list.push_back({{"thumbnail", thumbnail},
                    {"id", a.id},
                    {"title", a.title},
                    {"content", content},
                    {"created_at", a.created_at}});
  }
  return core::json::WriteIndented(list);
}

std::optional<std::string> NewsImage(std::string_view name) {
  for (const Picture& p : kPictures) {
    if (name != p.name) continue;
    return fmt::format(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="{0}"/><stop offset="1" stop-color="{1}"/></linearGradient></defs>
<rect width="640" height="360" fill="url(#g)"/>
<circle cx="520" cy="90" r="46" fill="#ffffff" fill-opacity="0.18"/>
<path d="M0 300 L140 210 L260 280 L400 180 L640 300 L640 360 L0 360 Z" fill="#000000"
 fill-opacity="0.25"/>
<text x="40" y="330" font-family="sans-serif" font-size="36" fill="#ffffff">{2}</text>
</svg>
)svg",
        p.from, p.to, p.caption);
  }
  return std::nullopt;
}

}  // namespace devserver
