#include "platform/clock.hpp"

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  // localtime_r fills tm_gmtoff and tm_zone, which strftime's %z and %Z read.
  if (localtime_r(&t, &local) == nullptr) local = std::tm{};
  return local;
}

}  // namespace platform
