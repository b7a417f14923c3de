// windows.h must come before the COM and shell headers; keep this block unsorted.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/mutex.hpp"
#include "platform/internal/windows_text.hpp"
#include "platform/native_dialogs.hpp"

namespace platform {
namespace {

std::atomic<HWND> dialog_owner{nullptr};

HWND DialogOwner() {
  return dialog_owner.load();
}

core::Error HresultError(std::string_view what, HRESULT result) {
  std::error_code ec(static_cast<int>(result), std::system_category());
  return core::Error(fmt::format("{}: {}", what, ec.message()));
}

// Releases a COM interface when it goes out of scope.
template <class T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p != nullptr) p->Release();
  }
};

core::Status OpenIn(IFileOpenDialog* dialog, std::string_view start) {
  if (start.empty()) return core::Ok();
  ASSIGN_OR_RETURN(std::wstring folder, internal::Widen(start));
  ComRef<IShellItem> item;
  // A start folder that does not exist leaves the picker where it would open anyway.
  if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&item.p)))) {
    dialog->SetFolder(item.p);
  }
  return core::Ok();
}

// Shows the picker on the calling thread, which has a single-threaded apartment.
core::Result<std::string> PickFolder(std::string_view start, std::string_view title) {
  ComRef<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&dialog.p));
  if (FAILED(hr)) return core::Fail(HresultError("failed to create the folder picker", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  ASSIGN_OR_RETURN(std::wstring wide_title, internal::Widen(title));
  dialog.p->SetTitle(wide_title.c_str());
  RETURN_IF_ERROR(OpenIn(dialog.p, start));
  hr = dialog.p->Show(DialogOwner());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return core::Fail(HresultError("the folder picker failed", hr));
  ComRef<IShellItem> chosen;
  hr = dialog.p->GetResult(&chosen.p);
  if (FAILED(hr)) return core::Fail(HresultError("the folder picker gave no folder", hr));
  PWSTR path = nullptr;
  hr = chosen.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return core::Fail(HresultError("the chosen folder has no file system path", hr));
  std::string result = internal::Narrow(path);
  CoTaskMemFree(path);
  return result;
}

// The message boxes on screen: the thread each runs on, its window once it is shown, and the
// button that closes it safely.
struct OpenBox {
  DWORD thread;
  WPARAM safe_button;
  HWND window = nullptr;
};

struct OpenBoxes {
  core::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::vector<OpenBox> boxes GUARDED_BY(mu);
};

OpenBoxes& Boxes() {
  static OpenBoxes boxes;
  return boxes;
}

void PressSafeButton(const OpenBox& box) {
  PostMessageW(box.window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(box.safe_button), BN_CLICKED),
               0);
}

// Runs on the asking thread as its box becomes active: the box is known from then on, and one
// that appears after the shut-down began is closed at once.
LRESULT CALLBACK WatchBox(int code, WPARAM window, LPARAM data) {
  if (code == HCBT_ACTIVATE) {
    OpenBoxes& open = Boxes();
    core::MutexLock lock(open.mu);
    for (OpenBox& box : open.boxes) {
      if (box.thread != GetCurrentThreadId() || box.window != nullptr) continue;
      box.window = reinterpret_cast<HWND>(window);
      if (open.closed) PressSafeButton(box);
    }
  }
  return CallNextHookEx(nullptr, code, window, data);
}

}  // namespace

void CloseMessageBoxes() {
  OpenBoxes& open = Boxes();
  std::vector<OpenBox> boxes;
  {
    core::MutexLock lock(open.mu);
    open.closed = true;
    boxes = open.boxes;
  }
  // A box not on screen yet is closed by its own thread as it appears (WatchBox).
  for (const OpenBox& box : boxes) {
    if (box.window != nullptr) PressSafeButton(box);
  }
}

void SetDialogOwner(std::uintptr_t window) {
  dialog_owner.store(reinterpret_cast<HWND>(window));
}

bool HasNativeDialogs() {
  return true;
}

core::Result<std::string> ShowMessageBox(MessageBoxKind kind, std::string_view title,
                                         std::string_view message) {
  ASSIGN_OR_RETURN(std::wstring wide_title, internal::Widen(title));
  ASSIGN_OR_RETURN(std::wstring wide_message, internal::Widen(message));
  const bool question = kind == MessageBoxKind::kQuestion;
  const UINT style = (question ? MB_YESNO | MB_ICONQUESTION : MB_OK | MB_ICONERROR) |
                     MB_SETFOREGROUND | MB_TOPMOST;
  OpenBoxes& open = Boxes();
  const DWORD thread = GetCurrentThreadId();
  {
    core::MutexLock lock(open.mu);
    if (open.closed) return core::Fail("the message box cannot be shown: the launcher is closing");
    open.boxes.push_back({thread, static_cast<WPARAM>(question ? IDNO : IDOK)});
  }
  HHOOK watch = SetWindowsHookExW(WH_CBT, WatchBox, nullptr, thread);
  const int pressed = MessageBoxW(DialogOwner(), wide_message.c_str(), wide_title.c_str(), style);
  if (watch != nullptr) UnhookWindowsHookEx(watch);
  {
    core::MutexLock lock(open.mu);
    std::erase_if(open.boxes, [&](const OpenBox& box) { return box.thread == thread; });
    if (open.closed) return core::Fail("the message box was closed: the launcher is closing");
  }
  if (pressed == 0) {
    return core::Fail(
        HresultError("failed to show the message box", HRESULT_FROM_WIN32(GetLastError())));
  }
  if (!question) return std::string("Ok");
  return std::string(pressed == IDYES ? "Yes" : "No");
}

core::Result<std::string> ShowFolderPicker(std::string_view start, std::string_view title) {
  core::Result<std::string> result = core::Fail("the folder picker did not run");
  std::thread picker([&] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      result = core::Fail(HresultError("failed to prepare the folder picker", hr));
      return;
    }
    result = PickFolder(start, title);
    CoUninitialize();
  });
  picker.join();
  return result;
}

}  // namespace platform
