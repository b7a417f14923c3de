/*
 * Checks the format of a log line through FormatLine alone, and the process-wide logger through
 * Init, the logging calls and Close. The logger is shared by the whole test process and Init acts
 * only once, so the LoggerTest cases depend on Reset to start from nothing. The tests that read
 * launcher.log back close the logger first, then compare the text with what was logged. The
 * threaded tests join their threads before they look at the results, since Reset deletes the
 * logger and no thread may still be using it by then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/redact.hpp"
#include "logger/logger.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;

// Reset runs on both sides of a test: before it, so that Init really creates a logger instead of
// returning early, and after it, so that no later test finds this one's logger. TearDown runs
// before the members are destroyed, so the logger is gone before dir_ is.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::testing::Reset(); }
  void TearDown() override { logger::testing::Reset(); }
  testing_support::TempDir dir_;
};

// getline drops the line break and adds no empty entry after a final one: "a\nb\n" gives two
// lines, not three.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogLineTest, LocalTimeWithTruncatedMillisecondsAndNoLevelWord) {
  // FormatLine prints local time, so the zone is pinned to make the expected text the same on
  // every machine; tzset makes the C library take up the new TZ.
  testing_support::ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2026-12-15 04:22:02.9999 UTC: the milliseconds are truncated, not rounded.
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1797308522999900));
  // The floor to whole seconds leaves 999900 microseconds, which the cast to milliseconds cuts to
  // 999. Rounding would give 1000, a fourth digit in a three-digit field.
  EXPECT_EQ(logger::FormatLine(when, "Update size: 1.50 MB"),
            "[2026-12-15 04:22:02.999] Update size: 1.50 MB\n");
}

TEST(LogLineTest, ControlCharactersAreWrittenOutSoNoValueCanForgeALine) {
  const auto when = std::chrono::system_clock::now();
  struct Case {
    std::string message;
    std::string written;
  };
  // The string with a NUL inside needs its length, 3 + 1 + 3 + 1 = 8, because a plain literal
  // would end at the NUL. The UTF-8 case also guards the unsigned comparison in the escaping: as
  // signed chars, bytes from 0x80 up would be negative and count as control characters.
  const Case cases[] = {
      // A folder name with a line break must not start a line of its own.
      {"Game folder updated to: /home/a\n[2026-01-01 00:00:00.000] Login successful for user: x",
       "Game folder updated to: /home/a\\n[2026-01-01 00:00:00.000] Login successful for user: x"},
      {"a\rb\tc\x1b[31md", "a\\x0db\\x09c\\x1b[31md"},
      {std::string("nul\0end\x1f", 8), "nul\\x00end\\x1f"},
      // Text, backslashes of Windows paths and UTF-8 are kept as they are.
      {"C:\\Spiele\\Größe ✓ ~\x7f", "C:\\Spiele\\Größe ✓ ~\x7f"},
  };
  for (const Case& c : cases) {
    const std::string line = logger::FormatLine(when, c.message);
    // The stamp takes 26 characters: two brackets, 23 for date and time, and the space after them.
    EXPECT_EQ(line.substr(26), c.written + "\n") << c.written;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST_F(LoggerTest, OffCreatesNothingAndWritesNothing) {
  const auto logs = dir_ / "logs";
  ASSERT_THAT(logger::Init(false, logs.string()), IsOk());
  logger::Info("never written");
  logger::Get()->SetEnabled(true);  // no file: switching on writes nothing this run
  logger::Infof("still {}", "nothing");
  EXPECT_FALSE(std::filesystem::exists(logs));
  EXPECT_EQ(logger::Get()->GetLogFilePath(), "");
  // Closing a logger that never opened a file still has to succeed.
  EXPECT_THAT(logger::Close(), IsOk());
}

TEST_F(LoggerTest, OnAppendsToOldContentAndHonoursTheSwitch) {
  const auto logs = dir_ / "logs";
  testing_support::WriteFile(logs / "launcher.log", "old line\n");
  ASSERT_THAT(logger::Init(true, logs.string()), IsOk());
  // A second Init with other arguments changes nothing.
  ASSERT_THAT(logger::Init(false, (dir_ / "elsewhere").string()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  // A logger replaced by the second Init would have been created switched off, with an empty path.
  EXPECT_EQ(logger::Get()->GetLogFilePath(), (logs / "launcher.log").string());

  logger::Infof("Update size: {:.2f} MB", 1.5);
  logger::Get()->SetEnabled(false);
  logger::Warn("dropped");
  logger::Get()->SetEnabled(true);
  logger::Error("back");
  ASSERT_THAT(logger::Close(), IsOk());
  logger::Info("after close");

  const auto lines = LinesOf(ReadFile(logs / "launcher.log"));
  // The old line, the one before the switch went off and the one after it came back. "dropped" met
  // a logger switched off, "after close" one without an open file.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "old line");
  const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
  EXPECT_TRUE(std::regex_search(lines[1], stamp));
  EXPECT_THAT(lines[1], ::testing::EndsWith("] Update size: 1.50 MB"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("] back"));
}

// The log holds session ids, paths and user names: only its owner may read it, also when an
// earlier version created it for everyone.
TEST_F(LoggerTest, TheLogFileIsTheOwnersOnly) {
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "file modes are a POSIX idea";
  namespace fs = std::filesystem;
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing 0644 file" : "new file");
    // Without this the second round's Init would return at once and never open the 0644 file.
    logger::testing::Reset();
    const fs::path logs = dir_ / (existed ? "old" : "new");
    if (existed) {
      testing_support::WriteFile(logs / "launcher.log", "old line\n");
      fs::permissions(logs / "launcher.log", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    }
    ASSERT_THAT(logger::Init(true, logs.string()), IsOk());
    logger::Info("Session id: s3cret");
    ASSERT_THAT(logger::Close(), IsOk());
    // The mask leaves the nine permission bits, which must come to 0600 in both rounds.
    EXPECT_EQ(fs::status(logs / "launcher.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(ReadFile(logs / "launcher.log"), HasSubstr("] Session id: s3cret\n"));
  }
}

// A launcher.log that is another name for some other file (a root launcher's /etc/passwd) is
// refused: nothing is appended to the file and its mode stays.
TEST_F(LoggerTest, ALogThatIsALinkIsRefusedAndItsTargetLeftAlone) {
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "links need a privilege on Windows";
  namespace fs = std::filesystem;
  const fs::path target = dir_ / "target";
  testing_support::WriteFile(target, "precious\n");
  // Mode 0604 differs from the 0600 a log file gets, so a tightened target would show.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  fs::permissions(target, mode);
  struct Case {
    const char* name;
    void (*make)(const fs::path& target, const fs::path& log);
    const char* why;
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& t, const fs::path& l) { fs::create_symlink(t, l); },
       "it is a link, and a link is never written through"},
      {"dangling link",
       [](const fs::path& t, const fs::path& l) { fs::create_symlink(t.string() + "-none", l); },
       "it is a link, and a link is never written through"},
      {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); },
       "the file has other names (hard links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed Init counts as the one initialization too: without a reset the next case's Init
    // would succeed without trying the link.
    logger::testing::Reset();
    const fs::path logs = dir_ / c.name;
    fs::create_directories(logs);
    c.make(target, logs / "launcher.log");
    EXPECT_THAT(logger::Init(true, logs.string()),
                IsErrorWithMessage(std::string("failed to open log file: ") + c.why));
    logger::Info("never written");
    EXPECT_EQ(ReadFile(target), "precious\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, mode);
    // Opening a dangling link for creation could make the file it points to; none may appear.
    EXPECT_FALSE(fs::exists(target.string() + "-none"));
  }
}

// A server's message may echo a password typed or a token held: the secrets the process knows are
// replaced before a line reaches the file or the lines kept for the report; the rest keeps its
// wording.
TEST_F(LoggerTest, KnownSecretsNeverReachTheLog) {
  core::RememberSecret("pa55-typed-at-login");
  core::RememberSecret("rt_0123456789abcdef");
  ASSERT_THAT(logger::Init(true, (dir_ / "logs").string()), IsOk());
  // The doubled braces are fmt's escapes: the message holds single ones.
  logger::Errorf("Login failed: server said {{\"password\":\"pa55-typed-at-login\"}}");
  logger::Warnf(
      "Refresh failed for rt%5F0123456789abcdef (72745f30313233343536373839616263646566)");
  ASSERT_THAT(logger::Close(), IsOk());
  const std::string log = ReadFile(dir_ / "logs" / "launcher.log");
  EXPECT_THAT(log, HasSubstr(R"(] Login failed: server said {"password":"[redacted]"})"));
  EXPECT_THAT(log, HasSubstr("] Refresh failed for [redacted] ([redacted])"));
  for (const std::string& line : logger::RecentLines()) {
    EXPECT_THAT(line, Not(HasSubstr("pa55")));
    EXPECT_THAT(line, Not(HasSubstr("0123456789abcdef")));
  }
}

TEST_F(LoggerTest, AFileNamedLogsFailsWithTheSystemsMessage) {
  testing_support::WriteFile(dir_ / "logs", "not a directory");
  EXPECT_THAT(logger::Init(true, (dir_ / "logs").string()),
              IsErrorWithMessage(StartsWith("failed to create log directory: ")));
  // New failed before a logger was stored, so the logging call below finds none and returns.
  EXPECT_EQ(logger::Get(), nullptr);
  logger::Info("no logger: nothing happens");
}

TEST_F(LoggerTest, ConcurrentWritersAndSwitchesNeverMixLines) {
  ASSERT_THAT(logger::Init(true, (dir_ / "logs").string()), IsOk());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        logger::Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  std::thread switcher([] {
    for (int i = 0; i < 200; ++i) {
      logger::Get()->SetEnabled(i % 2 == 1);
      (void)logger::Get()->GetLogFilePath();
    }
    // The loop already ends switched on, as its last i, 199, is odd; this keeps that true if the
    // count changes.
    logger::Get()->SetEnabled(true);
  });
  for (auto& t : threads) t.join();
  switcher.join();
  ASSERT_THAT(logger::Close(), IsOk());

  // One digit is enough for the thread, as they run from 0 to 7. The match covers the whole line,
  // so a fragment of another line anywhere in it fails.
  const std::regex line(R"(\[[0-9: .-]{23}\] thread \d line \d+ x{100})");
  std::set<std::string> seen;
  for (const auto& l : LinesOf(ReadFile(dir_ / "logs" / "launcher.log"))) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    // Thread and line number make each message unique, so once the stamp is cut off a repeat means
    // a line was written twice.
    EXPECT_TRUE(seen.insert(l.substr(26)).second) << "duplicated: " << l;
  }
  // Lines logged while the switch is off are dropped, so how many of the 4000 arrive depends on
  // timing.
  EXPECT_GT(seen.size(), 0u);
}

TEST_F(LoggerTest, ConcurrentFirstInitCreatesExactlyOneLogger) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<logger::Logger*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread names its own folder, so the folders that exist afterwards count how often a
      // logger was made. Init holds its mutex until the pointer is stored, so a thread that lost
      // the race still gets the finished logger from Get.
      ASSERT_THAT(logger::Init(true, (dir_ / ("logs" + std::to_string(i))).string()), IsOk());
      seen[i] = logger::Get();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* l : seen) EXPECT_EQ(l, seen[0]);
  int made = 0;
  for (int i = 0; i < 8; ++i) made += std::filesystem::exists(dir_ / ("logs" + std::to_string(i)));
  EXPECT_EQ(made, 1);
}

}  // namespace

namespace {

// The support report reads the last lines from memory: switched off they are there all the same,
// and only the newest kRecentLines stay, oldest first.
TEST_F(LoggerTest, TheLastLinesAreKeptInMemoryWhetherOnOrOff) {
  ASSERT_THAT(logger::Init(false, (dir_ / "logs").string()), IsOk());
  EXPECT_THAT(logger::RecentLines(), ::testing::IsEmpty());
  const std::size_t total = logger::kRecentLines + 25;
  for (std::size_t i = 0; i < total; ++i) logger::Infof("line {}", i);
  const std::vector<std::string> recent = logger::RecentLines();
  ASSERT_EQ(recent.size(), logger::kRecentLines);
  EXPECT_THAT(recent.front(), ::testing::EndsWith("] line 25\n"));
  EXPECT_THAT(recent.back(), ::testing::EndsWith(fmt::format("] line {}\n", total - 1)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

}  // namespace
