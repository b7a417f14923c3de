// The process entry: creates App, hands the shell the window settings, the built-in interface
// files, the bound App and its four hooks, and runs the shell until the application ends.
//
//   kestrune-launcher                      the desktop window
//   kestrune-launcher --window=webview     the window with the system's web view (Windows; the
//                                          default there, with the fallbacks below)
//   kestrune-launcher --window=app         (or --app-window) the window as a browser in
//                                          application mode
//   kestrune-launcher --window=browser     (or --browser) the interface in the default browser
//   kestrune-launcher --browser [--port N] [--no-open]
//                                          the interface in the default browser (browser mode)
//   kestrune-launcher COMMAND ...          the launcher's work from a terminal (src/cli)
//
// The launcher first chooses its working folder (platform/data_folder.hpp): the user's own folder
// on Windows, the folder it was started in with portable.txt beside the program and on POSIX.
// One launcher runs per configuration folder (the working directory): a second start says so,
// hands over to the first where it can, and exits with status 3 without touching any file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "cli/cli.hpp"
#include "cli/command_line.hpp"
#include "config/older_install.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"
#include "platform/app_browser.hpp"
#include "platform/clock.hpp"
#include "platform/data_folder.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/native_dialogs.hpp"
#include "platform/open_path.hpp"
#include "platform/terminal.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"
#include "shell/app_window_shell.hpp"
#include "shell/browser_shell.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/host_relay.hpp"
#include "shell/runtime.hpp"
#include "shell/shell_choice.hpp"
#if KESTRUNE_HAVE_WINDOW
#include "shell/gtk/window.hpp"
#endif
#if KESTRUNE_HAVE_WEBVIEW
#include "shell/webview/window.hpp"
#endif

namespace {

// Beside config.json: the lock that lets one launcher at a time use this configuration, and the
// interface address its holder serves in browser mode, for a second start to hand over to.
constexpr const char* kLockFile = "launcher.lock";
constexpr const char* kAddressFile = "launcher-interface.url";
constexpr int kAlreadyRunningExit = 3;
constexpr const char* kAlreadyRunning =
    "Kestrune Launcher is already running on the configuration in this folder";

constexpr const char* kUsage =
    "Usage: kestrune-launcher [--window=webview|app|browser] [--port N] [--no-open] [--help]\n"
    "                         [--version]\n"
    "\n"
    "  --window=webview   the launcher's window with the system's web view (Windows)\n"
    "  --window=app       (or --app-window) the window in a Chromium-family browser in\n"
    "                     application mode (the browser KESTRUNE_APP_BROWSER names, else the\n"
    "                     installed one)\n"
    "  --window=browser   (or --browser) serve the interface on 127.0.0.1 and open it in the\n"
    "                     default web browser (for machines without a desktop)\n"
    "  --port N           the port of the interface server (default: a free one)\n"
    "  --no-open          with --browser: only print the interface's address\n"
    "  --help             print this text\n"
    "  --version          print the launcher's version\n"
    "\n"
    "Without --window the launcher shows its own window; on Windows, without the web view's\n"
    "runtime (and when the player declines to install it), a browser in application mode, and\n"
    "without that the default browser.\n"
    "\n"
    "One launcher runs per configuration folder (the working directory); a second start opens\n"
    "the first one's interface address where it has one (prints it with --no-open) and exits\n"
    "with status 3.\n"
    "\n"
    "The launcher's work without its window: kestrune-launcher COMMAND [options]\n";

struct CommandLine {
  std::optional<shell::ShellKind> window;  // as asked on the command line
  bool browser = false;                    // the window is the default browser's tab
  bool open_browser = true;
  int port = 0;
  bool help = false;
  bool version = false;
};

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& words,
                                            std::string& error) {
  CommandLine line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view arg = words[i];
    std::optional<shell::ShellKind> window;
    if (arg == "--browser") {
      window = shell::ShellKind::kDefaultBrowser;
    } else if (arg == "--app-window") {
      window = shell::ShellKind::kAppBrowser;
    } else if (arg.starts_with("--window=")) {
      window = shell::ParseShellKind(arg.substr(9));
      if (!window) {
        error =
            "--window= needs webview, app or browser, not \"" + std::string(arg.substr(9)) + "\"";
        return std::nullopt;
      }
    }
    if (window) {
      if (line.window && *line.window != *window) {
        error = "the window was named twice, differently";
        return std::nullopt;
      }
      line.window = window;
    } else if (arg == "--no-open") {
      line.open_browser = false;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 >= words.size()) {
          error = "--port needs a number";
          return std::nullopt;
        }
        value = words[++i];
      } else {
        value = std::string(arg.substr(7));
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        error = "--port needs a number from 0 to 65535, not \"" + value + "\"";
        return std::nullopt;
      }
      line.port = static_cast<int>(port);
    } else {
      error = "unknown argument \"" + std::string(arg) + "\"";
      return std::nullopt;
    }
  }
  line.browser = line.window == shell::ShellKind::kDefaultBrowser;
  return line;
}

