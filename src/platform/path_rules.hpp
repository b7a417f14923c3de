// Which names from outside (a patch list's entries, a downloaded installer's name) may be one
// element of a path the launcher writes. The launcher runs elevated, so an element must never
// reach another drive, an alternate data stream or a device.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether this system gives some names a device or drops trailing dots and spaces (Windows).
extern const bool kHasDeviceNames;

// Why `element` (one name between separators, not "." or "..") may not be written, or nullopt.
// Every system refuses a ':' (a drive-relative path such as "C:x.dll" or a stream such as
// "a.dll:s"); with `device_names` also the reserved device names (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, any case, with or without an extension) and names ending in a dot or a space, which
// Windows trims so that they name another file.
[[nodiscard]] std::optional<std::string> PathElementProblem(std::string_view element,
                                                            bool device_names = kHasDeviceNames);

}  // namespace platform
