#include "shell/shell_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/matchers.hpp"

namespace shell {
namespace {

using testing_support::IsErrorWithMessage;

// A system as the case describes it, recording what the choice asked of it.
class ScriptedProbe final : public ShellProbe {
 public:
  ScriptedProbe(bool runtime, bool accepts_install, bool browser)
      : runtime_(runtime), accepts_install_(accepts_install), browser_(browser) {}

  bool WebViewRuntimeInstalled() override {
    asked.push_back("runtime");
    return runtime_;
  }
  bool OfferWebViewRuntime() override {
    asked.push_back("offer");
    return accepts_install_;
  }
  core::Status FindAppBrowser() override {
    asked.push_back("browser");
    if (browser_) return core::Ok();
    return core::Fail("no Chromium-family browser is installed");
  }

  std::vector<std::string> asked;

 private:
  bool runtime_, accepts_install_, browser_;
};

struct Case {
  const char* name;
  std::optional<ShellKind> asked;
  bool built, runtime, accepts_install, browser;
  ShellKind kind;
  bool tell_player;
  std::vector<std::string> questions;
};

TEST(ChooseShell, FallsBackInOrderAndAsksOnlyWhatItNeeds) {
  using enum ShellKind;
  const std::optional<ShellKind> automatic;
  // clang-format off
  const Case cases[] = {
      // name, --window=, web view built, runtime installed, yes to installing it, browser found
      {"runtime installed", automatic, true, true, false, true, kWebView, false, {"runtime"}},
      {"runtime installed on yes", automatic, true, false, true, true, kWebView, false,
       {"runtime", "offer"}},
      {"no to the runtime, browser", automatic, true, false, false, true, kAppBrowser, false,
       {"runtime", "offer", "browser"}},
      {"neither: default browser, told", automatic, true, false, false, false, kDefaultBrowser,
       true, {"runtime", "offer", "browser"}},
      // A build without the web view never offers its runtime.
      {"no web view built", automatic, false, true, true, true, kAppBrowser, false, {"browser"}},
      {"no web view built, no browser", automatic, false, true, true, false, kDefaultBrowser, true,
       {"browser"}},
      // A shell named on the command line is not told about: the player chose it.
      {"--window=browser", kDefaultBrowser, true, true, true, true, kDefaultBrowser, false, {}},
      {"--window=app", kAppBrowser, true, true, true, true, kAppBrowser, false, {"browser"}},
      {"--window=webview, offered", kWebView, true, false, true, false, kWebView, false,
       {"runtime", "offer"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProbe probe(c.runtime, c.accepts_install, c.browser);
    const auto choice = ChooseShell(c.asked, c.built, probe);
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->tell_player, c.tell_player);
    EXPECT_EQ(probe.asked, c.questions);
  }
}

TEST(ChooseShell, ANamedShellThatCannotRunIsAnErrorNotAnotherShell) {
  ScriptedProbe nothing(false, false, false);
  EXPECT_THAT(ChooseShell(ShellKind::kWebView, true, nothing),
              IsErrorWithMessage("the web view's runtime is not installed"));
  EXPECT_THAT(ChooseShell(ShellKind::kWebView, false, nothing),
              IsErrorWithMessage("this launcher has no embedded web view"));
  EXPECT_THAT(ChooseShell(ShellKind::kAppBrowser, true, nothing),
              IsErrorWithMessage("no Chromium-family browser is installed"));
}

TEST(ParseShellKind, KnowsTheThreeSwitchValuesOnly) {
  EXPECT_EQ(ParseShellKind("webview"), ShellKind::kWebView);
  EXPECT_EQ(ParseShellKind("app"), ShellKind::kAppBrowser);
  EXPECT_EQ(ParseShellKind("browser"), ShellKind::kDefaultBrowser);
  for (const char* bad : {"", "WebView", "gtk", "app "}) {
    EXPECT_EQ(ParseShellKind(bad), std::nullopt) << bad;
  }
}

TEST(ChooseHandOver, ASecondStartShowsThePlayerSomething) {
  EXPECT_EQ(ChooseHandOver(/*address_published=*/true, /*open_browser=*/true),
            HandOver::kOpenAddress);
  EXPECT_EQ(ChooseHandOver(true, false), HandOver::kPrintAddress);
  EXPECT_EQ(ChooseHandOver(false, true), HandOver::kSayRunning);
  EXPECT_EQ(ChooseHandOver(false, false), HandOver::kSayRunning);
}

}  // namespace
}  // namespace shell
