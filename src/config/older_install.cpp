#include "config/older_install.hpp"

#include <system_error>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& path) {
  auto info = platform::Stat(path, /*follow_links=*/false);
  return info && info->type == platform::FileType::kRegular;
}

// Another user's configuration stays for that user: it is taken only when every stored token
// reads here.
bool IsReadableHere(const fs::path& file) {
  auto stored = Load(platform::Utf8FromPath(file));
  if (!stored) return false;
  for (const Account& account : stored->Accounts) {
    if (account.NeedsSignIn()) return false;
  }
  return true;
}

// One file: a complete copy first, then the original goes.
core::Status MoveFile(const fs::path& from, const fs::path& to) {
  ASSIGN_OR_RETURN(const std::string content, platform::ReadFile(from),
                   "cannot read " + platform::Utf8FromPath(from));
  RETURN_IF_ERROR(platform::WriteFileAtomic(to, content, platform::NewFileMode::kOwnerOnly),
                  "cannot write " + platform::Utf8FromPath(to));
  RETURN_IF_ERROR(platform::RemoveFile(from), "cannot remove " + platform::Utf8FromPath(from));
  return core::Ok();
}

}  // namespace

core::Result<std::vector<std::string>> MoveOlderInstallFiles(const fs::path& from,
                                                             const fs::path& to) {
  std::vector<std::string> moved;
  std::error_code ec;
  if (fs::equivalent(from, to, ec) || IsFile(to / "config.json") || !IsFile(from / "config.json") ||
      !IsReadableHere(from / "config.json")) {
    return moved;
  }
  // The configuration last: while it stays behind, a failed start tries again.
  std::vector<fs::path> names;
  for (const char* beside : {"manifest.json", "last-check.txt"}) {
    if (IsFile(from / beside)) names.emplace_back(beside);
  }
  if (auto logs = platform::ListFolder(from / "logs")) {
    for (const fs::path& name : *logs) {
      if (IsFile(from / "logs" / name)) names.push_back(fs::path("logs") / name);
    }
    RETURN_IF_ERROR(platform::CreateDirectories(to / "logs"), "cannot create the logs folder");
  }
  names.emplace_back("config.json");
  for (const fs::path& name : names) {
    RETURN_IF_ERROR(MoveFile(from / name, to / name));
    moved.push_back(platform::Utf8FromPath(name));
  }
  // Only an emptied folder goes; anything else in it stays.
  if (auto left = platform::ListFolder(from / "logs"); left && left->empty()) {
    core::IgnoreError(platform::RemoveTree(from / "logs"));
  }
  // What the old launcher left of its own there: its lock, and an interface address (with its
  // token) when it crashed.
  for (const char* left : {"launcher.lock", "launcher-interface.url"}) {
    core::IgnoreError(platform::RemoveFile(from / left));
  }
  return moved;
}

}  // namespace config
