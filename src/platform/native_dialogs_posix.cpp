/*
 * Answers for systems without native dialogs: both requests fail at once instead of blocking, and
 * since no box is ever open, setting an owner or closing boxes does nothing.
 */
#include "platform/native_dialogs.hpp"

namespace platform {

void SetDialogOwner(std::uintptr_t) {}

bool HasNativeDialogs() {
  return false;
}

core::Result<std::string> ShowMessageBox(MessageBoxKind, std::string_view, std::string_view) {
  return core::Fail("the system's message box is not available here");
}

void CloseMessageBoxes() {}

core::Result<std::string> ShowFolderPicker(std::string_view, std::string_view) {
  return core::Fail("the system's folder picker is not available here");
}

}  // namespace platform
