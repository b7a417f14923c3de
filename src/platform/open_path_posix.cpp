#include <string>

#include "platform/open_path.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

// The opener gets the target as one argument, never through a shell.
core::Status OpenWithXdgOpen(std::string target, std::string_view what) {
  SpawnRequest request;
  request.program = "xdg-open";
  request.search_path = true;
  request.arguments = {std::move(target)};
  if (auto pid = SpawnDetached(request); !pid) {
    return core::FailWrap(fmt::format("failed to open the {} with xdg-open", what), pid.error());
  }
  return core::Ok();
}

}  // namespace

core::Status OpenUrl(std::string_view url) {
  RETURN_IF_ERROR(CheckBrowserUrl(url));
  return OpenWithXdgOpen(std::string(url), "address");
}

core::Status OpenPath(const std::filesystem::path& path) {
  // "--" is not understood by xdg-open; an absolute path can never be taken for an option.
  return OpenWithXdgOpen(std::filesystem::absolute(path).string(), "file");
}

}  // namespace platform
