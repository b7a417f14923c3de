// Browser mode: the shell for development, automated tests and machines without a desktop. It
// runs the same App and hooks as the desktop window, but shows the interface in the user's default
// browser (or in none, with --no-open) at the address it prints:
//
//   Interface: http://127.0.0.1:<port>/#token=<token>
//
// A browser tab is no window: minimise is refused, dragging does nothing, the page reloads
// itself, and native dialogs fail with an error that says why (the page shows its own fallback).
//
// Thread-safety: RunBrowser blocks the calling thread until the application ends.
#pragma once

#include "core/error.hpp"
#include "shell/runtime.hpp"

namespace shell {

[[nodiscard]] core::Result<Ending> RunBrowser(RunOptions options);

}  // namespace shell
