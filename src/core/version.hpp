// The launcher's version, from the build's project version: one constant for the log, the
// self-update check and GetLauncherVersion. Defined in a file generated at configure time
// (version.cpp.in), so that a build at another version compiles that one file again.
#pragma once

namespace core {

extern const char* const kLauncherVersion;

}  // namespace core
