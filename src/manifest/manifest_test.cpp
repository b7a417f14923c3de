/*
 * Checks the path a game folder takes through the manifest code: a scan turns it into a list of
 * entries, the list is saved as JSON and read back, entries whose files changed on disk are
 * dropped, and a comparison with a remote list names what needs updating. The tests mostly work on
 * real files in a temporary folder and judge returned values, bytes on disk and captured log
 * lines. The Store tests add a second layer, where records may sit in memory before they are
 * written, so they read the file through a separate service to tell the two states apart. Tests
 * that need POSIX links, FIFOs or permissions skip themselves elsewhere.
 */
#include "manifest/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/json.hpp"
#include "manifest/internal/parallel_hasher.hpp"
#include "platform/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using patchlist::Entry;
using patchlist::Patchlist;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The SHA-1 of zero bytes, so it is the digest expected for files with no content.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";  // "abc"

// Builds a file entry whose Path and LocalPath are the same. File is the part after the last
// slash: "data/a.NOS" gives "a.NOS". Without a slash find_last_of returns npos, and npos + 1 wraps
// to 0, so the whole string is taken.
Entry FileEntry(std::string local_path, std::string sha1, std::int64_t size) {
  Entry e;
  e.Path = local_path;
  e.File = local_path.substr(local_path.find_last_of('/') + 1);
  // The move comes after the other two uses of local_path, because the string's content can't be
  // relied on once it has been moved from.
  e.LocalPath = std::move(local_path);
  e.SHA1 = std::move(sha1);
  // Callers pick the size freely; nothing ties it to a file on disk, and TotalSize of a list has
  // to be set separately.
  e.Size = size;
  // Flags is 1 for files here, as in the entries a scan makes; folders carry 2.
  e.Flags = 1;
  return e;
}

// Reduces entries to their LocalPath in list order, so one ElementsAre checks which entries are
// present, their order and their number.
std::vector<std::string> Paths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.LocalPath);
  return out;
}

// Covers a zero-length file, a short one with a known digest, and a path that doesn't exist, which
// must come back as an error result and not as a digest of nothing.
TEST(Sha1, DigestsOfKnownInputs) {
  testing_support::TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "abc", "abc");
  EXPECT_EQ(*manifest::Service::CalculateSha1((dir / "empty").string()), kEmptySha1);
  EXPECT_EQ(*manifest::Service::CalculateSha1((dir / "abc").string()), kAbcSha1);
  EXPECT_THAT(manifest::Service::CalculateSha1((dir / "missing").string()),
              IsErrorWithMessage("No such file or directory"));
}

TEST(Scan, AMissingFolderIsCreatedAndScansToAnEmptyList) {
  // Declared ahead of the scan so that its first log line is caught; the exact ElementsAre below
  // would fail on a lost or an extra line.
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const std::string folder = (dir / "new/game").string();
  manifest::Service service;
  auto list = service.ScanAndCreateManifest(folder);
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(list->Build, 1);
  EXPECT_EQ(list->TotalSize, 0);
  // A list that was never filled encodes its entries as null, not as []. Readers of the file can
  // tell the two apart, so the difference has to survive.
  EXPECT_EQ(manifest::Encode(*list),
            "{\n  \"entries\": null,\n  \"totalSize\": 0,\n  \"build\": 1\n}");
  EXPECT_THAT(log.Lines(),
              ElementsAre("Scanning Game folder: " + folder, "Created Game folder: " + folder,
                          "Scanned 0 files in Game folder (0 MB)"));
}

TEST(Scan, FolderThatCannotBeCreatedIsAnError) {
  testing_support::TempDir dir;
  // A regular file stands where a parent folder would be needed, so creating "file/game" must fail
  // whatever the user's permissions are.
  WriteFile(dir / "file", "x");
  EXPECT_THAT(manifest::Service().ScanAndCreateManifest((dir / "file/game").string()),
              IsErrorWithMessage(StartsWith("failed to create Game folder: ")));
}

