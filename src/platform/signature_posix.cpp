#include "platform/signature.hpp"

namespace platform {

core::Status VerifySignedBy(const std::filesystem::path&, std::string_view) {
  return core::Fail("code signatures cannot be checked on this system");
}

}  // namespace platform
