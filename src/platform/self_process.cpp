#include <cstdlib>

#include "platform/self_process.hpp"

namespace platform {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

std::string UserNameFromEnvironment() {
  for (const char* name : {"USERNAME", "USER"}) {
    if (std::string value = Variable(name); !value.empty()) return value;
  }
  return "";
}

std::string DisplayFromEnvironment() {
  return Variable("DISPLAY");
}

}  // namespace platform
