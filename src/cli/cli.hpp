// The launcher's commands for a terminal, run by the launcher's program when its first argument
// names one (see command_line.hpp): the same App, services and files as the window.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Reads the words after the program's name, runs the command and returns the exit status.
int Main(const std::vector<std::string>& words);

}  // namespace cli
