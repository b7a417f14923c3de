// Which shell shows the interface, and what a second start does for the player.
//
// Where the launcher has an embedded web view (Windows), it is the window: with its runtime
// installed, or installed after the player agreed to it. Without it, a Chromium-family browser in
// application mode shows the window; without that either, the default browser shows the interface
// and the player is told so, because the launcher then keeps running after the tab is closed.
// `--window=` names one shell for support and tests; a named shell that cannot run is an error,
// never another shell.
//
// Thread-safety: free functions; the probe is asked on the calling thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace shell {

enum class ShellKind {
  kWebView,         // the launcher's own window with the system's web view
  kAppBrowser,      // a browser in application mode
  kDefaultBrowser,  // a tab of the default browser (browser mode)
};

// "webview", "app" or "browser" (the values of --window=).
std::optional<ShellKind> ParseShellKind(std::string_view text);

// What the system offers. Each is asked only when the choice gets to it.
class ShellProbe {
 public:
  virtual ~ShellProbe() = default;
  virtual bool WebViewRuntimeInstalled() = 0;
  // Asks the player whether to install the web view's runtime and installs it on "Yes". True once
  // the runtime is installed.
  virtual bool OfferWebViewRuntime() = 0;
  // Ok when a browser for application mode is installed, else why not.
  virtual core::Status FindAppBrowser() = 0;
};

struct ShellChoice {
  ShellKind kind = ShellKind::kDefaultBrowser;
  // Tell the player that the interface opens in the default browser and that the launcher runs
  // until the page's Close: the shell was not asked for, and no window could be had.
  bool tell_player = false;
};

// `asked`: the shell --window= named, or none. `webview_built`: whether this launcher has the
// embedded web view.
[[nodiscard]] core::Result<ShellChoice> ChooseShell(std::optional<ShellKind> asked,
                                                    bool webview_built, ShellProbe& probe);

// A second start, while another launcher holds this folder's lock.
enum class HandOver {
  kOpenAddress,   // open the first one's interface address in the default browser
  kPrintAddress,  // only print it (--no-open)
  kSayRunning,    // the first one shows a window: tell the player to use it
};

// `address_published`: the first one serves its interface in a browser and said where.
// `open_browser`: false with --no-open.
HandOver ChooseHandOver(bool address_published, bool open_browser);

}  // namespace shell
