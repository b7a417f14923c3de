// The system's own message box and folder picker, where the system has ones the launcher can show
// without a toolkit of its own (Windows). Elsewhere both fail and the shell has the page draw its
// dialogs instead.
//
// Thread-safety: free functions; call from any thread. Each blocks its caller until the dialog is
// answered; the folder picker runs on a thread of its own (it needs a single-threaded COM
// apartment whatever the caller's is).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

enum class MessageBoxKind {
  kQuestion,  // question icon, Yes and No
  kError,     // error icon, OK
};

// The window that owns the dialogs shown from now on, so that they are modal to it (0: none). A
// handle of the system's windows (HWND on Windows); ignored where there are no native dialogs.
void SetDialogOwner(std::uintptr_t window);

// Whether the two dialogs below can be shown on this system.
bool HasNativeDialogs();

// The label of the button pressed: "Yes" or "No" for a question, "Ok" for an error.
[[nodiscard]] core::Result<std::string> ShowMessageBox(MessageBoxKind kind, std::string_view title,
                                                       std::string_view message);

// Closes every message box this process shows, as if its safe button (No, OK) were pressed, and
// makes later ones fail at once: at shut-down no thread may stay blocked in a box nobody will
// answer, and an answer given after it cannot act. Their callers get an error, never an answer.
// Does not wait for the boxes to go.
void CloseMessageBoxes();

// The chosen folder's full path, "" when the user cancels. `start` (may be empty) is the folder
// it opens in.
[[nodiscard]] core::Result<std::string> ShowFolderPicker(std::string_view start,
                                                         std::string_view title);

}  // namespace platform
