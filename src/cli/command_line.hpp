// The launcher's commands for a terminal: what each one is, how its words are read (CLI11), and
// the exit statuses they end with.
//
//   kestrune-launcher check    [--game-folder DIR]
//   kestrune-launcher update   [--game-folder DIR] [--limit RATE] [--json]
//   kestrune-launcher repair   [--game-folder DIR] [--json]
//   kestrune-launcher play     [--account NAME]
//   kestrune-launcher accounts
//   kestrune-launcher login    NAME
//   kestrune-launcher report
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cli {

// Exit statuses, the same for every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;  // as the window's second start
inline constexpr int kExitUpdatesNeeded = 10;
inline constexpr int kExitPaused = 130;  // the shell's status for an interrupted program

enum class CommandName { kCheck, kUpdate, kRepair, kPlay, kAccounts, kLogin, kReport };

struct Command {
  CommandName name = CommandName::kCheck;
  std::string game_folder;            // "" keeps the configured one
  std::optional<std::int64_t> limit;  // bytes per second; 0 lifts the limit
  bool json = false;                  // one JSON record per event on standard output
  std::string account;                // play: --account; login: the user name
};

// What the words on the command line ask for: a command to run, or a text to print and a status
// to end with (help, or a mistake).
struct Parsed {
  std::optional<Command> command;
  int exit_code = kExitOk;
  std::string output;  // for standard output (help)
  std::string error;   // for standard error (a mistake, with the usage)
};

// Whether `word` (the first argument) names a command; anything else is the window's.
bool IsCommand(std::string_view word);

// Reads the words after the program's name.
Parsed Parse(const std::vector<std::string>& words);

// A download rate: bytes per second as a whole number, optionally with K (1024) or M (1024 * 1024)
// after it, in either case ("500K", "2M", "65536"); 0 means no limit.
[[nodiscard]] core::Result<std::int64_t> ParseRate(std::string_view text);

// The lines the window's --help adds about the commands.
std::string_view CommandsSummary();

}  // namespace cli
