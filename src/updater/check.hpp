// The update check: the game folder's manifest (loaded, or made by a scan when there is none),
// both remote patchlists fetched and merged, and the comparison of the two. CheckForUpdates,
// StartUpdate and RepairGame all answer from it.
//
// Thread-safety: may run on many threads at once; the store serialises manifest.json.
#pragma once

#include <string>

#include "core/error.hpp"
#include "filelist/filelist.hpp"

namespace manifest {
class Service;
class Store;
}  // namespace manifest
namespace patchlist {
class Service;
}

namespace updater {

// What a check needs: the remote lists, the scanner and comparer, and the one owner of
// manifest.json.
struct CheckServices {
  const patchlist::Service& patchlist;
  const manifest::Service& manifest;
  manifest::Store& store;
};

// Compares `game_folder` with the merged patchlists. Logs each step; a manifest that cannot be
// saved after a scan is logged and the check goes on.
[[nodiscard]] core::Result<patchlist::UpdateInfo> CheckGameFiles(const CheckServices& services,
                                                                 const std::string& game_folder);

}  // namespace updater