// Pins the walk order, the fields of file and folder entries, and the totals. The order is that of
// a walk with byte-wise sorted names in each folder, which differs from sorting the full paths:
// there "a-b" would come before "a/empty".
TEST(Scan, EntriesFollowTheWalkOrderWithFoldersBeforeTheirContents) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP() << "B.txt and b.txt are one file on Windows, and links need a privilege";
  }
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const fs::path g = dir / "game";
  WriteFile(g / "b.txt", "abc");
  WriteFile(g / "B.txt", "");  // 'B' sorts before 'a' and 'b' byte-wise
  WriteFile(g / "a/x.bin", std::string(1048569, 'x'));
  WriteFile(g / "a-b", "abc");  // '-' sorts before '/': "a-b" comes after the whole "a" folder
  fs::create_directories(g / "a/empty");
  fs::create_symlink("does-not-exist", g / "dangling");  // left out: links are not followed

  auto list = manifest::Service().ScanAndCreateManifest(g.string());
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(Paths(list->Entries),
              ElementsAre("B.txt", "a", "a/empty", "a/x.bin", "a-b", "b.txt"));
  // Index 1 is "a", directly after "B.txt". A folder entry has flag 2, no digest and size 0, so it
  // adds nothing to TotalSize.
  const Entry& folder = list->Entries[1];
  EXPECT_EQ(folder.Path, "a");
  EXPECT_EQ(folder.File, "a");
  EXPECT_EQ(folder.Flags, 2);
  EXPECT_TRUE(folder.Folder);
  EXPECT_EQ(folder.SHA1, "");
  EXPECT_EQ(folder.Size, 0);
  const Entry& empty = list->Entries[0];
  EXPECT_EQ(empty.SHA1, kEmptySha1);
  EXPECT_EQ(empty.Flags, 1);
  EXPECT_FALSE(empty.Folder);
  const Entry& nested = list->Entries[3];
  EXPECT_EQ(nested.Path, "a/x.bin");
  EXPECT_EQ(nested.File, "x.bin");
  EXPECT_EQ(nested.Size, 1048569);
  EXPECT_EQ(list->Entries[5].SHA1, kAbcSha1);
  // 0 + 1048569 + 3 + 3 = 1048575, one less than 1048576.
  EXPECT_EQ(list->TotalSize, 1048575);
  EXPECT_EQ(list->Build, 1);
  const auto lines = log.Lines();
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("Failed to calculate SHA1 for " +
                                                    (g / "dangling").string() + ": ")));
  // Six entries, folders included; one byte short of a MiB rounds down.
  EXPECT_EQ(lines.back(), "Scanned 6 files in Game folder (0 MB)");
}

// Compares a scan on one thread with a scan on four. Worker threads finish in no fixed order, so
// equal lists show that each digest is put back at its entry's place in the walk.
TEST(Scan, ParallelHashingKeepsWalkOrderAndDigests) {
  testing_support::TempDir dir;
  const fs::path g = dir / "game";
  for (int i = 0; i < 300; ++i) {
    // Names repeat the folder by i % 7 while sizes grow by 97 bytes from 0 up to 29003, so the
    // work per file is uneven and neighbouring files have different digests.
    WriteFile(g / fmt::format("d{}/f{:03}", i % 7, i),
              std::string(static_cast<size_t>(i * 97), 'a' + i % 26));
  }
  auto serial = manifest::Service({.scan_threads = 1}).ScanAndCreateManifest(g.string());
  auto parallel = manifest::Service({.scan_threads = 4}).ScanAndCreateManifest(g.string());
  ASSERT_THAT(serial, IsOk());
  ASSERT_THAT(parallel, IsOk());
  EXPECT_EQ(*serial, *parallel);
  // 300 files plus the seven folders d0 to d6.
  EXPECT_EQ(serial->Entries.size(), 307u);
  // Sorting by full path equals the walk order here only because no folder name is the start of a
  // sibling's name; with names such as "a" and "a-b" this check would not hold.
  EXPECT_TRUE(std::is_sorted(serial->Entries.begin(), serial->Entries.end(),
                             [](const Entry& a, const Entry& b) { return a.Path < b.Path; }));
  // Hashes each file again on its own, so a mistake shared by both scans would still show.
  for (const Entry& e : parallel->Entries) {
    if (!e.Folder) {
      EXPECT_EQ(e.SHA1, *manifest::Service::CalculateSha1((g / e.Path).string()));
    }
  }
}

TEST(Scan, AGameFolderThatIsALinkScansAsItsTarget) {
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "links need a privilege on Windows";
  testing_support::TempDir dir;
  WriteFile(dir / "disk2/game/data/a.NOS", "abc");
  // The link is the scanned root itself, which is resolved, unlike links found during the walk. If
  // "up" were followed, the walk would come back to disk2/game and go round in a circle.
  fs::create_directory_symlink(dir / "disk2/game", dir / "game");
  // Inside the folder a link to a folder is still not followed.
  fs::create_directory_symlink(dir / "disk2", dir / "disk2/game/up");

  auto via_link = manifest::Service().ScanAndCreateManifest((dir / "game").string());
  ASSERT_THAT(via_link, IsOk());
  EXPECT_THAT(Paths(via_link->Entries), ElementsAre("data", "data/a.NOS"));
  EXPECT_EQ(via_link->Entries[1].SHA1, kAbcSha1);
  // Entry paths are relative to the scanned folder, so scanning through the link and scanning the
  // target must give equal lists.
  EXPECT_EQ(*via_link, *manifest::Service().ScanAndCreateManifest((dir / "disk2/game").string()));
}

