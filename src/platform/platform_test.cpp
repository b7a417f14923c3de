#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/data_folder.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/native_dialogs.hpp"
#include "platform/path_rules.hpp"
#include "platform/same_folder.hpp"
#include "platform/spawn.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::kPosixFileSystem;

// Follows links, as std::filesystem::status does. The mask leaves only the mode bits, so the
// result compares equal to a plain combination of perms values.
std::filesystem::perms ModeOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  testing_support::TempDir dir;
  const auto path = dir / "file.json";
  ASSERT_THAT(platform::WriteFileAtomic(path, "first"), IsOk());
  ASSERT_THAT(platform::WriteFileAtomic(path, "second"), IsOk());
  EXPECT_EQ(*platform::ReadFile(path), "second");
  // The {} is the end iterator, so this counts the folder's entries: a temporary file left by
  // either write would make it 2 or more.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Writing into a folder that does not exist and reading a file that does not exist report the
  // same code, so callers can test for kNotFound instead of reading the message.
  auto no_folder = platform::WriteFileAtomic(dir / "missing" / "x", "data");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().is(core::ErrorCode::kNotFound));
  auto missing = platform::ReadFile(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorCode::kNotFound));
}

TEST(FilesTest, EveryAtomicWriteIsOwnerOnlyAndReplacesALinkInsteadOfItsTarget) {
  if (!kPosixFileSystem) GTEST_SKIP() << "Windows files have no POSIX modes";
  using std::filesystem::perms;
  constexpr perms kOwnerReadWrite = perms::owner_read | perms::owner_write;
  testing_support::TempDir dir;
  // A file an earlier version left readable by everyone does not pass its mode on.
  const auto shared = dir / "shared.json";
  ASSERT_THAT(platform::WriteFileAtomic(shared, "v1", platform::NewFileMode::kShared), IsOk());
  std::filesystem::permissions(
      shared, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  ASSERT_THAT(platform::WriteFileAtomic(shared, "v2"), IsOk());
  EXPECT_EQ(ModeOf(shared), kOwnerReadWrite);

  // A link is replaced by a file of its own; its target keeps content and mode.
  const auto target = dir / "target";
  ASSERT_THAT(platform::WriteFileAtomic(target, "theirs", platform::NewFileMode::kShared), IsOk());
  std::filesystem::permissions(target, perms::owner_all | perms::others_read);
  std::filesystem::create_symlink(target, dir / "link.json");
  ASSERT_THAT(platform::WriteFileAtomic(dir / "link.json", "mine"), IsOk());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(*platform::ReadFile(dir / "link.json"), "mine");
  EXPECT_EQ(ModeOf(dir / "link.json"), kOwnerReadWrite);
  EXPECT_EQ(*platform::ReadFile(target), "theirs");
  EXPECT_EQ(ModeOf(target), perms::owner_all | perms::others_read);
}

TEST(PathsTest, FoldersAreComparedAbsoluteAndClean) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::filesystem::path a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/g", "/g/", true},
      {"/g//", "/g", true},
      {"/g/./x/..", "/g", true},
      {"/a/../g", "/g/.", true},
      {"g", cwd / "g", true},
      {"./g/", cwd / "g", true},
      {"/g", "/h", false},
      {"/g", "/g/x", false},
      {"/", "/", true},
#ifdef _WIN32
      {"C:\\Games\\Kestrune", "c:/games/kestrune/", true},
#else
      {"/Games", "/games", false},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SameFolder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(platform::SameFolder(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(FilesTest, ReadingAFifoADeviceOrAFolderIsRefusedAtOnceAndALimitIsKept) {
  testing_support::TempDir dir;
  const auto fifo = dir / "fifo";
  // Where no FIFO can be made only this step is passed over; the checks below still run.
  if (testing_support::MakeFifo(fifo)) {
    // Without a writer, opening a FIFO for reading would wait forever.
    EXPECT_THAT(platform::ReadFile(fifo), IsErrorWithMessage("not a regular file"));
  }
  // The null device reads as empty, so accepting it would look just like reading an empty file.
  EXPECT_THAT(platform::ReadFile(testing_support::NullDevice()),
              IsErrorWithMessage("not a regular file"));
  EXPECT_THAT(platform::ReadFile(dir.path()), IsErrorWithMessage(HasSubstr("")));
  ASSERT_THAT(platform::WriteFileAtomic(dir / "big", std::string(100, 'x')), IsOk());
  // The limit is inclusive: the 100-byte file is refused with a limit of 99 and read whole with
  // 100.
  EXPECT_THAT(platform::ReadFile(dir / "big", 99),
              IsErrorWithMessage("file is larger than 99 bytes"));
  EXPECT_THAT(platform::ReadFile(dir / "big", 100), ::testing::Optional(std::string(100, 'x')));
}

TEST(FilesTest, StatTellsTypesWithoutFollowingLinksWhenAsked) {
  if (!kPosixFileSystem) GTEST_SKIP() << "symbolic links need a privilege players do not have";
  testing_support::TempDir dir;
  ASSERT_THAT(platform::WriteFileAtomic(dir / "f", "abc"), IsOk());
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(platform::Stat(dir / "f")->type, platform::FileType::kRegular);
  EXPECT_EQ(platform::Stat(dir / "f")->size, 3);
  // Links are followed unless the second argument says otherwise: here the link reports the type
  // of f, and with false below it reports its own.
  EXPECT_EQ(platform::Stat(dir / "link")->type, platform::FileType::kRegular);
  EXPECT_EQ(platform::Stat(dir / "link", false)->type, platform::FileType::kSymlink);
  // A missing path is not an error to Stat: the call succeeds with kMissing, which is why the
  // result can be read without a check.
  EXPECT_EQ(platform::Stat(dir / "none")->type, platform::FileType::kMissing);
  EXPECT_EQ(platform::Stat(dir.path())->type, platform::FileType::kDirectory);
}

TEST(FilesTest, PseudoFileSystemsAreToldFromRealOnes) {
  testing_support::TempDir dir;
  ASSERT_THAT(platform::WriteFileAtomic(dir / "f", "abc"), IsOk());
  // The answer must be the same for a folder and for a file inside it, wherever the system puts
  // its temporary folder.
  EXPECT_THAT(platform::IsOnPseudoFileSystem(dir.path()), ::testing::Optional(false));
  EXPECT_THAT(platform::IsOnPseudoFileSystem(dir / "f"), ::testing::Optional(false));
  // Windows has none; a POSIX system may have no proc.
  if (!kPosixFileSystem || !std::filesystem::exists("/proc/self/status")) return;
  // Both files and folders, from several mounts. A path that is absent, as can happen in a
  // container, is passed over, and a failure prints the path it was about.
  for (const char* pseudo : {"/proc", "/proc/self/status", "/sys/kernel", "/dev/pts"}) {
    if (!std::filesystem::exists(pseudo)) continue;
    EXPECT_THAT(platform::IsOnPseudoFileSystem(pseudo), ::testing::Optional(true)) << pseudo;
  }
  // Reached only where /proc was found above. A missing path is an error here, unlike with Stat,
  // which succeeds and reports kMissing.
  EXPECT_THAT(platform::IsOnPseudoFileSystem(dir / "missing"), ::testing::Not(IsOk()));
}

TEST(FilesTest, StatCountsTheNamesOfAFile) {
  testing_support::TempDir dir;
  ASSERT_THAT(platform::WriteFileAtomic(dir / "f", "abc"), IsOk());
  EXPECT_EQ(platform::Stat(dir / "f")->links, 1u);
  // A hard link is a second name of the same file, so the count of f goes from 1 to 2 although
  // only g was added. A missing file has 0 names, and asking is still no error.
  std::filesystem::create_hard_link(dir / "f", dir / "g");
  EXPECT_EQ(platform::Stat(dir / "f")->links, 2u);
  EXPECT_EQ(platform::Stat(dir / "missing")->links, 0u);
}

// Names that are not ASCII go in and come out as the same UTF-8 text, on every system.
TEST(FilesTest, FoldersWithNamesBeyondAsciiAreMadeListedAndRemoved) {
  testing_support::TempDir dir;
  // Spelled as UTF-8 bytes, so the encoding the compiler assumes for the source plays no part. The
  // last name adds a quote, an ampersand and spaces.
  const std::vector<std::string> names{"Spiel \xC3\xA4", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0",
                                       "\xE6\xB8\xB8\xE6\x88\x8F 1", "O'Brien & Co"};
  for (const std::string& name : names) {
    // The extra level makes CreateDirectories build a missing parent too, and leaves each named
    // folder non-empty, so that RemoveTree below has to remove contents as well.
    ASSERT_THAT(platform::CreateDirectories(dir.path() / platform::PathFromUtf8(name) / "sub"),
                IsOk());
  }
  auto listed = platform::ListFolder(dir.path());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> seen;
  for (const auto& name : *listed) seen.push_back(platform::Utf8FromPath(name));
  // The order of a listing depends on the file system, so it is not compared. An entry for "sub"
  // would fail this too: a listing goes one level deep.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(names));
  for (const std::string& name : names) {
    ASSERT_THAT(platform::RemoveTree(dir.path() / platform::PathFromUtf8(name)), IsOk());
  }
  EXPECT_THAT(*platform::ListFolder(dir.path()), ::testing::IsEmpty());
  EXPECT_THAT(platform::ListFolder(dir.path() / "missing"),
              IsErrorWithMessage(::testing::Not(::testing::IsEmpty())));
}

// Each entry is described as a Stat of its own path without following links would describe it.
TEST(FilesTest, AListingWithInformationDescribesEachEntryAsStatDoes) {
  testing_support::TempDir dir;
  ASSERT_THAT(platform::WriteFileAtomic(dir / "file", "abc"), IsOk());
  ASSERT_THAT(
      platform::WriteFileAtomic(dir.path() / platform::PathFromUtf8("d\xC3\xA9j\xC3\xA0"), ""),
      IsOk());
  ASSERT_THAT(platform::CreateDirectories(dir / "folder"), IsOk());
  std::error_code ec;
  // The error code overload does not throw when the link is refused; ec then decides below whether
  // the link is expected in the listing.
  std::filesystem::create_symlink("file", dir / "link", ec);  // may need a privilege on Windows
  auto listed = platform::ListFolderWithInfo(dir.path());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : *listed) {
    names.push_back(platform::Utf8FromPath(entry.name));
    SCOPED_TRACE(names.back());
    // Each entry carries a result of its own, which must hold a value before the fields below are
    // read. The trace above names the entry in any failure of this pass.
    ASSERT_THAT(entry.info, IsOk());
    // Following links would describe "file" in place of "link" and the comparison would fail for
    // the link's type.
    auto expected = platform::Stat(dir.path() / entry.name, /*follow_links=*/false);
    ASSERT_THAT(expected, IsOk());
    EXPECT_EQ(entry.info->type, expected->type);
    EXPECT_EQ(entry.info->size, expected->size);
    EXPECT_EQ(entry.info->mtime_ns, expected->mtime_ns);
    EXPECT_EQ(entry.info->file_id, expected->file_id);
    EXPECT_EQ(entry.info->links, expected->links);
  }
  std::vector<std::string> expected_names{"file", "d\xC3\xA9j\xC3\xA0", "folder"};
  // Without the link the test still checks the other three entries.
  if (!ec) expected_names.push_back("link");
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected_names));
  EXPECT_THAT(platform::ListFolderWithInfo(dir / "missing"),
              IsErrorWithMessage(::testing::Not(::testing::IsEmpty())));
}

