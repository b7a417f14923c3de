#include "platform/internal/per_user_folder.hpp"

namespace platform::internal {

// A POSIX launcher is a development and test build: it stays in the folder it was started in.
std::optional<core::Result<std::filesystem::path>> PerUserFolder() {
  return std::nullopt;
}

}  // namespace platform::internal