TEST(Scan, OnlyRegularFilesAreReadAndNoLinkIsFollowed) {
  if (!testing_support::kPosixFileSystem) {
    GTEST_SKIP() << "Windows has no FIFOs, socket files or freely made symbolic links";
  }
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const fs::path g = dir / "game";
  WriteFile(g / "a.NOS", "abc");
  // A file outside the game folder that a link points to: its digest must not reach the list.
  WriteFile(dir / "secret", "abc");
  // The links cover a file outside the folder, a file inside it, a folder, a FIFO and a device.
  // What a link leads to makes no difference: even the one to a.NOS, which is itself listed, is
  // left out.
  fs::create_symlink(dir / "secret", g / "b-link");
  fs::create_symlink(g / "a.NOS", g / "inner-link");
  fs::create_directory_symlink(dir.path(), g / "folder-link");
  // Opening a FIFO for reading would wait for a writer for good.
  ASSERT_TRUE(testing_support::MakeFifo(g / "fifo"));
  fs::create_symlink(g / "fifo", g / "fifo-link");
  fs::create_symlink(testing_support::NullDevice(), g / "device-link");
  // The descriptor stays open during the scan and has to be closed by hand.
  const int sock = testing_support::BindSocketFile(g / "sock");
  ASSERT_GE(sock, 0);

  auto list = manifest::Service({.scan_threads = 2}).ScanAndCreateManifest(g.string());
  // Closed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the descriptor open.
  testing_support::CloseSocketFile(sock);
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(Paths(list->Entries), ElementsAre("a.NOS"));
  const auto lines = log.Lines();
  // These two are reached directly, not through a link, so they are refused for their file type
  // and logged with a different reason from the links below.
  for (const char* skipped : {"fifo", "sock"}) {
    EXPECT_THAT(lines, ::testing::Contains("Failed to calculate SHA1 for " +
                                           (g / skipped).string() + ": not a regular file"));
  }
  for (const char* link : {"b-link", "inner-link", "folder-link", "fifo-link", "device-link"}) {
    EXPECT_THAT(lines, ::testing::Contains("Failed to calculate SHA1 for " + (g / link).string() +
                                           ": a link is not followed"));
  }
  // A file the walk saw that is a link by the time it is read is refused as well.
  EXPECT_THAT(manifest::Service::CalculateSha1((g / "b-link").string()),
              IsErrorWithMessage("a link is not followed"));
}

// proc, sysfs, devpts and their kind make up their entries as they are read: a game folder of "/"
// or one reaching into /proc would be walked and read for ever. They are left out and logged.
TEST(Scan, PseudoFileSystemsAreNeitherWalkedNorRead) {
  if (!testing_support::kPosixFileSystem || !fs::exists("/proc/self/status")) {
    GTEST_SKIP() << "no proc file system here";
  }
  testing_support::LogCapture log;
  const std::string not_scanned = "not scanned: a file system the kernel makes up as it is read";

  // The game folder itself on one.
  auto proc = manifest::Service().ScanAndCreateManifest("/proc");
  ASSERT_THAT(proc, IsOk());
  EXPECT_THAT(proc->Entries, ::testing::IsEmpty());
  EXPECT_THAT(log.Lines(), ::testing::Contains("Error accessing path /proc: " + not_scanned));

  // One mounted inside the game folder (a real folder): /dev/pts under /dev.
  if (!*platform::IsOnPseudoFileSystem("/dev/pts") || *platform::IsOnPseudoFileSystem("/dev")) {
    GTEST_SKIP() << "/dev/pts is not a pseudo file system mounted inside /dev here";
  }
  auto dev = manifest::Service().ScanAndCreateManifest("/dev");
  ASSERT_THAT(dev, IsOk());
  // LocalPath is relative to /dev, so the prefix catches the mount point itself as well as
  // anything below it.
  for (const auto& entry : dev->Entries) EXPECT_FALSE(entry.LocalPath.starts_with("pts"));
  EXPECT_THAT(log.Lines(), ::testing::Contains("Error accessing path /dev/pts: " + not_scanned));
}

TEST(Hasher, ResultsKeepTheirIndexWithAnyNumberOfThreads) {
  testing_support::TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir / fmt::format("f{}", i));
    WriteFile(files.back(), std::string(static_cast<size_t>(i), 'x'));
  }
  // 0: no thread could be started, so the caller hashes.
  for (unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(threads);
    manifest::internal::ParallelHasher hasher(threads, nullptr);
    // Files take the even indexes 0 to 78 and the missing one takes index 1, added last. Results
    // stored in order of arrival, not by index, would land in the wrong slots.
    for (std::size_t i = 0; i < files.size(); ++i) hasher.Add(i * 2, files[i]);
    hasher.Add(1, dir / "missing");
    // Asks for 80 slots, which covers the highest index used. The odd slots other than 1 were
    // never given a file, so their content is not checked.
    auto digests = hasher.Finish(files.size() * 2);
    ASSERT_EQ(digests.size(), files.size() * 2);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(digests[i * 2], *manifest::Service::CalculateSha1(files[i].string()));
    }
    // A file that can't be read fills its own slot with an error and leaves the digests around it
    // intact.
    EXPECT_THAT(digests[1], IsErrorWithMessage("No such file or directory"));
  }
}

