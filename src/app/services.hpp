// Every service App owns, made in one step by start-up and published once, so an operation sees
// either all of them or none.
//
// Thread-safety: the struct is immutable once published; each service guards its own state.
#pragma once

#include <memory>

#include "auth/auth.hpp"
#include "autoupdate/autoupdate.hpp"
#include "core/settings.hpp"
#include "manifest/manifest.hpp"
#include "news/news.hpp"
#include "patchlist/patchlist.hpp"
#include "registry/registry.hpp"
#include "updater/check.hpp"
#include "updater/updater.hpp"

namespace app {

struct Services {
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<patchlist::Service> patchlist;
  std::unique_ptr<manifest::Service> manifest;
  std::unique_ptr<manifest::Store> manifest_store;  // the one owner of manifest.json
  std::unique_ptr<updater::Service> updater;        // uses the two above; declared after them
  std::unique_ptr<autoupdate::Service> autoupdate;
  std::unique_ptr<registry::Service> registry;
  std::unique_ptr<news::Service> news;

  // What an update check needs.
  updater::CheckServices check() const { return {*patchlist, *manifest, *manifest_store}; }
};

// Makes every service with its settings. Nothing here can fail.
std::unique_ptr<Services> MakeServices(const core::Settings& settings);

// The news service alone (it needs nothing of the others).
std::unique_ptr<news::Service> MakeNewsService(const core::Settings& settings);

}  // namespace app
