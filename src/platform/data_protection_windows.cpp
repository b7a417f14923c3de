#include <windows.h>
// dpapi.h needs windows.h first.
#include <dpapi.h>

#include "platform/data_protection.hpp"

namespace platform {
namespace {

core::Result<std::string> run(std::string_view in, bool protect) {
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  // With UI forbidden, a call that would need a prompt fails instead of waiting for someone to
  // answer it.
  const BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &output)
                          : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) {
    std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    return core::Fail(core::Error(ec.message()));
  }
  std::string result(reinterpret_cast<const char*>(output.pbData), output.cbData);
  // The API allocates the output buffer and leaves freeing it to the caller, so it is released
  // once copied.
  LocalFree(output.pbData);
  return result;
}

}  // namespace

core::Result<std::string> Protect(std::string_view plain) {
  return run(plain, true);
}
core::Result<std::string> Unprotect(std::string_view sealed) {
  return run(sealed, false);
}

bool LooksSealed(std::string_view bytes) {
  // A blob begins with its version, 1, and its provider's 16-byte id (which differs between
  // implementations: wine writes its own); with the keys, salts and the signature that follow, it
  // is never shorter than 64 bytes.
  constexpr std::string_view kVersion("\x01\x00\x00\x00", 4);
  return bytes.size() >= 64 && bytes.starts_with(kVersion);
}

}  // namespace platform
