/*
 * Accepts a browser program when its path is absolute and leads to an existing regular file.
 */
#include <system_error>

#include "platform/app_browser.hpp"

namespace platform {

core::Status CheckAppBrowser(const std::filesystem::path& program) {
  std::error_code ec;
  if (program.empty() || !program.is_absolute()) {
    return core::Fail(core::Error(
        fmt::format("the browser program \"{}\" is not an absolute path", program.string()),
        core::ErrorCode::kInvalidInput));
  }
  // With `ec` a failed lookup yields false instead of an exception, so a file that cannot be
  // examined also ends as kNotFound.
  if (!std::filesystem::is_regular_file(program, ec)) {
    return core::Fail(core::Error(
        fmt::format("the browser program \"{}\" is not an existing file", program.string()),
        core::ErrorCode::kNotFound));
  }
  return core::Ok();
}

}  // namespace platform
