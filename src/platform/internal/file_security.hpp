// Windows: the access list of a file the launcher writes for its player. The launcher runs
// elevated, and a file in a folder it did not make could inherit rights for every local user.
#pragma once

#include "platform/files.hpp"

namespace platform::internal {

// The security attributes a new file of `mode` is created with: for kOwnerOnly and
// kOwnerExecutable an explicit, protected list (full control for the user who runs the launcher,
// SYSTEM and Administrators; nothing inherited); for kShared nullptr (the folder's). The pointer
// (to SECURITY_ATTRIBUTES) stays valid for the process's life. Fails when the list cannot be
// made: an owner-only file is never created with the folder's rights instead.
[[nodiscard]] core::Result<void*> NewFileSecurity(NewFileMode mode);

}  // namespace platform::internal
