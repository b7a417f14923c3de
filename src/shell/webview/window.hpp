// The launcher's own window on Windows: a frameless, fixed-size popup window hosting the system's
// web view (its runtime is installed with the system, or by the player when asked), showing the
// same loopback address as every other shell. The web view's data lives in `data_folder`.
//
// The loader DLL that finds the runtime ships beside the program and is loaded from there only.
// What only a window can do (minimise, move by drag, reload, close) is posted to the window's
// thread; the message and folder dialogs are owned by the window, so they are modal to it.
//
// Thread-safety: RunWindow owns the window's message loop on the calling thread until the window
// closes; the other functions are for the main thread before it.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "shell/runtime.hpp"

namespace shell::webview {

// Whether the loader DLL is there and finds an installed runtime.
bool RuntimeInstalled();

// Asks the player whether to download and install the runtime; on "Yes" installs it. True once the
// runtime is installed.
bool OfferRuntimeInstall();

// Fails before anything of the application ran when the web view cannot be made, so that another
// shell can take over.
[[nodiscard]] core::Result<Ending> RunWindow(RunOptions options,
                                             const std::filesystem::path& data_folder);

}  // namespace shell::webview
