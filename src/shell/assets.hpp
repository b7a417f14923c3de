// The interface's files as a read-only tree in memory: the page's static export, built into the
// program so that nothing of the interface is read from disk at run time. The export's folder that
// holds index.html is the root, so "/" is index.html and every absolute path the page asks for
// resolves inside the tree.
//
// Thread-safety: an AssetTree is immutable; look it up from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace shell {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/background.mp4", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

using AssetTree = std::span<const Asset>;

// The asset for a request path: "/" and "" are "/index.html"; anything not in the tree is
// nullptr.
const Asset* FindAsset(AssetTree tree, std::string_view path);

}  // namespace shell
