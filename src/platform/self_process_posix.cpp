/*
 * Answers from the system's own data: the id from getpid, the variable names from the live environ
 * array, and a restart by an execv of /proc/self/exe. The functions share no state.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/self_process.hpp"

extern char** environ;

namespace platform {

std::int64_t CurrentProcessId() {
  return static_cast<std::int64_t>(::getpid());
}

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is kept whole, since find then gives npos; "A=b=c" gives "A".
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

core::Status ExecSelf(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return core::Fail(core::Error("no arguments to start with", core::ErrorCode::kInvalidInput));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // /proc/self/exe is this program even when argv[0] names another file.
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, as a successful call never returns.
  return core::FailWrap("failed to start again", ErrnoError(errno));
}

}  // namespace platform
