// The console the command-line launcher talks to: whether a standard stream is a terminal, how
// wide it is, a secret read without echo, and a short description of the operating system for the
// support report.
//
// Thread-safety: call from one thread; ReadSecretLine changes the terminal's mode while it reads.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

enum class StandardStream { kInput, kOutput, kError };

// Gives a program built for the desktop (no console of its own, on Windows) the console of the
// terminal it was started from, for each standard stream that is not redirected elsewhere, and
// switches that console to UTF-8 output until the program ends (Windows). Nothing where programs
// always have their streams (POSIX).
void AttachToParentConsole();

// The words the program was started with after its own name, as UTF-8. On Windows they are read
// from the wide command line, since `argv` holds them in the system's code page, which cannot
// spell every name; elsewhere they are `argv` as it is.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// Whether the stream is an interactive terminal (a console on Windows), not a file or a pipe.
bool IsTerminal(StandardStream stream);

// The columns of the terminal standard output is, or 0 when unknown.
int TerminalColumns();

// One line from standard input, without its line break. When standard input is a terminal, the
// typed characters are not echoed (the mode is restored afterwards, also on error). An error at
// the end of input with nothing read.
[[nodiscard]] core::Result<std::string> ReadSecretLine();

// The operating system's name, release and machine, e.g. "Linux 6.1.0-18-amd64 x86_64".
std::string OperatingSystemDescription();

}  // namespace platform
