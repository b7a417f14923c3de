// The interface's files built into the program (frontend/out, embedded at build time by
// cmake/embed_assets.cmake). Only the launcher binary links them.
#pragma once

#include "shell/assets.hpp"

namespace shell {

AssetTree BuiltinAssets();

}  // namespace shell
