// What the demo CDN serves besides the game files: the launcher update manifest, a dummy installer
// it points at, the news list, and the news pictures (small SVG drawings made here).
//
// Thread-safety: free functions of their arguments only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace devserver {

// The stand-in installer: its file name (under the CDN's "/downloads/") and content, a shell
// script that installs nothing and only appends a line to $KESTRUNE_DEMO_INSTALLER_LOG (else to
// installer-ran.log in its working folder), so the demo shows that the launcher started it.
struct Installer {
  std::string name;
  std::string bytes;
};
Installer DemoInstaller(std::string_view version);

// A release as scripts/windows/release.sh wrote it: its update.json and the installer it names,
// read from the same folder. Fails when the installer's SHA-256 or size is not the manifest's.
struct Release {
  std::string version;
  std::string signature;
  Installer installer;
};
core::Result<Release> LoadRelease(const std::filesystem::path& manifest_file);

// "/update.json": `version` with the installer's address, SHA-256 checksum, size and signature.
std::string UpdateManifestJson(std::string_view version, std::string_view cdn_url,
                               const Installer& installer, std::string_view signature);

// "/news.json": a few articles, unordered by number, whose pictures are on the preferred image
// host (`images_url`); one names a picture on the CDN first, one has none.
std::string NewsJson(std::string_view cdn_url, std::string_view images_url);

// The picture "/images/<name>", or none for an unknown name.
std::optional<std::string> NewsImage(std::string_view name);

}  // namespace devserver
