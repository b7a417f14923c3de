/*
 * Serves the standard streams through their raw descriptors, with isatty, ioctl and termios. A
 * secret is read in a fixed order: save the terminal's mode, turn echo off, take one line, put the
 * mode back, and only then judge the result. A file or a pipe skips the mode changes but uses the
 * same reader.
 */
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/terminal.hpp"

namespace platform {
namespace {

int DescriptorOf(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return STDIN_FILENO;
    case StandardStream::kOutput:
      return STDOUT_FILENO;
    case StandardStream::kError:
      return STDERR_FILENO;
  }
  return -1;
}

// Reads up to a line break or the end of input; false when nothing at all could be read.
bool ReadLine(std::string& line) {
  bool any = false;
  for (;;) {
    char c = 0;
    // One byte per call, so that what follows the line break in a pipe stays unread for the next
    // reader.
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // "abc" cut off by the end of input still counts as a line; a bare line break gives true with
    // an empty line.
    if (got <= 0) return any;
    any = true;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

void AttachToParentConsole() {}

bool IsTerminal(StandardStream stream) {
  return ::isatty(DescriptorOf(stream)) == 1;
}

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

core::Result<std::string> ReadSecretLine() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHONL still shows the line break of Enter, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool read = ReadLine(line);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!read) return core::Fail("no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string OperatingSystemDescription() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace platform
