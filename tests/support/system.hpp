// The few operating-system calls the test fixtures make themselves (temporary folders, environment
// variables, FIFOs), with a POSIX and a Windows implementation, and what tests ask to know whether
// a POSIX idea (file modes, FIFOs, symbolic links) means anything on the system they run on.
//
// Thread-safety: the environment functions change process-wide state; call them from the test's
// own thread while no other thread reads the environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// True where files have POSIX modes, FIFOs and freely made symbolic links.
inline constexpr bool kPosixFileSystem = std::filesystem::path::preferred_separator == '/';

// The variables the launcher's user folders come from: its data folder, its runtime folder (the
// temporary folder on Windows) and the home folder. Tests point them into their own folder.
inline constexpr const char* kDataHomeVariable = kPosixFileSystem ? "XDG_DATA_HOME" : "APPDATA";
inline constexpr const char* kRuntimeDirVariable = kPosixFileSystem ? "XDG_RUNTIME_DIR" : "TMP";
inline constexpr const char* kHomeVariable = kPosixFileSystem ? "HOME" : "USERPROFILE";

// Makes a new, empty folder under `parent` whose name starts with `prefix`; throws on failure.
std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent,
                                          const std::string& prefix);

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Makes a FIFO; false where the system has none (Windows).
bool MakeFifo(const std::filesystem::path& path);

// Binds a Unix-domain socket at `path` and returns its descriptor, or -1 where the system makes
// no socket files (Windows). CloseSocketFile closes what it returned.
int BindSocketFile(const std::filesystem::path& path);
void CloseSocketFile(int socket);

// Sets a file's POSIX mode (a no-op where files have none).
void SetMode(const std::filesystem::path& path, unsigned mode);

// Takes every write permission from a file or folder, or gives the owner's back (no-ops where
// files have no POSIX modes).
void MakeReadOnly(const std::filesystem::path& path);
void MakeWritable(const std::filesystem::path& path);

// Makes a folder refuse new files, for root too (POSIX: the immutable flag, which ext4 and most
// Linux file systems have); false where that did not take, and always on Windows. The folder is
// writable again after MakeFolderWritableAgain.
bool MakeFolderUnwritable(const std::filesystem::path& folder);
void MakeFolderWritableAgain(const std::filesystem::path& folder);

// The small child program the tests start (tests/support/child): "sleep <s>", "report <file> ...".
std::filesystem::path TestChildProgram();

// Ends a process the test started, without waiting; nothing when it is gone.
void KillProcess(unsigned long pid);

// How a program run by RunToEnd ended: its exit status (-1 when it was ended at the time-out or
// could not start) and what it wrote to its standard output and standard error.
struct Finished {
  int exit_code = -1;
  std::string output;
  std::string error;
};

// Runs `program` with `arguments` (plain words: no quotes) in `working_directory`, with the test's
// own environment, its standard output and error going to files in `capture_dir`, and waits up to
// `timeout` for it to end; a program still running then is ended.
Finished RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& working_directory,
                  const std::filesystem::path& capture_dir, std::chrono::seconds timeout);

// Hands a file to another user (nobody); needs root. False where it failed or means nothing.
bool GiveToAnotherUser(const std::filesystem::path& path);

// This test process's id.
unsigned long ProcessId();

// Whether file permissions cannot stop this process (root on POSIX).
bool RunningAsRoot();

// The process's file-creation mask (0 where the system has none).
unsigned CurrentUmask();

// A file's access list as Windows stores it, in SDDL ("D:P(A;;FA;;;SY)..."), with the user this
// process runs as written "OWNER-USER"; "" where files have none (POSIX) or it cannot be read.
std::string AccessListOf(const std::filesystem::path& path);

// The name test clients use for the local test servers: "localhost" on Windows, where curl's own
// certificate check matches DNS names only, "127.0.0.1" elsewhere.
std::string LoopbackHost();

// A character device every system has: "/dev/null" or "NUL".
std::filesystem::path NullDevice();

// Runs `work` on a thread of its own whose stack holds `stack_bytes`, and waits for it.
void RunOnSmallStack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace testing_support
