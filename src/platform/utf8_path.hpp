// The one way between stored text and paths. Everything the launcher stores or sends (config.json,
// manifest.json, the registry entry, the bridge, log lines) is UTF-8; a path is made from such a
// text, and turned back into one, only here. Constructing a std::filesystem::path straight from a
// std::string would read the bytes in the C library's locale on Windows (not as UTF-8);
// `scripts/check-source.sh paths` lists such constructions in src/.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace platform
