#include "platform/same_folder.hpp"

#include <algorithm>
#include <cwctype>

#include "platform/files.hpp"

namespace platform {
namespace {

#ifdef _WIN32
constexpr bool kCaseInsensitive = true;
#else
constexpr bool kCaseInsensitive = false;
#endif

std::filesystem::path::string_type Folded(std::filesystem::path::string_type text) {
  if constexpr (kCaseInsensitive) {
    std::transform(text.begin(), text.end(), text.begin(), [](auto c) {
      return static_cast<std::filesystem::path::value_type>(std::towupper(static_cast<wint_t>(c)));
    });
  }
  return text;
}

}  // namespace

std::filesystem::path CleanAbsolute(const std::filesystem::path& path) {
  auto absolute = AbsolutePath(path);
  std::filesystem::path clean = (absolute ? *absolute : path).lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean.empty() ? std::filesystem::path(".") : clean;
}

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return Folded(CleanAbsolute(a).native()) == Folded(CleanAbsolute(b).native());
}

}  // namespace platform
