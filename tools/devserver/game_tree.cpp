#include "tools/devserver/game_tree.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "manifest/manifest.hpp"
#include "platform/files.hpp"

namespace devserver {
namespace {

namespace fs = std::filesystem;

// Bump when the tree's files change, so that old state directories get the new tree.
constexpr std::string_view kTreeVersion = "kestrune demo game tree 2\n";
constexpr int kOfficialBuild = 2417;
constexpr int kPrivateBuild = 38;

// A 1x1 transparent GIF: what the launcher leaves out of every list.
constexpr unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                  0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// splitmix64: a small generator whose output depends on nothing but the seed.
std::uint64_t Next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string ExtensionOf(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

core::Status WriteTree(const fs::path& root) {
  for (const TreeFile& file : TreeFiles()) {
    const fs::path path = root / (file.is_private ? "private" : "official") / file.path;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return core::FailWrap("failed to create " + path.parent_path().string(),
                            platform::ErrorFrom(ec));
    // No flush to disk per file: the lists are computed from whatever the files hold, and the
    // tree only counts once its VERSION is there.
    const std::string content = FileContent(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return core::Fail("failed to write {}", path.string());
  }
  RETURN_IF_ERROR(platform::WriteFileAtomic(root / "VERSION", kTreeVersion),
                  "failed to write the tree's version");
  return {};
}

core::Result<patchlist::Patchlist> Scan(const fs::path& dir) {
  // The launcher's own scan: walk order, SHA-1 and sizes exactly as the launcher computes them.
  return manifest::Service().ScanAndCreateManifest(dir.string());
}

}  // namespace

const std::vector<TreeFile>& TreeFiles() {
  // A few dozen files in nested folders: the client (a dummy; the backend puts the stand-in game
  // client in its place when it has one), data packs from kilobytes to a couple of megabytes,
  // documents and pictures that the launcher skips, and the server's own files, three of which
  // replace official ones. No configuration tool: the demo's game folder holds the stand-in one,
  // and a listed NtConfig.exe would be downloaded over it as a file that cannot be run here (the
  // launcher writes no execute bit).
  static const std::vector<TreeFile> kFiles = {
      {false, "NostaleClientX.exe", 1'536'000},
      {false, "fmod.dll", 401'408},
      {false, "d3dx9_43.dll", 172'032},
      {false, "NostaleData/NSgtdData.NOS", 2'097'152},
      {false, "NostaleData/NSipData.NOS", 1'048'576},
      {false, "NostaleData/NStcData.NOS", 655'360},
      {false, "NostaleData/NSmpData.NOS", 524'288},
      {false, "NostaleData/NSmnData.NOS", 131'072},
      {false, "NostaleData/NSpcData.NOS", 98'304},
      {false, "NostaleData/NSppData.NOS", 212'992},
      {false, "NostaleData/NSemData.NOS", 57'344},
      {false, "NostaleData/NSetcData.NOS", 81'920},
      {false, "NostaleData/NStkData.NOS", 45'056},
      {false, "NostaleData/NSesData.NOS", 36'864},
      {false, "NostaleData/NScliData_en.NOS", 409'600},
      {false, "NostaleData/NSlangData_en.NOS", 153'600},
      {false, "NostaleData/Sound/NSsound.NOS", 393'216},
      {false, "NostaleData/Sound/Music/NSmusic_title.NOS", 458'752},
      {false, "NostaleData/Sound/Music/NSmusic_field.NOS", 327'680},
      {false, "NostaleData/Sound/Music/NSmusic_town.NOS", 294'912},
      {false, "NostaleData/Fonts/NSfont_en.NOS", 24'576},
      {false, "config/default.cfg", 1'843},
      {false, "config/keys.cfg", 2'611},
      {false, "lang/en/strings.dat", 18'432},
      {false, "lang/de/strings.dat", 19'456},
      {false, "lang/fr/strings.dat", 19'968},
      {false, "docs/readme.html", 3'072},
      {false, "docs/eula.html", 6'144},
      {false, "docs/images/logo.gif", sizeof kGif},
      {false, "launcher/loading.GIF", sizeof kGif},
      {true, "NostaleData/NScliData_en.NOS", 425'984},
      {true, "NostaleData/NSlangData_en.NOS", 161'792},
      {true, "config/default.cfg", 1'902},
      {true, "Kestrune/server.ini", 412},
      {true, "Kestrune/welcome.txt", 1'250},
      {true, "Kestrune/promo/banner.gif", sizeof kGif},
  };
  return kFiles;
}

std::string FileContent(const TreeFile& file) {
  const std::string ext = ExtensionOf(file.path);
  const std::size_t size = static_cast<std::size_t>(file.size);
  if (ext == ".gif") return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);

  std::uint64_t state =
      Fnv1a(std::string(file.is_private ? "private:" : "official:") + std::string(file.path));
  std::string out;
  out.reserve(size + 64);
  if (ext == ".cfg" || ext == ".ini" || ext == ".txt" || ext == ".html") {
    out = ext == ".html" ? "<!doctype html>\n<title>Kestrune demo</title>\n" : "";
    out += fmt::format("; {} ({} copy, demo content)\n", file.path,
                       file.is_private ? "Kestrune" : "publisher");
    for (int line = 0; out.size() < size; ++line) {
      out += fmt::format("key_{:04d} = {:016x}\n", line, Next(state));
    }
  } else {
    if (ext == ".exe" || ext == ".dll") {
      out = "MZ";
      out += fmt::format("\nKestrune demo {}: not a real program.\n", file.path);
    }
    std::size_t at = out.size();
    out.resize(std::max(size, at));
    for (; at < size; at += 8) {
      const std::uint64_t word = Next(state);
      for (std::size_t i = 0; i < 8 && at + i < size; ++i) {
        out[at + i] = static_cast<char>((word >> (8 * i)) & 0xff);
      }
    }
  }
  out.resize(size);
  return out;
}

core::Result<GameTree> EnsureGameTree(const fs::path& state_dir) {
  const fs::path root = state_dir / "game";
  const GameTree tree{root / "official", root / "private"};
  if (auto version = platform::ReadFile(root / "VERSION"); version && *version == kTreeVersion) {
    return tree;
  }
  // Made beside its place and renamed into it: a tree is there complete or not at all.
  const fs::path fresh = state_dir / "game.new";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  RETURN_IF_ERROR(WriteTree(fresh), "failed to make the game tree");
  fs::remove_all(root, ec);
  if (ec) return core::FailWrap("failed to remove the old game tree", platform::ErrorFrom(ec));
  fs::rename(fresh, root, ec);
  if (ec) return core::FailWrap("failed to put the game tree in place", platform::ErrorFrom(ec));
  return tree;
}

core::Status PlaceGameClient(const GameTree& tree, const fs::path& program) {
  ASSIGN_OR_RETURN(const std::string bytes, platform::ReadFile(program, 256 << 20),
                   fmt::format("failed to read the game client {}", program.string()));
  const fs::path target = tree.official / "NostaleClientX.exe";
  if (auto current = platform::ReadFile(target); current && *current == bytes) return {};
  RETURN_IF_ERROR(platform::WriteFileAtomic(target, bytes),
                  "failed to put the game client in place");
  return {};
}

core::Result<patchlist::Patchlist> OfficialList(const GameTree& tree) {
  ASSIGN_OR_RETURN(patchlist::Patchlist scanned, Scan(tree.official),
                   "failed to list official files");
  patchlist::Patchlist list;
  list.EntriesFilled = true;
  list.Build = kOfficialBuild;
  for (const patchlist::Entry& item : scanned.Entries) {
    patchlist::Entry e;
    e.Path = std::string(kPatchFilesPrefix) + item.LocalPath;
    e.SHA1 = item.SHA1;
    e.File = item.LocalPath;
    std::replace(e.File.begin(), e.File.end(), '/', '\\');
    e.Flags = item.Folder ? 2 : 1;
    e.Size = item.Size;
    e.Folder = item.Folder;
    list.TotalSize += e.Size;
    list.Entries.push_back(std::move(e));
  }
  return list;
}

core::Result<patchlist::Patchlist> PrivateList(const GameTree& tree) {
  ASSIGN_OR_RETURN(patchlist::Patchlist scanned, Scan(tree.priv), "failed to list private files");
  patchlist::Patchlist list;
  list.EntriesFilled = true;
  list.Build = kPrivateBuild;
  for (const patchlist::Entry& item : scanned.Entries) {
    if (item.Folder) continue;
    patchlist::Entry e;
    e.Path = item.LocalPath;
    e.SHA1 = item.SHA1;
    e.Flags = 1;
    e.Size = item.Size;
    list.TotalSize += e.Size;
    list.Entries.push_back(std::move(e));
  }
  return list;
}

}  // namespace devserver
