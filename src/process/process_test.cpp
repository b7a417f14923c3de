#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "process/process.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::kPosixFileSystem;

// Real child processes under names of this test's own, so that nothing else on the machine
// matches; every one left is killed at the end.
class Children {
 public:
  ~Children() {
    for (std::uint32_t pid : pids_) testing_support::KillProcess(pid);
  }
  // A copy of a waiting program called `name`, started: sleep(1), or the tests' own child on
  // Windows, where the snapshot names a process by its executable's file.
  std::uint32_t StartCopy(const std::string& name) {
    const fs::path program = dir_ / name;
    if (kPosixFileSystem) {
      if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
      return Start({.program = program, .arguments = {"60"}});
    }
    if (!fs::exists(program)) fs::copy_file(testing_support::TestChildProgram(), program);
    return Start({.program = program, .arguments = {"sleep", "60"}});
  }
  // sleep(1) started under another first argument, as a runner shows the program it runs.
  std::uint32_t StartShownAs(const std::string& shown) {
    return Start({.program = "/bin/bash", .arguments = {"-c", "exec -a \"$0\" sleep 60", shown}});
  }

 private:
  std::uint32_t Start(const platform::SpawnRequest& request) {
    auto pid = platform::SpawnDetached(request);
    EXPECT_THAT(pid, IsOk());
    pids_.push_back(static_cast<std::uint32_t>(pid.value_or(0)));
    return pids_.back();
  }
  testing_support::TempDir dir_;
  std::vector<std::uint32_t> pids_;
};

// Waits until FindAllProcesses(name) gives `count` processes (a started child needs a moment
// to become the program, an ended one to go).
std::vector<std::uint32_t> WaitForCount(const std::string& name, std::size_t count) {
  std::vector<std::uint32_t> found;
  for (int i = 0; i < 400; ++i) {
    found = process::FindAllProcesses(name).value_or(std::vector<std::uint32_t>{});
    if (found.size() == count) break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

std::string Unique(const std::string& stem) {
  return fmt::format("{}-{}", stem, testing_support::ProcessId());
}

TEST(ProcessTest, FindsProcessesByWholeFileNameWithoutRegardToCase) {
  Children children;
  const std::string name = Unique("KestruneProbe") + ".exe";
  std::uint32_t first = children.StartCopy(name);
  std::uint32_t second = children.StartCopy(name);
  const std::uint32_t lower = children.StartCopy(Unique("kestruneprobe") + ".EXE");
  children.StartCopy(name + ".bak");            // longer: not it
  children.StartCopy(Unique("KestruneProbe"));  // without the extension: not it
  std::vector<std::uint32_t> expected = {first, second, lower};
  // A POSIX process may show another program name than its file, as wine shows a Windows path.
  if (kPosixFileSystem) expected.push_back(children.StartShownAs(R"(C:\games\)" + name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WaitForCount(name, expected.size()), expected);

  auto running = process::IsProcessRunning(name);
  ASSERT_THAT(running, IsOk());
  EXPECT_TRUE(running->running);
  EXPECT_THAT(expected, ::testing::Contains(running->pid));

  auto none = process::IsProcessRunning(Unique("NoSuchProgram") + ".exe");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->running);
  EXPECT_EQ(none->pid, 0u);
}

// The id comes from an earlier list: by the time it is opened it may name another program. The
// opened process is asked again who it is, and one that is not the named program is left running.
TEST(ProcessTest, KillProcessLeavesAProcessThatIsNoLongerTheNamedOne) {
  Children children;
  const std::string name = Unique("KestruneKept") + ".exe";
  const std::uint32_t pid = children.StartCopy(name);
  ASSERT_THAT(WaitForCount(name, 1), ElementsAre(pid));
  const std::string other = Unique("KestruneOther") + ".exe";
  EXPECT_THAT(
      process::KillProcess(pid, other),
      IsErrorWithMessage("failed to terminate process: it is no longer this user's " + other));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(process::FindAllProcesses(name), ::testing::Optional(ElementsAre(pid)));
  // The name is compared without regard to case, as the list compares it.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(process::KillProcess(pid, upper), IsOk());
  EXPECT_THAT(WaitForCount(name, 0), IsEmpty());
}

TEST(ProcessTest, KillProcessEndsTheProcessAndFailsForOneThatIsGone) {
  Children children;
  const std::string name = Unique("KestruneKill") + ".exe";
  const std::uint32_t pid = children.StartCopy(name);
  ASSERT_THAT(WaitForCount(name, 1), ElementsAre(pid));
  ASSERT_THAT(process::KillProcess(pid, name), IsOk());
  EXPECT_THAT(WaitForCount(name, 0), IsEmpty());

  // Process ids above the system's maximum (at most 2^22) are never in use. Windows words the
  // failure its own way.
  EXPECT_THAT(process::KillProcess(2'000'000'000u, name),
              IsErrorWithMessage(
                  kPosixFileSystem
                      ? ::testing::Matcher<std::string>("failed to open process: No such process")
                      : ::testing::StartsWith("failed to open process: ")));
}

}  // namespace
