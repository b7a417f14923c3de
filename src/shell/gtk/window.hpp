// The desktop window: a frameless, fixed-size GTK 3 window with a WebKitGTK view of the page.
//
// The view shows the same loopback server as browser mode (http://127.0.0.1:<port>/#token=...),
// because WebKitGTK cannot play a <video> served from a custom URI scheme. What only a window can
// do (move by drag, minimise, reload, the message and folder dialogs, close) reaches GTK through
// the server's /shell routes and is run on the GTK main thread; a caller that needs an answer
// waits for it.
//
// Thread-safety: RunWindow owns the GTK main loop on the calling thread until the window closes.
#pragma once

#include "core/error.hpp"
#include "shell/runtime.hpp"

namespace shell::gtk {

// Fails with a message that suggests --browser when there is no display.
[[nodiscard]] core::Result<Ending> RunWindow(RunOptions options);

}  // namespace shell::gtk
