/*
 * By default PathElementProblem refuses only names containing ':' here, so "nul.txt" passes.
 */
#include "platform/path_rules.hpp"

namespace platform {

const bool kHasDeviceNames = false;

}  // namespace platform