// Finish is never reached here, so the hasher's destructor, run while the exception unwinds, has
// to end the threads by itself. A fault shows as a test that hangs, not as a failed expectation.
TEST(Hasher, AnExceptionInTheWalkReleasesTheThreads) {
  testing_support::TempDir dir;
  WriteFile(dir / "f", std::string(1 << 20, 'x'));
  // Before, an exception here left the threads waiting for the end of the walk, and their join
  // waited for good.
  EXPECT_THROW(
      {
        manifest::internal::ParallelHasher hasher(4, nullptr);
        for (int i = 0; i < 64; ++i) hasher.Add(static_cast<std::size_t>(i), dir / "f");
        throw std::runtime_error("walk failed");
      },
      std::runtime_error);
}

TEST(Scan, AStopRequestEndsTheScan) {
  testing_support::TempDir dir;
  WriteFile(dir / "game/a", "x");
  // Set before the scan starts, so the outcome doesn't depend on timing. A stopped scan is an
  // error and not a shorter list, which could be mistaken for the whole folder.
  std::atomic<bool> stop{true};
  EXPECT_THAT(manifest::Service().ScanAndCreateManifest((dir / "game").string(), &stop),
              IsErrorWithMessage("scan stopped"));
  // The flag belongs to the caller and is passed by pointer; once cleared, the same folder scans
  // normally.
  stop = false;
  EXPECT_THAT(manifest::Service().ScanAndCreateManifest((dir / "game").string(), &stop), IsOk());
}

TEST(Scan, AFolderThatCannotBeListedIsLoggedAndLeftOut) {
  // Root can list a folder whatever its mode, so the failure this test needs would not happen.
  if (testing_support::RunningAsRoot()) GTEST_SKIP() << "permissions do not stop root";
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "Windows folders have no POSIX modes";
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const fs::path g = dir / "game";
  WriteFile(g / "locked/inner", "x");
  WriteFile(g / "z", "x");
  fs::permissions(g / "locked", fs::perms::none);
  auto list = manifest::Service().ScanAndCreateManifest(g.string());
  ASSERT_THAT(list, IsOk());
  // The locked folder loses its own entry too, not just its contents, and the walk goes on to "z"
  // after it.
  EXPECT_THAT(Paths(list->Entries), ElementsAre("z"));
  EXPECT_THAT(log.Lines(), ::testing::Contains(StartsWith("Error accessing path " +
                                                          (g / "locked").string() + ": ")));
}

// Fixes the exact bytes of the saved file. full_path and is_private appear only where they are
// set, and an ampersand is written as an escape, while loading gives back the original character.
TEST(ManifestFile, SavesTheIndentedLayoutAndReadsItBack) {
  testing_support::TempDir dir;
  const std::string path = (dir / "manifest.json").string();
  manifest::Service service;
  Patchlist list;
  list.Build = 1;
  Entry remote = FileEntry("data/a&b.NOS", kAbcSha1, 3);
  remote.FullPath = "https://cdn.test/files/data/a&b.NOS";
  remote.IsPrivate = true;
  list.Entries = {FileEntry("x", kEmptySha1, 0), remote};
  list.TotalSize = 3;
  ASSERT_THAT(service.SaveManifest(list, path), IsOk());
  EXPECT_EQ(ReadFile(path), R"({
  "entries": [
    {
      "path": "x",
      "sha1": "da39a3ee5e6b4b0d3255bfef95601890afd80709",
      "file": "x",
      "flags": 1,
      "size": 0,
      "folder": false,
      "local_path": "x"
    },
    {
      "path": "data/a\u0026b.NOS",
      "sha1": "a9993e364706816aba3e25717850c26c9cd0d89d",
      "file": "a\u0026b.NOS",
      "flags": 1,
      "size": 3,
      "folder": false,
      "full_path": "https://cdn.test/files/data/a\u0026b.NOS",
      "local_path": "data/a\u0026b.NOS",
      "is_private": true
    }
  ],
  "totalSize": 3,
  "build": 1
})");
  if (testing_support::kPosixFileSystem) {
    // The digests say what the folder holds: for the player's eyes only.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto loaded = service.LoadManifest(path);
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  // Two dereferences: the outer one opens the result of the call, the inner one the optional that
  // is empty when there is no file.
  EXPECT_EQ(**loaded, list);

  // An empty array stays an empty array.
  WriteFile(path, R"({"entries": [], "build": 1})");
  loaded = service.LoadManifest(path);
  ASSERT_THAT(service.SaveManifest(**loaded, path), IsOk());
  EXPECT_THAT(ReadFile(path), HasSubstr("\"entries\": [],"));
}