// The local date and time as "2006/01/02 15:04:05".
std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::LocalTime(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

shell::WindowSettings WindowSettings(const core::Settings& settings) {
  shell::WindowSettings w;
  w.title = "Kestrune-Launcher";
  w.width = 1060;
  w.height = 650;
  w.frameless = true;
  w.start_hidden = false;
  w.always_on_top = false;
  w.background = {255, 255, 255, 255};
  w.zoom = 1.0;
  w.user_zoom = false;
  w.context_menu = false;
#ifndef NDEBUG
  w.debug_diagnostics = true;
#endif
  if (settings.shell_debug) w.debug_diagnostics = *settings.shell_debug;
  return w;
}

// What the move from an older install's folder did, for the log ("" when nothing happened).
struct MoveNote {
  std::string text;
  bool failed = false;
};

// An older install kept the player's files in the program folder: they move into the user's own
// folder once.
MoveNote MoveFromProgramFolder(const platform::DataFolderFacts& facts,
                               const std::filesystem::path& folder) {
  if (!platform::ChoosesPerUserFolder(facts)) return {};
  auto program = platform::ExecutablePath();
  if (!program) return {};
  const std::filesystem::path from = program->parent_path();
  auto moved = config::MoveOlderInstallFiles(from, folder);
  if (!moved) {
    return {fmt::format("Could not move the launcher's files from {}: {}",
                        platform::Utf8FromPath(from), moved.error().message()),
            true};
  }
  if (moved->empty()) return {};
  return {fmt::format("Moved {} from {} into {}", fmt::join(*moved, ", "),
                      platform::Utf8FromPath(from), platform::Utf8FromPath(folder))};
}

// The address the lock's holder published, when it is one of the loopback interface's.
std::string PublishedAddress() {
  auto text = platform::ReadFile(kAddressFile, 4096);
  if (!text) return "";
  const std::string url(core::TrimSpace(*text));
  if (!url.starts_with("http://127.0.0.1:")) return "";
  for (const char c : url) {
    if (c <= ' ' || c > '~') return "";
  }
  return url;
}

// Another launcher holds this folder's lock: show the player where it is, touching no file. A
// Windows program started from a shortcut has no standard error to read.
int HandOverToRunningLauncher(const CommandLine& line) {
  const std::string url = PublishedAddress();
  switch (shell::ChooseHandOver(!url.empty(), line.open_browser)) {
    case shell::HandOver::kSayRunning:
      std::fprintf(stderr, "%s; use its window.\n", kAlreadyRunning);
      if (!line.browser && platform::HasNativeDialogs()) {
        core::IgnoreError(platform::ShowMessageBox(platform::MessageBoxKind::kError,
                                                   "Kestrune Launcher",
                                                   std::string(kAlreadyRunning) + "."));
      }
      break;
    case shell::HandOver::kOpenAddress:
    case shell::HandOver::kPrintAddress:
      std::fprintf(stderr, "%s; its interface is at the address below.\n", kAlreadyRunning);
      std::printf("Interface: %s\n", url.c_str());
      std::fflush(stdout);
      if (line.open_browser) core::IgnoreError(platform::OpenUrl(url));
      break;
  }
  return kAlreadyRunningExit;
}

// What this system offers the shell choice.
class SystemProbe final : public shell::ShellProbe {
 public:
  bool WebViewRuntimeInstalled() override {
#if KESTRUNE_HAVE_WEBVIEW
    return shell::webview::RuntimeInstalled();
#else
    return false;
#endif
  }
  bool OfferWebViewRuntime() override {
#if KESTRUNE_HAVE_WEBVIEW
    return shell::webview::OfferRuntimeInstall();
#else
    return false;
#endif
  }
  explicit SystemProbe(std::filesystem::path named) : named_(std::move(named)) {}

  core::Status FindAppBrowser() override {
    auto found = platform::FindAppBrowser(named_);
    if (!found) {
      app_browser_error = found.error().message();
      return core::Fail(found.error());
    }
    app_browser = *found;
    return core::Ok();
  }

  std::filesystem::path app_browser;
  std::string app_browser_error;

 private:
  std::filesystem::path named_;  // the setting KESTRUNE_APP_BROWSER, or empty
};

constexpr const char* kDefaultBrowserNotice =
    "No window could be opened for Kestrune Launcher, so its interface opens in your default web "
    "browser.\n\nThe launcher keeps running until you press Close on that page.";

// Without a window of its own the launcher is a program nobody sees: the player is told once,
// the launcher's log says why.
void TellDefaultBrowser(shell::RunOptions& options, std::string_view no_browser) {
  const std::string why = fmt::format(
      "No browser for the launcher's window ({}); opening the interface in the default browser",
      no_browser);
  std::fprintf(stderr, "%s %s\n", LocalTimestamp().c_str(), why.c_str());
  if (platform::HasNativeDialogs()) {
    core::IgnoreError(platform::ShowMessageBox(platform::MessageBoxKind::kError,
                                               "Kestrune Launcher", kDefaultBrowserNotice));
  }
  options.hooks.startup = [startup = std::move(options.hooks.startup), why](app::Host* host) {
    if (startup) startup(host);
    logger::Warn(why);
  };
}

#if KESTRUNE_HAVE_WEBVIEW
constexpr bool kWebViewBuilt = true;
#else
constexpr bool kWebViewBuilt = false;
#endif

// The shell the command line names, or the best this system has, falling back until one runs.
core::Result<shell::Ending> RunChosenShell(shell::RunOptions options,
                                           std::optional<shell::ShellKind> asked,
                                           const core::Settings& settings) {
  SystemProbe probe(platform::PathFromUtf8(settings.app_browser));
  ASSIGN_OR_RETURN(shell::ShellChoice choice, shell::ChooseShell(asked, kWebViewBuilt, probe));
#if KESTRUNE_HAVE_WEBVIEW
  if (choice.kind == shell::ShellKind::kWebView) {
    ASSIGN_OR_RETURN(const std::filesystem::path folder, platform::WorkingDirectory());
    auto ran = shell::webview::RunWindow(options, folder / "webview");
    // It failed before anything of the application ran: the next shell takes over.
    if (ran || asked) return ran;
    std::fprintf(stderr, "%s %s\n", LocalTimestamp().c_str(), ran.error().message().c_str());
    ASSIGN_OR_RETURN(choice, shell::ChooseShell(asked, /*webview_built=*/false, probe));
  }
#endif
  if (choice.kind == shell::ShellKind::kAppBrowser) {
    options.app_browser = probe.app_browser;
    return shell::RunAppWindow(std::move(options));
  }
  if (choice.tell_player) TellDefaultBrowser(options, probe.app_browser_error);
  return shell::RunBrowser(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> words = platform::CommandLineWords(argc, argv);
  // Every file below is relative to the working folder: the user's own one on Windows.
  const platform::DataFolderFacts facts = platform::DataFolderFactsOfThisProcess();
  auto folder = platform::EnterDataFolder(facts);
  if (!folder) {
    std::fprintf(stderr, "kestrune-launcher: %s\n", folder.error().message().c_str());
    // A Windows program started from a shortcut has no standard error to read.
    if (platform::HasNativeDialogs()) {
      core::IgnoreError(platform::ShowMessageBox(
          platform::MessageBoxKind::kError, "Kestrune Launcher", folder.error().message() + "."));
    }
    return 1;
  }
  if (!words.empty() && cli::IsCommand(words.front())) return cli::Main(words);
  std::string error;
  const std::optional<CommandLine> line = ParseCommandLine(words, error);
  if (!line) {
    std::fprintf(stderr, "kestrune-launcher: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (line->help) {
    std::fputs(kUsage, stdout);
    std::fputs(std::string(cli::CommandsSummary()).c_str(), stdout);
    return 0;
  }
  if (line->version) {
    std::printf("%s\n", core::kLauncherVersion);
    return 0;
  }

  // Taken before anything reads or writes a file of this folder, so that a second launcher leaves
  // all of them, and the clean-up of the update folder, to the first.
  auto lock = platform::InstanceLock::TryAcquire(kLockFile);
  if (lock && !lock->has_value()) return HandOverToRunningLauncher(*line);
  const bool holds_lock = lock.has_value();
  if (!holds_lock) {
    std::fprintf(stderr, "%s Cannot take the launcher's lock %s (%s); running without it\n",
                 LocalTimestamp().c_str(), kLockFile, lock.error().message().c_str());
  } else {
    // Left by a holder that crashed.
    core::IgnoreError(platform::RemoveFile(kAddressFile));
  }
  // Under the lock, before App reads the configuration.
  const MoveNote moved = holds_lock ? MoveFromProgramFolder(facts, *folder) : MoveNote{};

  // Made before App and so destroyed after it: App and its services keep the host's address for
  // their whole life, and once the shell has gone the relay answers in its place.
  auto host = std::make_shared<shell::HostRelay>();
  // The one reading of the environment's settings (none in a release).
  const core::Settings settings = core::Settings::FromEnvironment();
  app::App application(settings);

  shell::RunOptions options;
  options.host = host;
  options.window = WindowSettings(settings);
  options.assets = shell::BuiltinAssets();
  options.bridge = [&application](std::string_view operation, const core::json::Value& args) {
    return app::Dispatch(application, operation, args);
  };
  options.bridge_knows = app::HasOperation;
  options.hooks.startup = [&application, moved](app::Host* given) {
    application.startup(given);
    // The log is open once start-up has run.
    if (moved.failed) {
      logger::Warn(moved.text);
    } else if (!moved.text.empty()) {
      logger::Info(moved.text);
    }
  };
  options.hooks.dom_ready = [&application] { application.domReady(); };
  options.hooks.before_close = [&application] { return application.beforeClose(); };
  options.hooks.shutdown = [&application] { application.shutdown(); };
  options.port = line->port;
  options.open_browser = line->open_browser;
  if (holds_lock) {
    options.address_shown = [](const std::string& url) {
      core::IgnoreError(
          platform::WriteFileAtomic(kAddressFile, url + "\n", platform::NewFileMode::kOwnerOnly));
    };
  }
  // The end-to-end tests' hooks, never reachable in a normal run.
  options.test_routes = settings.test_hooks;
  options.started = started;

  core::Result<shell::Ending> ended = core::Fail("no shell ran");
  std::optional<shell::ShellKind> asked = line->window;
  if (!asked) asked = shell::ParseShellKind(settings.window);
#if KESTRUNE_HAVE_WINDOW
  // The desktop's own window, unless another was asked for.
  if (!asked) {
    ended = shell::gtk::RunWindow(std::move(options));
  } else {
    ended = RunChosenShell(std::move(options), asked, settings);
  }
#elif KESTRUNE_APP_WINDOW_DEFAULT
  ended = RunChosenShell(std::move(options), asked, settings);
#else
  // No window here: browser mode unless one was asked for.
  ended = RunChosenShell(std::move(options), asked.value_or(shell::ShellKind::kDefaultBrowser),
                         settings);
#endif
  // The interface is gone; the lock goes with the process.
  if (holds_lock) core::IgnoreError(platform::RemoveFile(kAddressFile));
  if (!ended) {
    std::fprintf(stderr, "%s %s\n", LocalTimestamp().c_str(), ended.error().message().c_str());
    return 1;
  }
  if (*ended == shell::Ending::kWorkStillRunning) {
    // A bridge call or start-up still runs and uses App; it ends with the process, before any
    // destructor could free what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