// At shut-down a message box on screen is closed for its player, and its caller gets an error,
// never an answer; a box asked for later is refused at once.
TEST(NativeDialogsTest, ClosingTheBoxesEndsTheOneOnScreenAndRefusesLaterOnes) {
  if (!platform::HasNativeDialogs()) GTEST_SKIP() << "this system has no message box of its own";
  std::promise<core::Result<std::string>> answer;
  // ShowMessageBox blocks its caller until the box is answered, so it gets a thread of its own and
  // the promise brings its result back here.
  std::thread asker([&] {
    answer.set_value(platform::ShowMessageBox(platform::MessageBoxKind::kQuestion,
                                              "Update Available", "Install it now?"));
  });
  auto future = answer.get_future();
  // A box on screen keeps the future unready, as nobody presses a button here. The half second
  // also gives the box time to appear, so that closing meets one that is already shown.
  if (future.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
    // The skip returns from the test, and destroying a std::thread that was not joined ends the
    // whole program.
    asker.join();
    GTEST_SKIP() << "the system answered the box by itself: there is no screen to show it on";
  }
  // The flag this sets is never cleared: every later ShowMessageBox in this process fails, so a
  // test that needs a box must run before this one.
  platform::CloseMessageBoxes();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  asker.join();
  EXPECT_THAT(future.get(), IsErrorWithMessage(HasSubstr("the launcher is closing")));
  // Called on the test's own thread, because the refusal has to come without a box; one that
  // opened would block the test.
  EXPECT_THAT(platform::ShowMessageBox(platform::MessageBoxKind::kError, "Error", "late"),
              IsErrorWithMessage(HasSubstr("cannot be shown: the launcher is closing")));
}