TEST(ManifestFile, MissingBrokenAndUnreadableFiles) {
  testing_support::TempDir dir;
  manifest::Service service;
  // No file is a normal state and gives success with an empty optional; a file that exists but
  // can't be parsed or read is an error. Callers can therefore start afresh on the first without
  // overwriting the second.
  auto missing = service.LoadManifest((dir / "manifest.json").string());
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());

  WriteFile(dir / "broken.json", "{\"entries\": [");
  EXPECT_THAT(service.LoadManifest((dir / "broken.json").string()),
              IsErrorWithMessage(StartsWith("failed to unmarshal manifest: ")));
  // A folder in the file's place exists but can't be read as a file, which reaches the read error
  // and not the "missing" case.
  fs::create_directories(dir / "folder.json");
  EXPECT_THAT(service.LoadManifest((dir / "folder.json").string()),
              IsErrorWithMessage(StartsWith("failed to read manifest file: ")));
  EXPECT_THAT(service.SaveManifest(Patchlist{}, (dir / "no/such/dir/m.json").string()),
              IsErrorWithMessage(StartsWith("failed to write manifest file: ")));
}

// The comparison goes through the remote list and looks each file up locally, so "onlylocal" is
// never reported. The result keeps the remote order and holds the remote entries.
TEST(Compare, FilesThatAreMissingOrDifferNeedUpdating) {
  Patchlist local;
  local.Entries = {
      FileEntry("same", "aa", 1), FileEntry("upper", "bb", 1),     FileEntry("size", "cc", 5),
      FileEntry("Case", "dd", 1), FileEntry("onlylocal", "ee", 1),
  };
  Entry local_folder = FileEntry("folder", "", 0);
  local_folder.Folder = true;
  local.Entries.push_back(local_folder);

  Patchlist remote;
  Entry remote_folder = FileEntry("folder2", "", 0);
  remote_folder.Folder = true;
  Entry priv = FileEntry("missing", "ff", 1048575);
  priv.IsPrivate = true;
  priv.FullPath = "https://cdn.test/files/missing";
  remote.Entries = {
      FileEntry("same", "aa", 1),
      FileEntry("upper", "BB", 1),  // digests compare as text: case matters
      FileEntry("size", "cc", 6),
      FileEntry("case", "dd", 1),  // paths compare byte for byte
      priv,
      remote_folder,
      FileEntry("dup", "11", 1),
      FileEntry("dup", "22", 2),  // the later entry with a key wins
  };

  testing_support::LogCapture log;
  manifest::Service service;
  auto result = service.CompareWithPatchlist(local, remote);
  // "dup" appears twice in the remote list but once in the result. The sizes 1 + 6 + 1 + 1048575 +
  // 2 give 1048585 bytes, logged as 1.00 MB.
  EXPECT_THAT(Paths(result), ElementsAre("upper", "size", "case", "missing", "dup"));
  EXPECT_EQ(result[3], priv);  // handed on unchanged
  EXPECT_EQ(result[4].SHA1, "22");
  EXPECT_THAT(log.Lines(), ElementsAre("Update analysis: 5 files need updating (1.00 MB total)",
                                       "Files to update: upper, size, case, missing, dup"));

  // Without a manifest every remote file is listed; folders never are.
  EXPECT_THAT(Paths(service.CompareWithPatchlist(std::nullopt, remote)),
              ElementsAre("same", "upper", "size", "case", "missing", "dup"));
  // With no remote entries there is nothing to ask for, even though the local list holds files.
  EXPECT_TRUE(service.CompareWithPatchlist(local, Patchlist{}).empty());
}

