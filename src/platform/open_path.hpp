// Opens a web address in the user's default browser, or a local file or folder with the system's
// file browser (xdg-open on POSIX systems, the shell on Windows).
//
// Thread-safety: free functions; call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// Whether `url` is an absolute http or https address without spaces or control characters. Only
// such addresses are opened: nothing the page passes may make the system run a program or open a
// local file.
[[nodiscard]] core::Status CheckBrowserUrl(std::string_view url);

// Opens the address (checked as above) and does not wait for the opener.
[[nodiscard]] core::Status OpenUrl(std::string_view url);

// Opens an existing local file or folder and does not wait for the opener.
[[nodiscard]] core::Status OpenPath(const std::filesystem::path& path);

}  // namespace platform
