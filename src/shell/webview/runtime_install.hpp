// Installing the web view's runtime when it is missing: the system's own small installer (the
// "bootstrapper", which fetches the runtime itself) is downloaded into the administrator-only
// update folder, run only when Microsoft signed it, silently, and waited for.
//
// Thread-safety: call from the main thread before the window opens.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace shell::webview {

// The bootstrapper's address.
inline constexpr std::string_view kBootstrapperUrl =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// Downloads the bootstrapper at `url` into `folder`, checks its signature and runs it silently.
// The downloaded file is removed again whatever happens.
[[nodiscard]] core::Status InstallRuntime(std::string_view url,
                                          const std::filesystem::path& folder);

}  // namespace shell::webview
