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
  const BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &output)
                          : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) {
    std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    return core::Fail(core::Error(ec.message()));
  }
  std::string result(reinterpret_cast<const char*>(output.pbData), output.cbData);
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
  // The blob's version (1) and the system's protection provider's id.
  constexpr std::string_view kHeader(
      "\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);
  return bytes.starts_with(kHeader);
}

}  // namespace platform