// A child that writes its working directory, arguments and environment to a file.
TEST(SpawnTest, TheChildGetsItsFolderArgumentsAndReplacedVariables) {
  if (!kPosixFileSystem) GTEST_SKIP() << "the child here is a POSIX shell";
  testing_support::TempDir dir;
  const auto out = dir / "out.txt";
  testing_support::ScopedEnv inherited("KESTRUNE_SPAWN_PROBE", "inherited");
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  // After the script, sh takes "sh" as $0 and "two words" as $1. The relative out.txt lands in the
  // temporary folder only if the working directory was set, and grep ignores case, so an inherited
  // variable left beside the new one would print a second line.
  request.arguments = {"-c",
                       "{ pwd; echo \"$1\"; env | grep -i '^kestrune_spawn_probe='; } > out.txt",
                       "sh", "two words"};
  request.working_directory = dir.path();
  request.environment = {{"kestrune_spawn_PROBE", "mine"}};
  auto pid = platform::SpawnDetached(request);
  ASSERT_THAT(pid, ::testing::Optional(::testing::Gt(0)));

  std::string text;
  // The child is detached, so its output is polled for at most 200 × 20 ms = 4 s of sleeping.
  // PROBE stands in the last part written, so once it is found the folder and the argument are
  // there too.
  for (int i = 0; i < 200 && text.find("PROBE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = testing_support::ReadFile(out);
  }
  // The shell reports its folder with links resolved when the inherited PWD does not name it, so
  // the expected path is made canonical too.
  EXPECT_EQ(text, std::filesystem::canonical(dir.path()).string() +
                      "\ntwo words\nkestrune_spawn_PROBE=mine\n");
}

// The tests' own child program on every system: each argument arrives word for word however it
// must be quoted on a Windows command line, and the request's variable replaces the inherited one
// of the same name in another case instead of standing beside it.
TEST(SpawnTest, ArgumentsArriveWordForWordAndAVariableReplacesItsNamesakeInAnyCase) {
  testing_support::TempDir dir;
  const auto out = dir / "out.txt";
  testing_support::ScopedEnv inherited("KESTRUNE_SPAWN_PROBE", "inherited");
  // Hard cases for quoting: an empty argument, inner quotes, backslashes before a quote and at the
  // end, and a tab. The last one looks like two options but must arrive as one argument.
  const std::vector<std::string> arguments = {
      "two words",         "",
      "say \"hi\"",        R"(C:\dir with space\)",
      R"(a\\"b)",          R"(\\server\share\file.txt)",
      "tab\there",         "\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97",
      "-dx11 --fullscreen"};
  platform::SpawnRequest request;
  request.program = testing_support::TestChildProgram();
  // These two are for the child itself, the second being where it writes; only the arguments added
  // after them come back in the report.
  request.arguments = {"report", out.string()};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.working_directory = dir.path();
  request.environment = {{"kestrune_spawn_PROBE", "mine"}};
  ASSERT_THAT(platform::SpawnDetached(request), ::testing::Optional(::testing::Gt(0)));

  // Sleeps for at most 500 × 20 ms = 10 s. Existence alone ends the wait and the file is then read
  // once, so the child has to make its report appear complete under this name.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> lines;
  std::istringstream text(testing_support::ReadFile(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // One line for the folder, one for each argument and one for the variable: 9 + 2 = 11. No
  // argument may hold a line break, and the count must be right before the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), arguments.size() + 2);
  // From a u8string the path is read as UTF-8 on Windows too, where plain char text would be taken
  // in the system's code page. Comparing with equivalent then accepts another spelling of the same
  // folder.
  const std::u8string folder(lines[0].begin(), lines[0].end());
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(folder), dir.path())) << lines[0];
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The brackets make an empty argument visible as [] and show spaces lost or added at either
    // end.
    EXPECT_EQ(lines[i + 1], "[" + arguments[i] + "]");
  }
  EXPECT_EQ(lines.back(), "kestrune_spawn_PROBE=mine");
}

