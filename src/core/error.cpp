#include "core/error.hpp"

namespace core {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error error(fmt::format("{}: {}", context, cause.message_), cause.code_);
  error.cause_ = std::make_shared<const Error>(cause);
  return error;
}

bool Error::is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace core
