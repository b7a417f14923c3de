#include "shell/shell_choice.hpp"

namespace shell {

std::optional<ShellKind> ParseShellKind(std::string_view text) {
  if (text == "webview") return ShellKind::kWebView;
  if (text == "app") return ShellKind::kAppBrowser;
  if (text == "browser") return ShellKind::kDefaultBrowser;
  return std::nullopt;
}

namespace {

bool WebViewReady(ShellProbe& probe) {
  return probe.WebViewRuntimeInstalled() || probe.OfferWebViewRuntime();
}

core::Result<ShellChoice> ChooseAsked(ShellKind asked, bool webview_built, ShellProbe& probe) {
  switch (asked) {
    case ShellKind::kWebView:
      if (!webview_built) return core::Fail("this launcher has no embedded web view");
      if (!WebViewReady(probe)) return core::Fail("the web view's runtime is not installed");
      break;
    case ShellKind::kAppBrowser:
      RETURN_IF_ERROR(probe.FindAppBrowser());
      break;
    case ShellKind::kDefaultBrowser:
      break;
  }
  return ShellChoice{asked, false};
}

}  // namespace

core::Result<ShellChoice> ChooseShell(std::optional<ShellKind> asked, bool webview_built,
                                      ShellProbe& probe) {
  if (asked) return ChooseAsked(*asked, webview_built, probe);
  if (webview_built && WebViewReady(probe)) return ShellChoice{ShellKind::kWebView, false};
  if (probe.FindAppBrowser()) return ShellChoice{ShellKind::kAppBrowser, false};
  return ShellChoice{ShellKind::kDefaultBrowser, true};
}

HandOver ChooseHandOver(bool address_published, bool open_browser) {
  if (!address_published) return HandOver::kSayRunning;
  return open_browser ? HandOver::kOpenAddress : HandOver::kPrintAddress;
}

}  // namespace shell
