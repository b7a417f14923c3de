#include "shell/webview/runtime_install.hpp"

#include "autoupdate/autoupdate.hpp"
#include "core/settings.hpp"
#include "logger/logger.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "platform/native_dialogs.hpp"
#include "platform/signature.hpp"
#include "platform/spawn.hpp"
#include "platform/user_dirs.hpp"
#include "shell/webview/window.hpp"

namespace shell::webview {
namespace {

constexpr const char* kBootstrapperName = "webview-runtime-setup.exe";
constexpr const char* kSigner = "Microsoft Corporation";
constexpr std::int64_t kMaxBootstrapperBytes = std::int64_t{32} << 20;
constexpr std::chrono::minutes kDownloadTimeout{5};
// The bootstrapper downloads the runtime itself.
constexpr std::chrono::minutes kInstallTimeout{15};

constexpr const char* kQuestion =
    "The launcher's window needs the Microsoft Edge WebView2 Runtime, which is not installed on "
    "this computer.\n\nDownload and install it now? Without it the launcher opens in a browser.";

core::Status RunSilently(const std::filesystem::path& program) {
  ASSIGN_OR_RETURN(
      platform::ChildProcess setup,
      platform::SpawnWatched({.program = program, .arguments = {"/silent", "/install"}}),
      "cannot start the runtime's installer");
  ASSIGN_OR_RETURN(const bool ended, setup.WaitForExit(kInstallTimeout));
  if (!ended) return core::Fail("the runtime's installer did not finish in time");
  return core::Ok();
}

}  // namespace

core::Status InstallRuntime(std::string_view url, const std::filesystem::path& folder) {
  RETURN_IF_ERROR(platform::EnsureAdminOnlyDirectory(folder),
                  "cannot make the folder for the runtime's installer");
  net::ClientOptions client_options;
  client_options.timeout = kDownloadTimeout;
  client_options.max_body_bytes = kMaxBootstrapperBytes;
  client_options.ca_file = core::Settings::FromEnvironment().ca_file;
  net::HttpClient client(client_options);
  ASSIGN_OR_RETURN(const std::string body,
                   net::Fetch(client, {.url = std::string(url)},
                              {.send = "cannot download the runtime's installer",
                               .read = "cannot download the runtime's installer",
                               .status = [](long status) {
                                 return core::Errorf(
                                     "cannot download the runtime's installer: status {}", status);
                               }}));
  const std::filesystem::path program = folder / kBootstrapperName;
  RETURN_IF_ERROR(platform::WriteFileAtomic(program, body, platform::NewFileMode::kOwnerOnly),
                  "cannot save the runtime's installer");
  core::Status installed = platform::VerifySignedBy(program, kSigner);
  if (installed) installed = RunSilently(program);
  core::IgnoreError(platform::RemoveFile(program));
  if (!installed) return core::FailWrap("the runtime's installer was not run", installed.error());
  return core::Ok();
}

bool OfferRuntimeInstall() {
  auto answer =
      platform::ShowMessageBox(platform::MessageBoxKind::kQuestion, "Kestrune Launcher", kQuestion);
  if (!answer || *answer != "Yes") return false;
  auto folder = autoupdate::DefaultUpdateFolder();
  const core::Status installed =
      folder ? InstallRuntime(kBootstrapperUrl, *folder) : core::Status(core::Fail(folder.error()));
  if (!installed) {
    logger::Error(fmt::format("Failed to install the web view's runtime: {}", installed.error()));
    core::IgnoreError(platform::ShowMessageBox(
        platform::MessageBoxKind::kError, "Kestrune Launcher",
        fmt::format("The runtime could not be installed: {}.", installed.error())));
    return false;
  }
  return RuntimeInstalled();
}

}  // namespace shell::webview
