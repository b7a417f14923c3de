/*
 * Looks a file up by exact, case-sensitive path, scanning the tree in order.
 */
#include "shell/assets.hpp"

namespace shell {

const Asset* FindAsset(AssetTree tree, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& asset : tree) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace shell
