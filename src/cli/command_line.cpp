/*
 * Turns the words after the program's name into a Command to run, or into text to print with an
 * exit status. One table of commands feeds both IsCommand and the subcommands Parse gives CLI11,
 * so the two agree on what a command is. CLI11 writes the options into Parse's locals; the rate
 * then goes through ParseRate, and a mistake in either step leaves by the same catch block.
 * Nothing is run here and no state outlives a call.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>

namespace cli {
namespace {

struct CommandWord {
  std::string_view word;
  CommandName name;
  std::string_view description;
};

// The size is written out: a new command needs it raised, and a size larger than the list would
// leave an entry with an empty word. Its options belong in Parse and its line in kSummary.
constexpr std::array<CommandWord, 7> kCommands{{
    {"check", CommandName::kCheck, "check the game files; exit 0 up to date, 10 updates needed"},
    {"update", CommandName::kUpdate,
     "download what the game needs (Ctrl+C pauses; run it again to "
     "resume)"},
    {"repair", CommandName::kRepair, "check every game file again and download what differs"},
    {"play", CommandName::kPlay, "start the game signed in as the active account, or --account"},
    {"accounts", CommandName::kAccounts, "list the stored accounts (names only)"},
    {"login", CommandName::kLogin,
     "sign in as NAME (the password is read from the terminal "
     "without echo, or from standard input)"},
    {"report", CommandName::kReport, "print the support report (no passwords or tokens in it)"},
}};

// Footer of the main help and of each command's own. The numbers are typed by hand and must match
// the kExit constants.
constexpr std::string_view kExitCodes =
    "Exit status:\n"
    "  0    done (check: the game is up to date)\n"
    "  1    the command failed (the reason is on standard error)\n"
    "  2    the command line is wrong\n"
    "  3    a launcher is already running on the configuration in this folder\n"
    "  10   check: updates are needed\n"
    "  130  update or repair paused by Ctrl+C (run it again to resume)\n";

constexpr std::string_view kSummary =
    "Commands (kestrune-launcher COMMAND --help for each one's options):\n"
    "  check     [--game-folder DIR]\n"
    "  update    [--game-folder DIR] [--limit RATE] [--json]\n"
    "  repair    [--game-folder DIR] [--json]\n"
    "  play      [--account NAME]\n"
    "  accounts\n"
    "  login     NAME\n"
    "  report\n";

}  // namespace

bool IsCommand(std::string_view word) {
  return std::any_of(kCommands.begin(), kCommands.end(),
                     [&](const CommandWord& c) { return c.word == word; });
}

std::string_view CommandsSummary() {
  return kSummary;
}

// Takes off one unit letter, reads the rest as decimal digits and multiplies: "2M" gives 2 *
// 1048576 = 2097152. Signs, spaces and points are refused because they are not digits.
core::Result<std::int64_t> ParseRate(std::string_view text) {
  const auto invalid = [&] {
    return core::Fail(core::Error(
        "the rate \"" + std::string(text) +
        "\" is not a number of bytes per second with an optional K or M (for example 500K or 2M)"));
  };
  if (text.empty()) return invalid();
  std::int64_t unit = 1;
  std::string_view digits = text;
  switch (digits.back()) {
    case 'K':
    case 'k':
      unit = 1024;
      digits.remove_suffix(1);
      break;
    case 'M':
    case 'm':
      unit = 1024 * 1024;
      digits.remove_suffix(1);
      break;
    default:
      break;
  }
  // A lone "K" has no digits left. Fifteen digits, leading zeros included, stay below 10^15, so
  // the sum in the loop cannot overflow.
  if (digits.empty() || digits.size() > 15) return invalid();
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + (c - '0');
  }
  // Dividing the maximum keeps the check itself from overflowing. Within fifteen digits only M can
  // fail it: 8796093022207M passes, 8796093022208M does not.
  if (value > std::numeric_limits<std::int64_t>::max() / unit) return invalid();
  return value * unit;
}

Parsed Parse(const std::vector<std::string>& words) {
  CLI::App app{"Kestrune Launcher from a terminal: the window's work without its window.",
               "kestrune-launcher"};
  app.require_subcommand(1, 1);
  app.footer(std::string(kExitCodes));
  // CLI11 keeps references to these locals and writes to them during the parse, so they must
  // outlive it.
  Command command;
  std::string rate;
  CLI::Option* limit_option = nullptr;
  std::optional<CommandName> chosen;

  for (const CommandWord& c : kCommands) {
    CLI::App* sub = app.add_subcommand(std::string(c.word), std::string(c.description));
    sub->footer(std::string(kExitCodes));
    sub->callback([&chosen, name = c.name] { chosen = name; });
    switch (c.name) {
      case CommandName::kCheck:
      case CommandName::kUpdate:
      case CommandName::kRepair:
        sub->add_option("--game-folder", command.game_folder,
                        "use DIR as the game folder (and keep it, as the settings do)")
            ->type_name("DIR");
        break;
      default:
        break;
    }
    if (c.name == CommandName::kUpdate) {
      limit_option =
          sub->add_option("--limit", rate, "the most bytes per second to download (K, M: 2M)")
              ->type_name("RATE");
    }
    if (c.name == CommandName::kUpdate || c.name == CommandName::kRepair) {
      sub->add_flag("--json", command.json, "one JSON object per event, for scripts");
    }
    if (c.name == CommandName::kPlay) {
      sub->add_option("--account", command.account, "the stored account to play as")
          ->type_name("NAME");
    }
    if (c.name == CommandName::kLogin) {
      sub->add_option("NAME", command.account, "the account's user name")->required();
    }
  }

  Parsed parsed;
  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app.parse(reversed);
    // Given is given: an empty rate ("--limit ''") is a mistake, not "no limit".
    if (limit_option != nullptr && limit_option->count() > 0) {
      auto limit = ParseRate(rate);
      // Thrown as CLI11's own error type so that a bad rate reaches the catch block below like its
      // other mistakes.
      if (!limit) throw CLI::ValidationError("--limit", limit.error().message());
      command.limit = *limit;
    }
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // This exit does not end the process: it writes to the two streams and returns a code.
    parsed.exit_code = app.exit(e, out, err);
    parsed.output = out.str();
    parsed.error = err.str();
    // Help and version are successes; every mistake ends with the one usage status, and says
    // whose it is, as the launcher's other errors do.
    if (parsed.exit_code != 0) {
      parsed.exit_code = kExitUsage;
      if (!parsed.error.empty()) parsed.error = "kestrune-launcher: " + parsed.error;
    }
    return parsed;
  }
  // Set by now: parse throws unless exactly one command was given, and that command's callback
  // stored its name.
  command.name = *chosen;
  parsed.command = command;
  return parsed;
}

}  // namespace cli
