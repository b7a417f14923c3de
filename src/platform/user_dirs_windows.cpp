/*
 * Finds the user's folders from Windows environment variables and system calls, and creates
 * folders with either inherited or administrator-only rights. For the latter, one descriptor built
 * from kAdminOnlyFolder serves both cases: a new folder is created with it, and an existing one is
 * first checked to be a real folder and then passed to Restrict. System error codes become
 * core::Error values, by WindowsError in the rights code and by ErrorFrom elsewhere.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/user_dirs.hpp"

namespace platform {
namespace {

core::Result<std::filesystem::path> FromEnvironment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') {
    return core::Fail(core::Error("cannot find the user's folders", core::ErrorCode::kNotFound));
  }
  return std::filesystem::path(value);
}

// Owner Administrators; a protected list (nothing inherited): full control for SYSTEM and
// Administrators, read and run (0x1200a9) for signed-in users; the same for what is made inside.
constexpr wchar_t kAdminOnlyFolder[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";

// Takes the code as an argument because another system call could overwrite GetLastError. Only
// ERROR_ACCESS_DENIED becomes kPermission; the other codes become kGeneric and differ in their
// message alone.
core::Error WindowsError(DWORD error, const std::string& what) {
  return core::Error(
      fmt::format("{}: {}", what,
                  std::error_code(static_cast<int>(error), std::system_category()).message()),
      error == ERROR_ACCESS_DENIED ? core::ErrorCode::kPermission : core::ErrorCode::kGeneric);
}

// The descriptor made from the string is allocated by the system and must be released with
// LocalFree, not delete.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Gives an existing folder the descriptor's rights, then its owner: the rights first, which the
// folder's owner may always change and which then allow the change of owner.
core::Status Restrict(const std::filesystem::path& path, PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // `dacl` and `owner` point into the descriptor and are not copies, so the caller must keep it
  // alive until both calls below are done.
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  // The call takes a non-const name, hence a writable copy of the path.
  std::wstring name = path.wstring();
  // A bare list does not carry the descriptor's "protected" mark, so the PROTECTED flag has to
  // repeat it; without it the parent's rights would be inherited again.
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                               nullptr, nullptr, nullptr);
  }
  if (rc != ERROR_SUCCESS) return core::Fail(WindowsError(rc, "cannot restrict " + path.string()));
  return core::Ok();
}

}  // namespace

core::Result<std::filesystem::path> UserDataDir() {
  return FromEnvironment(L"APPDATA");
}

core::Result<std::filesystem::path> UserCacheDir() {
  return FromEnvironment(L"LOCALAPPDATA");
}

core::Result<std::filesystem::path> UserHomeDir() {
  return FromEnvironment(L"USERPROFILE");
}

core::Result<std::filesystem::path> UserRuntimeDir() {
  return TempDir();
}

std::filesystem::path TempDir() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // A result larger than the size passed is the length needed, not a length written, so the buffer
  // holds no usable path then.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return core::FailWrap(
          "cannot find the program's own file",
          ErrorFrom(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    // A path that does not fit is cut off and the full buffer size returned, so only a smaller
    // result is complete. The buffer grows from 260 to 520, then 1040, until the path fits.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

core::Status EnsurePrivateDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return core::FailWrap("cannot create " + path.string(), ErrorFrom(ec));
  return core::Ok();
}

core::Status EnsureAdminOnlyDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  // CreateDirectoryW makes only the last folder, so the parents come first; they get ordinary
  // rights, not the restricted ones.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::FailWrap("cannot create " + path.parent_path().string(), ErrorFrom(ec));
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlyFolder, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return core::Fail(WindowsError(GetLastError(), "cannot describe the folder's rights"));
  }
  // Frees the descriptor on every return below, and only after Restrict has finished with `raw`.
  const std::unique_ptr<void, LocalFreer> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  // Passing the rights at creation leaves no moment in which the new folder has its parent's
  // rights.
  if (CreateDirectoryW(path.c_str(), &attributes)) return core::Ok();
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) {
    return core::Fail(WindowsError(error, "cannot create " + path.string()));
  }
  // The attributes are those of a link itself: a junction shows both the directory and the reparse
  // point bit. Refusing it keeps Restrict from working on a folder elsewhere.
  const DWORD kind = GetFileAttributesW(path.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return core::Fail(core::Error(fmt::format("{} is not a folder", path.string()),
                                  core::ErrorCode::kPermission));
  }
  return Restrict(path, raw);
}

}  // namespace platform