// The failed start has to reach the caller as an error, rather than as a process id of a child
// that ends at once.
TEST(SpawnTest, AMissingProgramFailsWithNotFound) {
  platform::SpawnRequest request;
  request.program = "/nonexistent/program";
  auto pid = platform::SpawnDetached(request);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().is(core::ErrorCode::kNotFound));
}

// Every started program is reaped once it ends, however many there are and in whatever order they
// end: none stays behind as a zombie (its /proc entry goes only once it has been reaped).
TEST(SpawnTest, EveryEndedChildIsReapedAndLeavesNoZombie) {
  if (!kPosixFileSystem) GTEST_SKIP() << "zombies are a POSIX matter";
  std::vector<std::int64_t> pids;
  for (const char* script : {"exit 0", "sleep 0.3", "exit 3", "sleep 0.1", "kill -9 $$"}) {
    for (int copy = 0; copy < 3; ++copy) {
      auto pid = platform::SpawnDetached({.program = "/bin/sh", .arguments = {"-c", script}});
      ASSERT_THAT(pid, ::testing::Optional(::testing::Gt(0)));
      pids.push_back(*pid);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const std::int64_t pid : pids) {
    const auto entry = std::filesystem::path("/proc") / std::to_string(pid);
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(entry)) << "process " << pid << " was not reaped";
  }
}

