// Opens a web address in the user's default browser (xdg-open on POSIX systems). Only http and
// https addresses are opened: the page is the only caller, and nothing it passes may make the
// system run a program or open a local file.
//
// Thread-safety: free functions; call from any thread.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace shell {

// Whether `url` is an absolute http or https address without spaces or control characters.
[[nodiscard]] core::Status CheckBrowserUrl(std::string_view url);

// Starts the system's opener with the address as one argument (never through a shell) and does
// not wait for it; the child is reaped in the background.
[[nodiscard]] core::Status OpenUrl(std::string_view url);

}  // namespace shell
