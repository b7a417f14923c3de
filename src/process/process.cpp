#include "process/process.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/process_list.hpp"

namespace process {

core::Result<std::vector<std::uint32_t>> FindAllProcesses(std::string_view name) {
  ASSIGN_OR_RETURN(const std::vector<platform::ProcessEntry> snapshot, platform::ListProcesses());
  std::vector<std::uint32_t> found;
  for (const platform::ProcessEntry& entry : snapshot) {
    const bool named = std::any_of(entry.names.begin(), entry.names.end(),
                                   [&](const std::string& n) { return core::EqualFold(n, name); });
    // Another user's process of that name is none of the player's business: it neither counts as
    // running nor is it ended.
    if (named && platform::IsOwnProcess(entry.pid)) found.push_back(entry.pid);
  }
  return found;
}

core::Result<Running> IsProcessRunning(std::string_view name) {
  ASSIGN_OR_RETURN(const std::vector<std::uint32_t> found, FindAllProcesses(name));
  if (found.empty()) return Running{};
  return Running{true, found.front()};
}

core::Status KillProcess(std::uint32_t pid, std::string_view name) {
  ASSIGN_OR_RETURN(platform::ProcessHandle handle, platform::ProcessHandle::OpenToTerminate(pid),
                   "failed to open process");
  if (!handle.IsOwnAndNamed(name)) {
    return core::Fail(core::Error(
        fmt::format("failed to terminate process: it is no longer this user's {}", name),
        core::ErrorCode::kNotFound));
  }
  // The handle is closed when it goes, also after a failed termination.
  RETURN_IF_ERROR(handle.Terminate(), "failed to terminate process");
  return core::Ok();
}

}  // namespace process
