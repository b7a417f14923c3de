// The window's first frame, drawn natively: the page's poster picture under its shade, the
// header's bar and the status bar's panel, laid over the web view until the view has drawn the
// page itself. WebKit takes a second or more to start its processes; without this the player
// looks at an empty rectangle meanwhile.
//
// Thread-safety: GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.hpp"

namespace shell::gtk {

// Puts `view` into `window` under a natively drawn first frame (the poster is looked up in
// `assets`; without it the frame is the shade alone). The frame goes away shortly after the view
// has finished loading the page, and at once if the load fails.
void AddViewUnderFirstFrame(GtkWidget* window, WebKitWebView* view, AssetTree assets);

}  // namespace shell::gtk
