#include "platform/clock.hpp"

#include <time.h>

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  // strftime's %z and %Z come from the C runtime's zone settings, read by localtime_s.
  if (localtime_s(&local, &t) != 0) local = std::tm{};
  return local;
}

}  // namespace platform
