// The local calendar time of a moment, in the user's time zone, as the system keeps it.
//
// Thread-safety: free functions; call from any thread (each system's reentrant conversion).
#pragma once

#include <ctime>

namespace platform {

// The broken-down local time of `t`. Zone fields are filled where the system has them, so
// std::strftime's "%z" and "%Z" print the zone's offset and name.
std::tm LocalTime(std::time_t t);

}  // namespace platform