TEST(UserDirsTest, FoldersComeFromTheUsersOwnVariablesOnly) {
  if (!kPosixFileSystem) GTEST_SKIP() << "the XDG variables mean nothing on Windows";
  testing_support::TempDir dir;
  {
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(*platform::UserDataDir(), dir / "data");
  }
  {
    // A relative XDG_DATA_HOME is passed over as if it were not set, and the default below HOME is
    // used instead.
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
    testing_support::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(*platform::UserDataDir(), dir / ".local/share");
  }
  {
    // nullopt stands for a variable that is not set; with neither of the two there is nothing to
    // build a folder from, and the error says so.
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing_support::ScopedEnv home("HOME", std::nullopt);
    EXPECT_THAT(platform::UserDataDir(), IsErrorWithMessage(HasSubstr("nor HOME is set")));
  }
}

TEST(UserDirsTest, WindowsFoldersComeFromTheProfileVariables) {
  if (kPosixFileSystem) GTEST_SKIP() << "the profile variables are Windows's";
  testing_support::TempDir dir;
  // Only the temporary folder is made. The data, cache and home paths are expected back although
  // nothing exists there.
  std::filesystem::create_directories(dir / "temp");
  testing_support::ScopedEnv data("APPDATA", (dir / "roaming").string());
  testing_support::ScopedEnv cache("LOCALAPPDATA", (dir / "local").string());
  testing_support::ScopedEnv home("USERPROFILE", (dir / "home").string());
  testing_support::ScopedEnv temp("TMP", (dir / "temp").string());
  EXPECT_EQ(*platform::UserDataDir(), dir / "roaming");
  EXPECT_EQ(*platform::UserCacheDir(), dir / "local");
  EXPECT_EQ(*platform::UserHomeDir(), dir / "home");
  // The temporary folder is the runtime folder, named with a final separator by the system.
  EXPECT_EQ(platform::TempDir().lexically_normal(), (dir / "temp/").lexically_normal());
  EXPECT_EQ(platform::UserRuntimeDir()->lexically_normal(), (dir / "temp/").lexically_normal());
  // Hides the value set above while the other variables stay, so the failure comes from APPDATA
  // alone.
  testing_support::ScopedEnv no_data("APPDATA", std::nullopt);
  EXPECT_THAT(platform::UserDataDir(), IsErrorWithMessage("cannot find the user's folders"));
}

TEST(UserDirsTest, APrivateFolderIsMadeClosedAndALinkIsRefused) {
  if (!kPosixFileSystem) GTEST_SKIP() << "Windows folders have no POSIX modes";
  testing_support::TempDir dir;
  // The parent "a" does not exist either, so it has to be made on the way.
  const auto made = dir / "a" / "private";
  ASSERT_THAT(platform::EnsurePrivateDirectory(made), IsOk());
  EXPECT_EQ(ModeOf(made), std::filesystem::perms::owner_all);
  // The target is the folder that has just passed, so the refusal can only be about the link
  // itself.
  std::filesystem::create_symlink(made, dir / "link");
  EXPECT_THAT(platform::EnsurePrivateDirectory(dir / "link"),
              IsErrorWithMessage(HasSubstr("is not a folder")));
}

