#include "tools/devserver/demo_install.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "registry/registry.hpp"

namespace devserver {

namespace fs = std::filesystem;

core::Result<DemoInstall> PrepareDemoInstall(const fs::path& stateDir, fs::path gameFolder,
                                             const fs::path& configTool) {
  DemoInstall install;
  std::error_code ec;
  install.gameFolder = fs::absolute(gameFolder.empty() ? stateDir / "NosTale" : gameFolder, ec);
  if (ec) return core::fail_wrap("failed to resolve the demo game folder", platform::ErrorFrom(ec));
  install.registryDir = fs::absolute(stateDir / "registry", ec);
  if (ec) return core::fail_wrap("failed to resolve the registry folder", platform::ErrorFrom(ec));

  fs::create_directories(install.gameFolder, ec);
  if (ec) {
    return core::fail_wrap("failed to create " + install.gameFolder.string(),
                           platform::ErrorFrom(ec));
  }
  if (!configTool.empty() && fs::exists(configTool)) {
    const fs::path target = install.gameFolder / "NtConfig.exe";
    fs::copy_file(configTool, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(target, fs::perms(0755), ec);
    if (ec) return core::fail_wrap("failed to place " + target.string(), platform::ErrorFrom(ec));
  }

  const registry::Service entry(platform::RegistryStore(install.registryDir),
                                registry::LauncherKeyPath());
  if (!entry.GetInstallLocation()) {
    RETURN_IF_ERROR(entry.SetInstallLocation(install.gameFolder.string()),
                    "failed to write the demo's registry entry");
  }
  return install;
}

}  // namespace devserver
