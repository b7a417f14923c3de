// The launcher's working folder, where config.json, manifest.json, logs/, the lock and the
// interface address live. The launcher runs elevated, so on Windows this is a folder of the user
// who runs it, never the program folder that every local user can read; a portable copy (a file
// portable.txt beside the program file) keeps the folder it was started in.
//
// Thread-safety: EnterDataFolder changes the process's working directory: call it once, first
// thing in main, before any thread starts.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace platform {

// The marker beside the program file that keeps a portable copy in the folder it was started in.
inline constexpr const char* kPortableMarker = "portable.txt";

// What decides the working folder.
struct DataFolderFacts {
  std::filesystem::path started_in;  // the working directory the process was started in
  bool portable = false;             // portable.txt lies beside the program file
  // The user's own folder for the launcher (Windows: the local application data known folder
  // joined with "Kestrune Launcher"); nullopt where the system has none for it (POSIX, where
  // the launcher is a development and test build and stays where it was started).
  std::optional<core::Result<std::filesystem::path>> per_user;
};

// The working folder those facts choose. Fails when the per-user folder is wanted but the system
// cannot name it: the launcher never falls back to a folder other users can read.
[[nodiscard]] core::Result<std::filesystem::path> ChooseDataFolder(const DataFolderFacts& facts);

// The facts of this process: its working directory, the marker beside its program file and the
// user's folder for the launcher.
[[nodiscard]] DataFolderFacts DataFolderFactsOfThisProcess();

// Chooses the working folder from `facts`, creates it if needed and makes it the working
// directory. Returns it.
[[nodiscard]] core::Result<std::filesystem::path> EnterDataFolder(const DataFolderFacts& facts);
[[nodiscard]] core::Result<std::filesystem::path> EnterDataFolder();

// Whether `facts` choose the user's own folder (not a portable copy's, nor a POSIX build's).
[[nodiscard]] bool ChoosesPerUserFolder(const DataFolderFacts& facts);

}  // namespace platform