// Waits up to 30 s (a first start under wine is slow) for `file` to exist; its text, or "".
std::string WaitForFile(const std::filesystem::path& file) {
  // 1500 × 20 ms gives the 30 s. On a timeout the empty text fails the caller's own check, so no
  // separate error is needed.
  for (int i = 0; i < 1500 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::filesystem::exists(file) ? testing_support::ReadFile(file) : "";
}

// Two layers are checked: an error means the attempt itself failed, while a value with an empty
// optional means somebody else holds the lock. Only a value in both is a held lock.
bool Held(const core::Result<std::optional<platform::InstanceLock>>& lock) {
  return lock.has_value() && lock->has_value();
}

// A test child started on its own, killed when the test ends however it ends.
class Child {
 public:
  // If the start fails, alive_ stays false and pid_ stays 0, so the destructor kills nothing and
  // started() tells the test.
  explicit Child(std::vector<std::string> arguments) {
    platform::SpawnRequest request;
    request.program = testing_support::TestChildProgram();
    request.arguments = std::move(arguments);
    auto pid = platform::SpawnDetached(request);
    alive_ = pid.has_value();
    if (alive_) pid_ = static_cast<unsigned long>(*pid);
  }
  ~Child() { Kill(); }
  // Two copies would both kill the same process id, the second perhaps after the system has given
  // it to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Looks at the id and not at alive_, so it stays true after Kill().
  bool started() const { return pid_ != 0; }
  // Clearing alive_ makes a second call do nothing, so the destructor after an explicit Kill()
  // does not signal an id that may belong to another process by then.
  void Kill() {
    if (alive_) testing_support::KillProcess(pid_);
    alive_ = false;
  }

 private:
  bool alive_ = false;
  unsigned long pid_ = 0;
};

// A second holder is refused, in this process as in another, and a holder that dies, killed
// without a chance to release anything, leaves the lock free to take.
TEST(InstanceLockTest, OneHolderAtATimeAndAKilledHolderFreesIt) {
  testing_support::TempDir dir;
  const auto path = dir / "launcher.lock";
  {
    auto first = platform::InstanceLock::TryAcquire(path);
    ASSERT_TRUE(Held(first));
    if (kPosixFileSystem) {
      EXPECT_EQ(ModeOf(path),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The first lock is still in scope. Being refused is not an error: the attempt succeeds with
    // an empty optional.
    auto second = platform::InstanceLock::TryAcquire(path);
    ASSERT_THAT(second, IsOk());
    EXPECT_FALSE(second->has_value());
  }

  // The block above has ended and its lock with it, so the child can take the lock. It writes the
  // "ready" file to say that it has.
  Child holder({"lock", path.string(), (dir / "ready").string()});
  ASSERT_TRUE(holder.started());
  // Without this wait the attempt below could come before the child's own and win the lock.
  ASSERT_THAT(WaitForFile(dir / "ready"), HasSubstr("held"));
  auto while_held = platform::InstanceLock::TryAcquire(path);
  ASSERT_THAT(while_held, IsOk());
  EXPECT_FALSE(while_held->has_value());

  holder.Kill();
  bool taken = false;
  // The system may need a moment to end the process and drop its lock, so the attempt is repeated
  // with at most 500 × 20 ms = 10 s of sleeping. A lock won here is a temporary and is released at
  // once; only the fact is kept.
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = Held(platform::InstanceLock::TryAcquire(path));
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(taken) << "the lock stayed held after its holder was killed";
}

// A program started while the lock is held (the game client, the installer) does not inherit it:
// once the launcher lets go, the lock is free although that program still runs.
TEST(InstanceLockTest, AStartedProgramDoesNotKeepTheLock) {
  testing_support::TempDir dir;
  const auto path = dir / "launcher.lock";
  auto lock = platform::InstanceLock::TryAcquire(path);
  ASSERT_TRUE(Held(lock));
  // Started while the lock is held, and sleeping long enough to be still running at the last
  // check; its destructor then ends it.
  Child started({"sleep", "60"});
  ASSERT_TRUE(started.started());

  // Assigning an error destroys the lock held in the result. The child is still alive here, so a
  // lock it had inherited would make the next attempt fail.
  lock = core::Fail("released");
  EXPECT_TRUE(Held(platform::InstanceLock::TryAcquire(path)));
}

TEST(InstanceLockTest, ALockFileThatIsALinkIsRefused) {
  if (!kPosixFileSystem) GTEST_SKIP() << "symbolic links need a privilege players do not have";
  testing_support::TempDir dir;
  // The link's target does not exist. An attempt that followed the link could create it, which the
  // last check would show.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "launcher.lock");
  EXPECT_FALSE(platform::InstanceLock::TryAcquire(dir / "launcher.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace

// The working folder: a portable copy stays where it was started, an installed one goes to the
// user's own folder, and a user folder the system cannot name stops the start instead of falling
// back to the folder it was started in (the program folder every local user can read).
TEST(DataFolderTest, ChoosesFromMarkerAndPerUserFolder) {
  using Folder = core::Result<std::filesystem::path>;
  const std::filesystem::path started = "started-in";
  const std::filesystem::path own = "per-user";
  struct Case {
    const char* name;
    bool portable;
    std::optional<Folder> per_user;
    std::optional<std::filesystem::path> chosen;  // nullopt: the choice fails
  };
  const std::vector<Case> cases = {
      {"no per-user folder (POSIX)", false, std::nullopt, started},
      {"portable without per-user folder", true, std::nullopt, started},
      {"installed", false, Folder(own), own},
      {"portable beats per-user folder", true, Folder(own), started},
      {"per-user folder unknown", false, Folder(core::Fail("no such folder")), std::nullopt},
      {"portable with per-user folder unknown", true, Folder(core::Fail("no such folder")),
       started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = platform::ChooseDataFolder({started, c.portable, c.per_user});
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      EXPECT_THAT(chosen, IsErrorWithMessage(HasSubstr("no such folder")));
    }
  }
}

// This process's facts: the marker beside the program file counts, and on Windows the user's
// folder comes from the shell, not from %LOCALAPPDATA%, which whoever starts the launcher sets.
TEST(DataFolderTest, ThisProcessReadsTheMarkerAndTheKnownFolder) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv local("LOCALAPPDATA", platform::Utf8FromPath(dir.path()));
  const auto marker = platform::ExecutablePath()->parent_path() / platform::kPortableMarker;
  ASSERT_FALSE(std::filesystem::exists(marker)) << "a marker is left beside the test program";

  const platform::DataFolderFacts facts = platform::DataFolderFactsOfThisProcess();
  EXPECT_EQ(facts.started_in, std::filesystem::current_path());
  EXPECT_FALSE(facts.portable);
  if (kPosixFileSystem) {
    EXPECT_FALSE(facts.per_user.has_value());
  } else {
    ASSERT_TRUE(facts.per_user.has_value());
    ASSERT_TRUE(*facts.per_user) << facts.per_user->error().message();
    EXPECT_EQ((*facts.per_user)->filename(), "Kestrune Launcher");
    EXPECT_TRUE((*facts.per_user)->is_absolute());
    EXPECT_NE((*facts.per_user)->parent_path(), dir.path());
  }

  ASSERT_THAT(platform::WriteFileAtomic(marker, ""), IsOk());
  const bool portable = platform::DataFolderFactsOfThisProcess().portable;
  std::filesystem::remove(marker);
  EXPECT_TRUE(portable);
}

// Entering the folder creates it and makes it the working directory (a portable copy, and every
// POSIX build, stay where they were started).
TEST(DataFolderTest, EnteringMakesTheChosenFolderTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  auto entered = platform::EnterDataFolder();
  const std::filesystem::path now = std::filesystem::current_path();
  std::filesystem::current_path(before);
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(now, *entered);
  if (kPosixFileSystem) {
    EXPECT_EQ(*entered, before);
  } else {
    EXPECT_EQ(entered->filename(), "Kestrune Launcher");
    EXPECT_TRUE(std::filesystem::is_directory(*entered));
  }
}

// Both rule sets, on every system: a ':' is refused everywhere; device names and trailing dots or
// spaces only where the system gives them their special meaning.
TEST(PathRulesTest, ElementsThatNameADriveAStreamOrADevice) {
  struct Case {
    const char* element;
    const char* everywhere;  // the problem on every system, or nullptr
    const char* windows;     // the problem with device names, or nullptr
  };
  const Case cases[] = {
      {"C:x.dll", "names a drive or a stream", "names a drive or a stream"},
      {"a.dll:s:$DATA", "names a drive or a stream", "names a drive or a stream"},
      {":", "names a drive or a stream", "names a drive or a stream"},
      {"CON", nullptr, "names a device"},
      {"prn.txt", nullptr, "names a device"},
      {"Aux.tar.gz", nullptr, "names a device"},
      {"nul ", nullptr, "ends in a dot or a space"},
      {"nul .txt", nullptr, "names a device"},
      {"COM1", nullptr, "names a device"},
      {"lpt9.log", nullptr, "names a device"},
      {"COM\xC2\xB9", nullptr, "names a device"},
      {"x.", nullptr, "ends in a dot or a space"},
      {"x ", nullptr, "ends in a dot or a space"},
      {"COM0", nullptr, nullptr},
      {"COM10", nullptr, nullptr},
      {"LPT", nullptr, nullptr},
      {"console", nullptr, nullptr},
      {"nul_x.txt", nullptr, nullptr},
      {".hidden", nullptr, nullptr},
      {"a b.c", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    for (const bool device_names : {false, true}) {
      const char* want = device_names ? c.windows : c.everywhere;
      const auto problem = platform::PathElementProblem(c.element, device_names);
      if (want == nullptr) {
        EXPECT_EQ(problem, std::nullopt) << device_names;
      } else {
        ASSERT_TRUE(problem.has_value()) << device_names;
        EXPECT_EQ(*problem, fmt::format("\"{}\" {}", c.element, want));
      }
    }
  }
  EXPECT_EQ(platform::kHasDeviceNames, !kPosixFileSystem);
}

// Windows keeps no modes: a file written for the player carries its own protected access list
// (the user, SYSTEM and Administrators; nothing inherited from a folder other users may read).
// The test reads the list back. Wine keeps a list as the file's POSIX mode and reads back what
// that mode allows, so there it shows the user and SYSTEM only, and Everyone wherever the list
// was not given.
TEST(FilesTest, OwnerOnlyFilesCarryTheirOwnAccessListOnWindows) {
  if (kPosixFileSystem) GTEST_SKIP() << "POSIX modes are checked by the tests above";
  testing_support::TempDir dir;
  // Entries for anyone but the user, SYSTEM and Administrators, or taken over from the folder.
  auto others = [](const std::string& list) {
    for (const char* who : {";;;WD)", ";;;AU)", ";;;BU)", ";;;IU)", ";ID;"}) {
      if (list.find(who) != std::string::npos) return true;
    }
    return false;
  };
  using Mode = platform::NewFileMode;
  struct Case {
    const char* name;
    std::function<core::Status(const std::filesystem::path&)> make;
  };
  using Path = const std::filesystem::path&;
  const std::vector<Case> cases = {
      {"config.json",
       [](Path p) -> core::Status { return platform::WriteFileAtomic(p, "{}", Mode::kOwnerOnly); }},
      {"replaced.json",
       [](Path p) -> core::Status {
         RETURN_IF_ERROR(platform::WriteFileAtomic(p, "old", Mode::kShared));
         return platform::WriteFileAtomic(p, "new", Mode::kOwnerOnly);
       }},
      {"launcher.log",
       [](Path p) -> core::Status {
         RETURN_IF_ERROR(platform::File::OpenForAppend(p, Mode::kOwnerOnly));
         return core::Ok();
       }},
      {"setup.exe",
       [](Path p) -> core::Status {
         RETURN_IF_ERROR(
             platform::File::Create(p, platform::File::Create::kExclusive, Mode::kOwnerExecutable));
         return core::Ok();
       }},
      {"launcher.lock",
       [](Path p) -> core::Status {
         RETURN_IF_ERROR(platform::InstanceLock::TryAcquire(p));
         return core::Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    ASSERT_THAT(c.make(path), IsOk());
    const std::string list = testing_support::AccessListOf(path);
    EXPECT_THAT(list, HasSubstr("(A;;FA;;;OWNER-USER)"));
    EXPECT_FALSE(others(list)) << list;
  }
  ASSERT_THAT(platform::WriteFileAtomic(dir / "shared.txt", "x", Mode::kShared), IsOk());
  EXPECT_TRUE(others(testing_support::AccessListOf(dir / "shared.txt")));
}