// The manifest says what the folder held at the last scan; files removed or changed behind the
// launcher's back since then (by hand, by an antivirus program) must not pass as up to date.
TEST(DiskCheck, EntriesWhoseFileIsGoneOrChangedAreDropped) {
  testing_support::TempDir dir;
  const fs::path g = dir / "game";
  WriteFile(g / "kept", "abc");
  WriteFile(g / "data/nested", "abc");
  WriteFile(g / "shorter", "ab");
  // Makes "became-folder" a folder where the list expects a file. Its entry states size 0, and it
  // must still be dropped.
  WriteFile(g / "became-folder/x", "");
  WriteFile(dir / "outside", "abc");
  Patchlist list;
  list.Entries = {FileEntry("kept", kAbcSha1, 3),          FileEntry("data/nested", kAbcSha1, 3),
                  FileEntry("deleted", kAbcSha1, 3),       FileEntry("shorter", kAbcSha1, 3),
                  FileEntry("became-folder", kAbcSha1, 0), FileEntry("gone/deep", kAbcSha1, 3)};
  if (testing_support::kPosixFileSystem) {
    // A link where a listed file belongs counts as changed, even to a file of the right size.
    fs::create_symlink(dir / "outside", g / "link");
    list.Entries.push_back(FileEntry("link", kAbcSha1, 3));
  }
  Entry folder = FileEntry("data", "", 0);
  folder.Folder = true;
  list.Entries.push_back(folder);
  // FileEntry doesn't touch the list's total, so it is summed here; the check for 6 below then
  // shows that dropping entries lowers it.
  for (const Entry& e : list.Entries) list.TotalSize += e.Size;

  testing_support::LogCapture log;
  const std::size_t dropped = manifest::DropEntriesChangedOnDisk(list, g.string());
  // Dropped are "deleted", "shorter" (2 bytes against 3), "became-folder" and "gone/deep", plus
  // "link" where links can be made.
  EXPECT_EQ(dropped, testing_support::kPosixFileSystem ? 5u : 4u);
  // The list is edited in place, with the survivors in their old order. The folder entry "data" is
  // kept.
  EXPECT_THAT(Paths(list.Entries), ElementsAre("kept", "data/nested", "data"));
  EXPECT_EQ(list.TotalSize, 6);
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("game files are missing or changed")));

  // Dropped entries are what the comparison then asks for.
  Patchlist remote;
  remote.Entries = {FileEntry("kept", kAbcSha1, 3), FileEntry("deleted", kAbcSha1, 3)};
  EXPECT_THAT(Paths(manifest::Service().CompareWithPatchlist(list, remote)),
              ElementsAre("deleted"));
  // An untouched folder drops nothing and logs nothing.
  const std::size_t lines_before = log.Lines().size();
  // The list was already trimmed by the first call, so a second one on the same folder finds
  // nothing to do.
  EXPECT_EQ(manifest::DropEntriesChangedOnDisk(list, g.string()), 0u);
  EXPECT_EQ(log.Lines().size(), lines_before);
}

TEST(Compare, LongListsAreCountedNotListed) {
  manifest::Service service;
  // Ten names is the most that are listed one by one; eleven is the first count that gives the
  // short form.
  for (int count : {10, 11}) {
    // A new capture in each round keeps the line count at two: the summary, then the list of names
    // or its replacement.
    testing_support::LogCapture log;
    Patchlist remote;
    for (int i = 0; i < count; ++i)
      remote.Entries.push_back(FileEntry(fmt::format("f{}", i), "a", 0));
    service.CompareWithPatchlist(std::nullopt, remote);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    if (count == 10) {
      EXPECT_EQ(lines[1], "Files to update: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9");
    } else {
      EXPECT_EQ(lines[1], "Too many files to list individually (11 files)");
    }
  }
}

// ---- the file's text ---------------------------------------------------------------------------

// manifest.json is written entry by entry; the result must be the JSON writer's text byte for byte
// (the layout readers and the file on players' machines already have).
TEST(Encode, TheTextIsTheJsonWritersByteForByte) {
  Entry plain = FileEntry("data/a.nos", "0123456789abcdef0123456789abcdef01234567", 42);
  Entry folder;
  folder.Path = folder.File = folder.LocalPath = "data";
  folder.Folder = true;
  // Built by hand because FileEntry would set Flags to 1; a folder has 2 and an empty digest.
  folder.Flags = 2;
  Entry remote = plain;
  remote.FullPath = "https://cdn.test/a?x=1&y=<2>";
  remote.IsPrivate = true;
  Entry only_full = remote;
  // Clearing LocalPath leaves full_path as the only optional member, so the separators must also
  // be right when neighbouring members are absent.
  only_full.LocalPath.clear();
  only_full.IsPrivate = false;
  Entry only_private = plain;
  only_private.LocalPath.clear();
  only_private.IsPrivate = true;
  // Mixes accented letters, quotes, a backslash, control characters, DEL, the line separator
  // U+2028 and a lone 0xFF byte, which is not valid UTF-8. Both writers must treat each of them
  // alike.
  Entry odd = FileEntry("d\xC3\xA9j\xC3\xA0/\"q\"\\b\x01\n\t\x7f\xE2\x80\xA8\xff", "", -1);
  // The two ends of the 64-bit range, where a hand-written number formatter is most likely to go
  // wrong, the minimum above all because it has no positive counterpart.
  odd.Flags = INT64_MIN;
  odd.Size = INT64_MAX;

  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool filled;
  } cases[] = {
      {"never filled", {}, false},
      {"read from an empty array", {}, true},
      {"files and folders", {folder, plain, plain}, false},
      {"optional members in every combination", {remote, only_full, only_private, plain}, false},
      {"text that must be escaped", {odd}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patchlist list;
    list.Entries = c.entries;
    list.EntriesFilled = c.filled;
    list.TotalSize = 123;
    list.Build = 7;
    EXPECT_EQ(manifest::Encode(list), core::json::WriteIndented(patchlist::ToJson(list)));
  }
}

