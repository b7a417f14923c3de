/*
 * Checks how the terminal commands' words are read and how names, sizes, times and progress are
 * printed. Parse and ParseRate are mainly driven by tables of cases, with a trace naming the row
 * that failed. Parsing runs no command, so paths such as "/g" need not exist. The progress tests
 * build JSON records by hand and compare whole lines, so a changed space or unit fails them.
 */
#include "cli/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/progress.hpp"
#include "tests/support/matchers.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::IsOk;

TEST(RateTest, BytesPerSecondWithAnOptionalUnit) {
  struct Case {
    const char* text;
    std::int64_t bytes;  // -1: refused
  };
  // The refused rows fail at different steps: "K" has no digits left, "2MB" ends in no known unit
  // and so stops at its M, "5 M" stops at the space, and the last row passes the fifteen-digit
  // limit but not the overflow check.
  const Case cases[] = {
      {"65536", 65536},
      {"0", 0},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"2M", 2 * 1024 * 1024},
      {"2m", 2 * 1024 * 1024},
      {"", -1},
      {"K", -1},
      {"2G", -1},
      {"1.5M", -1},
      {"-1", -1},
      {"+5", -1},
      {" 5", -1},
      {"5 M", -1},
      {"2MB", -1},
      {"999999999999999M", -1},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rate = cli::ParseRate(c.text);
    if (c.bytes < 0) {
      ASSERT_FALSE(rate.has_value());
      EXPECT_THAT(rate.error().message(), HasSubstr("for example 500K or 2M"));
    } else {
      ASSERT_THAT(rate, IsOk());
      EXPECT_EQ(*rate, c.bytes);
    }
  }
}

// Taking const char* keeps a list of two literals from being read as one string's begin and end
// pointers, which nested braces on a vector of strings can do.
std::vector<std::string> Words(std::initializer_list<const char*> words) {
  return {words.begin(), words.end()};
}

