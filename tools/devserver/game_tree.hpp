// The demo backend's game: a small fake game tree, made once and always the same, in the state
// directory, and the two patchlists computed from it. The publisher's files (under "official") are
// listed by the official patch service and served by the plain-HTTP patch file host under
// kPatchFilesPrefix; the server's own files (under "private"), some of which take the place of
// official ones, are listed in the CDN's patchlist and served under the CDN's "/files/".
//
// Thread-safety: free functions; only one process may make the tree in a state directory at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "patchlist/patchlist.hpp"

namespace devserver {

// Where the official files live on the patch file host.
inline constexpr std::string_view kPatchFilesPrefix = "/patches/";

struct GameTree {
  std::filesystem::path official;  // <state>/game/official
  std::filesystem::path priv;      // <state>/game/private
};

// One file of the tree: which side, its path in the game folder, its size.
struct TreeFile {
  bool is_private;
  std::string_view path;
  std::int64_t size;
};
const std::vector<TreeFile>& TreeFiles();

// The content of a tree file: the same bytes on every machine and every run.
std::string FileContent(const TreeFile& file);

// Makes the tree under <state>/game unless a complete tree of this version is there already; an
// older or half-made tree is replaced.
[[nodiscard]] core::Result<GameTree> EnsureGameTree(const std::filesystem::path& state_dir);

// Puts `program` into the publisher's files as NostaleClientX.exe, replacing what is there unless
// it is the same already.
[[nodiscard]] core::Status PlaceGameClient(const GameTree& tree,
                                           const std::filesystem::path& program);

// The official list: every folder and file under tree.official, "path" its address on the patch
// file host (after the base URL), "file" its place in the game folder with backslashes.
[[nodiscard]] core::Result<patchlist::Patchlist> OfficialList(const GameTree& tree);
// The private list: every file under tree.priv, "path" its place in the game folder (and under the
// CDN's "/files/").
[[nodiscard]] core::Result<patchlist::Patchlist> PrivateList(const GameTree& tree);

}  // namespace devserver