// ---- Store -------------------------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // Reads the file through a service of its own and not through the Store, so records still held
  // in memory don't show. It dereferences the result unchecked, so the file must be absent or
  // readable.
  std::optional<Patchlist> OnDisk() { return *service_.LoadManifest(path_); }

  // Must stay declared before path_, since members are initialised in declaration order and path_
  // is built from dir_.
  testing_support::TempDir dir_;
  std::string path_ = (dir_ / "manifest.json").string();
  manifest::Service service_;
};

TEST_F(StoreTest, RecordsReplaceTheFirstMatchingEntryOrAppend) {
  // An interval of zero lets each record go to disk at once, so the file can be checked without a
  // flush.
  manifest::Store store(path_, std::chrono::milliseconds(0));
  Patchlist scanned;
  scanned.Build = 5;
  scanned.TotalSize = 999;  // as stated by the producer; recomputed by the first record
  scanned.Entries = {FileEntry("a", "old", 1), FileEntry("b", "x", 2), FileEntry("a", "dup", 4)};
  ASSERT_THAT(store.Save(scanned), IsOk());

  Entry fresh = FileEntry("a", "new", 10);
  fresh.FullPath = "https://cdn.test/files/a";
  fresh.IsPrivate = true;
  // RecordFile returns an optional failure, so no value means success.
  EXPECT_FALSE(store.RecordFile(fresh).has_value());
  EXPECT_FALSE(store.RecordFile(FileEntry("c", "y", 3)).has_value());
  EXPECT_FALSE(store.RecordFile(FileEntry("b", "<new & \"quoted\">", 5)).has_value());

  auto disk = OnDisk();
  ASSERT_TRUE(disk.has_value());
  // The first "a" is replaced in place, the second one stays as it was, and "c" goes to the end
  // because nothing matched it.
  EXPECT_THAT(Paths(disk->Entries), ElementsAre("a", "b", "a", "c"));
  EXPECT_EQ(disk->Entries[0], fresh);
  EXPECT_EQ(disk->Entries[1].SHA1, "<new & \"quoted\">");
  EXPECT_EQ(disk->Entries[2].SHA1, "dup");
  // The stated 999 is gone: the total is now the sum over the four entries, 22, with the leftover
  // duplicate counted.
  EXPECT_EQ(disk->TotalSize, 10 + 5 + 4 + 3);
  EXPECT_EQ(disk->Build, 5);
  // Only the changed entries were encoded again, yet the file is what a whole write makes.
  EXPECT_EQ(ReadFile(path_), manifest::Encode(*disk));
}

TEST_F(StoreTest, AMissingManifestStartsAsAnEmptyBuildOneList) {
  manifest::Store store(path_, std::chrono::milliseconds(0));
  EXPECT_FALSE(store.RecordFile(FileEntry("a", "x", 7)).has_value());
  auto disk = OnDisk();
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->Build, 1);
  EXPECT_EQ(disk->TotalSize, 7);
  EXPECT_EQ(disk->Entries.size(), 1u);
}

// With an interval of an hour the second record can't fall due during the test, so the state on
// disk (one entry) and the state Load returns (two) can be compared at leisure.
TEST_F(StoreTest, RecordsReachTheDiskWithinTheFlushIntervalAndLoadsSeeThemAtOnce) {
  manifest::Store store(path_, std::chrono::hours(1));
  EXPECT_FALSE(store.RecordFile(FileEntry("a", "x", 1)).has_value());  // the first is written
  EXPECT_FALSE(store.RecordFile(FileEntry("b", "x", 1)).has_value());  // this one waits
  EXPECT_EQ(OnDisk()->Entries.size(), 1u);
  auto seen = store.Load();
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ((*seen)->Entries.size(), 2u);
  // Success here only means that nothing went wrong: the interval hasn't passed, so the file still
  // holds one entry. Flush below writes regardless of the interval.
  ASSERT_THAT(store.FlushIfDue(), IsOk());
  EXPECT_EQ(OnDisk()->Entries.size(), 1u);
  ASSERT_THAT(store.Flush(), IsOk());
  EXPECT_EQ(OnDisk()->Entries.size(), 2u);
}

