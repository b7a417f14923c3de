#include "platform/signature.hpp"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/internal/windows_text.hpp"

namespace platform {
namespace {

// The signer's simple name from the state WinVerifyTrust kept, or "".
std::string SignerName(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  if (data == nullptr) return "";
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return "";
  PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
  wchar_t name[256] = {};
  if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) <= 1) {
    return "";
  }
  return internal::Narrow(name);
}

}  // namespace

core::Status VerifySignedBy(const std::filesystem::path& program, std::string_view signer) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = program.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  const std::string name = verdict == ERROR_SUCCESS ? SignerName(trust.hWVTStateData) : "";
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (verdict != ERROR_SUCCESS) {
    return core::Fail("the program's signature is not valid (0x{:08x})",
                      static_cast<unsigned>(verdict));
  }
  if (name != signer) {
    return core::Fail("the program is signed by \"{}\", not by \"{}\"", name, signer);
  }
  return core::Ok();
}

}  // namespace platform
