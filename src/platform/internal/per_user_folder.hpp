// The system's part of the working folder's choice.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace platform::internal {

// The user's own folder for the launcher, or nullopt where the system has none for it.
std::optional<core::Result<std::filesystem::path>> PerUserFolder();

}  // namespace platform::internal