// The Store keeps a copy of the list in memory, so it has to notice when the file is deleted or
// replaced by someone else. Otherwise it would serve old entries or bring them back with the next
// write.
TEST_F(StoreTest, ChangesBehindTheStoresBackAreNoticed) {
  manifest::Store store(path_, std::chrono::hours(1));
  Patchlist one;
  one.Entries = {FileEntry("a", "x", 1)};
  ASSERT_THAT(store.Save(one), IsOk());
  ASSERT_THAT(store.Load(), IsOk());

  // A plain delete (as a change of game folder does): the next record starts afresh.
  fs::remove(path_);
  auto loaded = store.Load();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(store.RecordFile(FileEntry("b", "x", 1)).has_value());
  EXPECT_THAT(Paths((*store.Load())->Entries), ElementsAre("b"));

  // Records not yet written are dropped rather than written over another writer's file.
  Patchlist other;
  other.Build = 9;
  other.Entries = {FileEntry("z", "x", 1)};
  // Written through the service, which the Store knows nothing about, so it stands for a second
  // writer.
  ASSERT_THAT(service_.SaveManifest(other, path_), IsOk());
  // Flush reports success although it gives way to the other file; the Load after it must return
  // that file's content, not the record "b".
  ASSERT_THAT(store.Flush(), IsOk());
  EXPECT_EQ(*OnDisk(), other);
  EXPECT_EQ(**store.Load(), other);
}

TEST_F(StoreTest, RemoveReportsWhetherThereWasAFile) {
  manifest::Store store(path_);
  EXPECT_EQ(store.Remove(), false);
  // An empty list still makes a file, so the following Remove has something to delete and returns
  // true.
  ASSERT_THAT(store.Save(Patchlist{}), IsOk());
  EXPECT_EQ(store.Remove(), true);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(store.Load()->has_value());
}

// The stage tells a caller whether the existing manifest couldn't be read or the new one couldn't
// be written.
TEST_F(StoreTest, FailuresAreReportedByStage) {
  manifest::Store store(path_, std::chrono::milliseconds(0));
  WriteFile(path_, "not json");
  auto failure = store.RecordFile(FileEntry("a", "x", 1));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->stage, manifest::Store::RecordFailure::Stage::kLoad);
  EXPECT_THAT(failure->error.message(), StartsWith("failed to unmarshal manifest: "));
  EXPECT_EQ(ReadFile(path_), "not json");  // left as it was

  // The parent folder doesn't exist. Loading passes, since a missing manifest counts as an empty
  // list, so the failure comes only when the file is written.
  manifest::Store unwritable((dir_ / "gone/manifest.json").string(), std::chrono::milliseconds(0));
  failure = unwritable.RecordFile(FileEntry("a", "x", 1));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->stage, manifest::Store::RecordFailure::Stage::kSave);
  EXPECT_THAT(failure->error.message(), StartsWith("failed to write manifest file: "));
}

TEST_F(StoreTest, AFailedWriteKeepsTheRecordsForTheNextOne) {
  const fs::path folder = dir_ / "later";
  const std::string path = (folder / "manifest.json").string();
  manifest::Store store(path, std::chrono::milliseconds(0));
  // The folder is missing, so every write fails.
  ASSERT_TRUE(store.RecordFile(FileEntry("a", "x", 1)).has_value());
  // The first record is kept in spite of its failed write, and the second joins it; both calls
  // report the failure.
  ASSERT_TRUE(store.RecordFile(FileEntry("b", "x", 2)).has_value());
  Patchlist replacement;
  replacement.Entries = {FileEntry("z", "x", 9)};
  // A whole-list Save that fails must not take effect in memory either: the Load below still gives
  // "a" and "b", not "z".
  EXPECT_THAT(store.Save(replacement), IsErrorWithMessage(StartsWith("failed to write manifest")));
  EXPECT_THAT(store.Flush(), IsErrorWithMessage(StartsWith("failed to write manifest")));
  EXPECT_THAT(Paths((*store.Load())->Entries), ElementsAre("a", "b"));

  fs::create_directories(folder);
  // No record is repeated here. The flush alone writes what the failed attempts left pending, with
  // a total of 1 + 2 = 3.
  ASSERT_THAT(store.Flush(), IsOk());
  auto disk = *manifest::Load(path);
  ASSERT_TRUE(disk.has_value());
  EXPECT_THAT(Paths(disk->Entries), ElementsAre("a", "b"));
  EXPECT_EQ(disk->TotalSize, 3);
}

TEST_F(StoreTest, ConcurrentRecordsAndLoadsLoseNothing) {
  manifest::Store store(path_, std::chrono::milliseconds(1));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; each thread
    // therefore writes its own "t0/…" to "t3/…" paths and never replaces another's entry.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(store.RecordFile(FileEntry(fmt::format("t{}/{}", t, i), "x", 1)).has_value());
        EXPECT_THAT(store.Load(), IsOk());
      }
    });
  }
  // Destroying a jthread joins it, so all records have been made before the flush.
  threads.clear();
  // The last records may have come within the 1 ms interval and still be in memory, so they are
  // written out before the file is counted: 4 threads with 50 records of size 1 make 200.
  ASSERT_THAT(store.Flush(), IsOk());
  EXPECT_EQ(OnDisk()->Entries.size(), 200u);
  EXPECT_EQ(OnDisk()->TotalSize, 200);
}

}  // namespace
