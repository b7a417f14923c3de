/*
 * Builds the services from the settings and hands them over as one owned struct. Construction
 * follows the dependencies, as a service that needs others takes them from the same struct. The
 * news service has its own maker, which also serves App::FetchNews when start-up has published
 * nothing.
 */
#include "app/services.hpp"

#include <chrono>

#include "net/http_client.hpp"
#include "platform/utf8_path.hpp"

namespace app {

std::unique_ptr<Services> MakeServices(const core::Settings& settings) {
  auto services = std::make_unique<Services>();
  services->auth = auth::Service::NewService(settings);

  net::ClientOptions patchlist_client;
  patchlist_client.timeout = std::chrono::seconds(30);
  patchlist_client.ca_file = settings.ca_file;
  services->patchlist = std::make_unique<patchlist::Service>(
      std::make_shared<net::HttpClient>(patchlist_client),
      patchlist::Endpoints{settings.patch_api_url, settings.patch_files_url, settings.cdn_url});

  services->manifest = std::make_unique<manifest::Service>();
  services->manifest_store =
      std::make_unique<manifest::Store>(services->manifest->GetManifestPath());
  updater::Options engine;
  engine.client.ca_file = settings.ca_file;
  // Dereferences the manifest service and the store, so both must have been made by now. The
  // struct declares them before the updater, so they are also destroyed after it.
  services->updater =
      std::make_unique<updater::Service>(*services->manifest, *services->manifest_store, engine);

  // The update folder is not set here, so the service's default applies.
  autoupdate::Options self_update;
  self_update.manifest_url = settings.cdn_url + "/update.json";
  self_update.current_version = core::kLauncherVersion;
  self_update.ca_file = settings.ca_file;
  self_update.public_key = settings.update_public_key;
  services->autoupdate = std::make_unique<autoupdate::Service>(std::move(self_update));
  services->registry = std::make_unique<registry::Service>(
      platform::RegistryStore(platform::PathFromUtf8(settings.registry_dir)),
      registry::LauncherKeyPath());
  services->news = MakeNewsService(settings);
  return services;
}

std::unique_ptr<news::Service> MakeNewsService(const core::Settings& settings) {
  net::ClientOptions client;
  client.timeout = std::chrono::seconds(10);
  client.ca_file = settings.ca_file;
  return std::make_unique<news::Service>(std::make_shared<net::HttpClient>(client),
                                         news::Options{settings.cdn_url, settings.image_host});
}

}  // namespace app
