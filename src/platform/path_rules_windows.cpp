/*
 * By default PathElementProblem also refuses names such as "nul.txt" and "x." here.
 */
#include "platform/path_rules.hpp"

namespace platform {

const bool kHasDeviceNames = true;

}  // namespace platform
