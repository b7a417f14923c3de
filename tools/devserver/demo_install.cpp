#include "tools/devserver/demo_install.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "registry/registry.hpp"

namespace devserver {

namespace fs = std::filesystem;

core::Result<DemoInstall> PrepareDemoInstall(const fs::path& state_dir, fs::path game_folder,
                                             const fs::path& config_tool) {
  DemoInstall install;
  std::error_code ec;
  install.game_folder = fs::absolute(game_folder.empty() ? state_dir / "NosTale" : game_folder, ec);
  if (ec) return core::FailWrap("failed to resolve the demo game folder", platform::ErrorFrom(ec));
  install.registry_dir = fs::absolute(state_dir / "registry", ec);
  if (ec) return core::FailWrap("failed to resolve the registry folder", platform::ErrorFrom(ec));

  fs::create_directories(install.game_folder, ec);
  if (ec) {
    return core::FailWrap("failed to create " + install.game_folder.string(),
                          platform::ErrorFrom(ec));
  }
  if (!config_tool.empty() && fs::exists(config_tool)) {
    const fs::path target = install.game_folder / "NtConfig.exe";
    fs::copy_file(config_tool, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(target, fs::perms(0755), ec);
    if (ec) return core::FailWrap("failed to place " + target.string(), platform::ErrorFrom(ec));
  }

  const registry::Service entry(platform::RegistryStore(install.registry_dir),
                                registry::LauncherKeyPath());
  if (!entry.GetInstallLocation()) {
    RETURN_IF_ERROR(entry.SetInstallLocation(install.game_folder.string()),
                    "failed to write the demo's registry entry");
  }
  return install;
}

}  // namespace devserver
