/*
 * Settles which folder the launcher works in and moves the process there.
 * DataFolderFactsOfThisProcess gathers the facts, ChooseDataFolder turns them into one path
 * without touching the disk, and EnterDataFolder acts on that path. A failed choice ends the call
 * before the working directory changes.
 */
#include "platform/data_folder.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/internal/per_user_folder.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"

namespace platform {

core::Result<std::filesystem::path> ChooseDataFolder(const DataFolderFacts& facts) {
  // Portable is tested first, so a portable copy works even when the per-user lookup failed.
  if (facts.portable || !facts.per_user) return facts.started_in;
  if (!*facts.per_user) {
    return core::FailWrap("cannot find the folder for the launcher's files",
                          facts.per_user->error());
  }
  return **facts.per_user;
}

DataFolderFacts DataFolderFactsOfThisProcess() {
  DataFolderFacts facts;
  std::error_code ec;
  facts.started_in = std::filesystem::current_path(ec);
  if (auto program = ExecutablePath()) {
    // Only a regular file counts: a missing marker, a folder of that name or a failed Stat all
    // leave `portable` false.
    auto marker = Stat(program->parent_path() / kPortableMarker);
    facts.portable = marker && marker->type == FileType::kRegular;
  }
  facts.per_user = internal::PerUserFolder();
  return facts;
}

bool ChoosesPerUserFolder(const DataFolderFacts& facts) {
  return !facts.portable && facts.per_user.has_value();
}

core::Result<std::filesystem::path> EnterDataFolder() {
  return EnterDataFolder(DataFolderFactsOfThisProcess());
}

core::Result<std::filesystem::path> EnterDataFolder(const DataFolderFacts& facts) {
  ASSIGN_OR_RETURN(std::filesystem::path folder, ChooseDataFolder(facts),
                   "cannot choose the launcher's working folder");
  std::error_code ec;
  // Returning here keeps EnsurePrivateDirectory away from a folder the process already stands in.
  if (folder == std::filesystem::current_path(ec) && !ec) return folder;
  RETURN_IF_ERROR(EnsurePrivateDirectory(folder));
  std::filesystem::current_path(folder, ec);
  if (ec) return core::FailWrap("cannot enter " + Utf8FromPath(folder), ErrorFrom(ec));
  return folder;
}

}  // namespace platform
