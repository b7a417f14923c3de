// Per-user data protection: seals secrets (refresh tokens) so that only the same user on the same
// machine can read them back. Windows uses the Data Protection API for the current user; POSIX
// seals with AES-256-GCM under a random per-user key kept in
// $XDG_DATA_HOME/kestrune/data-protection.key (mode 0600, made on first use).
//
// Sealed bytes on POSIX: version byte 0x01, 12-byte nonce, ciphertext, 16-byte tag.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

[[nodiscard]] core::Result<std::string> Protect(std::string_view plain);
[[nodiscard]] core::Result<std::string> Unprotect(std::string_view sealed);
// Whether `bytes` have the form Protect gives its output (POSIX: the version byte and room for
// nonce and tag; Windows: the Data Protection API blob's version and least size), whoever sealed
// them: bytes of that form that do not unprotect were sealed for another user, machine or key.
[[nodiscard]] bool LooksSealed(std::string_view bytes);

}  // namespace platform