TEST(CommandLineTest, EachCommandWithItsOptions) {
  struct Case {
    std::vector<std::string> words;
    cli::CommandName name;
    std::string game_folder;
    std::optional<std::int64_t> limit;
    bool json;
    std::string account;
  };
  // Each row states every field, so an option that lands in the wrong one shows. Both "--limit 2M"
  // and "--limit=0" forms are covered, and a limit of 0 must arrive as 0, distinct from no limit
  // given.
  const Case cases[] = {
      {Words({"check"}), cli::CommandName::kCheck, "", std::nullopt, false, ""},
      {Words({"check", "--game-folder", "/g"}), cli::CommandName::kCheck, "/g", std::nullopt, false,
       ""},
      {Words({"update", "--game-folder=/g g", "--limit", "2M", "--json"}),
       cli::CommandName::kUpdate, "/g g", 2 * 1024 * 1024, true, ""},
      {Words({"update", "--json", "--limit=0"}), cli::CommandName::kUpdate, "", 0, true, ""},
      {Words({"repair", "--json"}), cli::CommandName::kRepair, "", std::nullopt, true, ""},
      {Words({"play"}), cli::CommandName::kPlay, "", std::nullopt, false, ""},
      {Words({"play", "--account", "Ayla"}), cli::CommandName::kPlay, "", std::nullopt, false,
       "Ayla"},
      {Words({"accounts"}), cli::CommandName::kAccounts, "", std::nullopt, false, ""},
      {Words({"login", "Ayla"}), cli::CommandName::kLogin, "", std::nullopt, false, "Ayla"},
      {Words({"report"}), cli::CommandName::kReport, "", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const cli::Parsed parsed = cli::Parse(c.words);
    // Stops here on a failed parse, since the lines below dereference the command.
    ASSERT_TRUE(parsed.command.has_value()) << parsed.error;
    EXPECT_EQ(parsed.command->name, c.name);
    EXPECT_EQ(parsed.command->game_folder, c.game_folder);
    EXPECT_EQ(parsed.command->limit, c.limit);
    EXPECT_EQ(parsed.command->json, c.json);
    EXPECT_EQ(parsed.command->account, c.account);
  }
}

TEST(CommandLineTest, MistakesEndWithTheUsageStatusAndSayWhat) {
  struct Case {
    std::vector<std::string> words;
    const char* said;
  };
  // Only a fragment of each message is compared, as much of the wording is CLI11's own.
  const Case cases[] = {
      {Words({"update", "--limit", "fast"}), "for example 500K or 2M"},
      {Words({"update", "--limit"}), "--limit"},
      {Words({"update", "--limit", ""}), "for example 500K or 2M"},  // given empty is no limit
      {Words({"update", "--limit=", "--json"}), "for example 500K or 2M"},
      {Words({"check", "--json"}), "--json"},  // check has no records to write
      {Words({"login"}), "NAME"},              // the name is required
      {Words({"accounts", "extra"}), "extra"},
      {Words({"play", "--game-folder", "/g"}), "--game-folder"},
      {Words({"check", "update"}), "update"},  // one command at a time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const cli::Parsed parsed = cli::Parse(c.words);
    EXPECT_FALSE(parsed.command.has_value());
    EXPECT_EQ(parsed.exit_code, cli::kExitUsage);
    EXPECT_THAT(parsed.error, HasSubstr(c.said));
    EXPECT_THAT(parsed.error, ::testing::StartsWith("kestrune-launcher: "));
  }
}

// A stored account name is printed on a terminal and into scripts' pipes: a control character in
// it must neither split a line in two nor steer the terminal.
TEST(PrintableTest, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string text, shown;
  };
  // The "csi" literal is split because a \x escape takes every hexadecimal digit after it, and
  // would swallow the 2. The last row passes its length, 9, because a string built from the bare
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"demo", "demo"},
      {"two\nlines", "two\\nlines"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {"bell\a\r\t", "bell\\x07\\x0d\\x09"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},                                      // C1 control in UTF-8
      {"J\xc3\xbcrgen \xc2\xa0", "J\xc3\xbcrgen \xc2\xa0"},  // letters and a no-break space
      {std::string("zero\0byte", 9), "zero\\x00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::Printable(c.text), c.shown) << c.text;
}

TEST(CommandLineTest, HelpListsTheExitStatusesAndSucceeds) {
  // Help gives status 0 but no command, so a caller must test the command and not the status to
  // know whether to run one.
  for (const auto& words : {Words({"update", "--help"}), Words({"check", "-h"})}) {
    const cli::Parsed parsed = cli::Parse(words);
    EXPECT_FALSE(parsed.command.has_value());
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_THAT(parsed.output, HasSubstr("10   check: updates are needed"));
    EXPECT_THAT(parsed.output, HasSubstr("130  update or repair paused by Ctrl+C"));
  }
  EXPECT_TRUE(cli::IsCommand("update"));
  EXPECT_FALSE(cli::IsCommand("--browser"));
  EXPECT_FALSE(cli::IsCommand("updates"));
}

TEST(ProgressTest, TheBarFitsTheTerminalAndSaysFilesBytesSpeedAndTimeLeft) {
  const core::json::Value record{{"file_index", 3},          {"total_files", 12},
                                 {"downloaded_bytes", 1536}, {"total_bytes", 3 * 1024 * 1024},
                                 {"speed", 2 * 1024 * 1024}, {"eta", 185}};
  // With 0 columns the line has no bar. 1536 of 3145728 bytes is about 0.05 percent, shown as 0,
  // and 185 seconds is 3m 05s.
  const std::string plain = cli::ProgressLine(record, 0);
  EXPECT_EQ(plain, "  0% files 3/12  1.50 KB / 3.00 MB  2.00 MB/s  3m 05s left");
  // The plain text is 58 characters: it fits within 60 columns, but at 20 it has to be shortened.
  // The line must stay below the width, leaving the last column free.
  for (const int columns : {20, 60, 80, 200}) {
    const std::string line = cli::ProgressLine(record, columns);
    EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
  }
  EXPECT_THAT(cli::ProgressLine(record, 120), ::testing::StartsWith("[----"));
  EXPECT_EQ(cli::FormatDuration(0), "--");
  EXPECT_EQ(cli::FormatDuration(7380), "2h 03m");
  EXPECT_EQ(cli::FormatBytes(0), "0 B");
  EXPECT_EQ(cli::FormatBytes(20 * 1024 * 1024), "20.0 MB");
}

// A size is shown in the unit its printed value fits: never "1024.0 KB".
TEST(ProgressTest, SizesNeverPrintAsAThousandAndTwentyFourOfAUnit) {
  // 1024 * 1024 - 52 bytes is 1023.949 KB and still rounds to 1023.9; one byte more would round to
  // 1024.0. Hence the size one byte short of a megabyte already prints as 1.00 MB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1024 * 1024 - 52, "1023.9 KB"},
      {1024 * 1024 - 1, "1.00 MB"},
      {1024 * 1024, "1.00 MB"},
      {1024LL * 1024 * 1024 - 1, "1.00 GB"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(cli::FormatBytes(bytes), shown) << bytes;
}

// A stall shows no speed or time left, and which try it is; the run's end shows all of it.
TEST(ProgressTest, AStallAndTheFinishedRunAreShownAsTheyAre) {
  const core::json::Value record{
      {"file_index", 7}, {"total_files", 8}, {"downloaded_bytes", 4096}, {"total_bytes", 8192},
      {"speed", 0},      {"eta", 40},        {"stalled", true},          {"attempt", 2}};
  EXPECT_EQ(cli::ProgressLine(record, 0),
            " 50% files 7/8  4.00 KB / 8.00 KB  connection lost, try 2 of 4");
  // FinishedRecord starts from the stalled record, yet the line must show all files and bytes and
  // no trace of the stall.
  EXPECT_EQ(cli::ProgressLine(cli::FinishedRecord(record), 0),
            "100% files 8/8  8.00 KB / 8.00 KB  done");
  // A record without the keys, or with something else in them, is an ordinary one.
  core::json::Value odd = record;
  // A string is not the boolean true, so the speed and time left come back although "attempt" is
  // still there.
  odd["stalled"] = "yes";
  EXPECT_EQ(cli::ProgressLine(odd, 0), " 50% files 7/8  4.00 KB / 8.00 KB  0 B/s  40s left");
  EXPECT_EQ(cli::CountFiles(1), "1 file");
  EXPECT_EQ(cli::CountFiles(0), "0 files");
}

}  // namespace
