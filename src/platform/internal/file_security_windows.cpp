#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <memory>
#include <string>

#include "core/error.hpp"

#include "platform/internal/file_security.hpp"

namespace platform::internal {
namespace {

// The SID of the user this process runs as, in its string form, or "".
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
  std::wstring text;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    LPWSTR raw = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &raw)) {
      text = raw;
      LocalFree(raw);
    }
  }
  CloseHandle(token);
  return text;
}

// Made once: the user does not change while the launcher runs.
SECURITY_ATTRIBUTES* OwnerOnlyAttributes() {
  static SECURITY_ATTRIBUTES* const attributes = []() -> SECURITY_ATTRIBUTES* {
    const std::wstring user = CurrentUserSid();
    if (user.empty()) return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return nullptr;
    }
    // Kept for the process's life, as every file it creates may need it.
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  }();
  return attributes;
}

}  // namespace

core::Result<void*> NewFileSecurity(NewFileMode mode) {
  if (mode == NewFileMode::kShared) return nullptr;
  SECURITY_ATTRIBUTES* attributes = OwnerOnlyAttributes();
  if (attributes == nullptr) {
    return core::Fail(
        core::Error("cannot make the file's owner-only access list", core::ErrorCode::kPermission));
  }
  return attributes;
}

}  // namespace platform::internal
