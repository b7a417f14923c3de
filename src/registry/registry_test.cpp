/*
 * Checks how the launcher's install location is read, written and deleted, and how the store below
 * it treats key paths and access rights. On POSIX the store is a folder tree that each test roots
 * in its own temporary folder; elsewhere the real registry is used, under a key named after the
 * process. Most behaviour is covered by one table: each case seeds the store, runs a single
 * operation through the service, then compares the result, the log lines and what is left behind.
 * Tests that look into the values file are skipped where there is none.
 */
#include "registry/registry.hpp"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::RegistryAccess;
using platform::RegistryType;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

using testing_support::kPosixFileSystem;

const std::string kKey = registry::LauncherKeyPath();
constexpr const char* kMissing = "The system cannot find the file specified.";
constexpr const char* kDenied = "Access is denied.";

// The launcher's key folder in a stand-in store rooted at `root`.
fs::path KeyFolder(const fs::path& root) {
  return root / "SOFTWARE/WOW6432Node/Microsoft/Windows/CurrentVersion/Uninstall/{Kestrune}_is1";
}

// The key the tests use: the launcher's own in the POSIX stand-in, which each test roots in a
// temporary folder; on Windows, where the store is the machine's one registry, a key of this test
// process's own that is deleted again (the tests may run side by side).
std::string TestParentKey() {
  return kPosixFileSystem
             ? ""
             : fmt::format("SOFTWARE\\KestruneTests\\{}", testing_support::ProcessId());
}
std::string KeyUnderTest(std::string_view leaf) {
  // On POSIX the leaf is the whole path, so kKey comes back unchanged and KeyFolder finds it. On
  // Windows, "K" in process 1234 becomes "SOFTWARE\KestruneTests\1234\K".
  return kPosixFileSystem ? std::string(leaf) : TestParentKey() + "\\" + std::string(leaf);
}

// Deletes what a Windows test made below its own key (leaves first); nothing on POSIX, where the
// temporary folder goes.
void DeleteTestKeys(const platform::RegistryStore& store, std::vector<std::string> keys) {
  if (kPosixFileSystem) return;
  keys.push_back(TestParentKey());
  keys.push_back("SOFTWARE\\KestruneTests");
  // Results are dropped on purpose: a listed key may never have been made, and the shared
  // KestruneTests key cannot go while another test process still has a key in it.
  for (const std::string& key : keys) (void)store.DeleteKey(key);
}

// Returns void because gtest's ASSERT macros need that. A failed assertion leaves only this
// helper, so the calling case carries on with the failure already recorded.
void SeedValue(const platform::RegistryStore& store, std::string_view key_path, RegistryType type,
               std::string_view data) {
  auto key = store.CreateKey(key_path, RegistryAccess::kSetValue);
  ASSERT_THAT(key, IsOk());
  ASSERT_THAT(key->SetValue("InstallLocation", type, data), IsOk());
}

TEST(RegistryTest, KeyPathIsTheUninstallEntryOfThe32BitView) {
  // The expected path is written in full instead of joined from the header's constants, so a
  // change to either constant shows up here.
  EXPECT_EQ(kKey,
            "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
            "{Kestrune}_is1");
}

// Every way reading and writing can go, against the stand-in with the registry's failures.
TEST(RegistryTest, ReadsAndWritesFailAsTheRegistryDoes) {
  enum class Op { kGet, kSet, kDelete };
  struct Case {
    const char* name;
    std::function<void(const platform::RegistryStore&, const fs::path& root)> seed;
    Op op;
    // For kGet it is passed to the matcher as the whole message; for kSet and kDelete it only has
    // to occur somewhere in the message.
    std::string expected;  // the value read, or the error; "" with `ok` for a success
    bool ok;
    // Lines expected from the operation alone, in this order. An empty list means the log is not
    // checked, not that it must be empty.
    std::vector<std::string> log;
    bool posix_only = false;  // file modes and the stand-in's values file
  };
  // The seeds below capture this string and folder by reference, so both must outlive the table.
  const std::string key = KeyUnderTest(kKey);
  const std::string folder = "C:\\Games\\NosTale";
  const std::string key_log = "Failed to open registry key " + key + ": " + kMissing;
  const std::vector<Case> cases = {
      {"no key",
       nullptr,
       Op::kGet,
       std::string("registry key not found: ") + kMissing,
       false,
       {key_log}},
      {"key without the value",
       [&](auto& store, auto&) {
         ASSERT_THAT(store.CreateKey(key, RegistryAccess::kSetValue), IsOk());
       },
       Op::kGet,
       std::string("install location not found in registry: ") + kMissing,
       false,
       {std::string("Failed to read InstallLocation from registry: ") + kMissing}},
      {"string",
       [&](auto& store, auto&) { SeedValue(store, key, RegistryType::kString, folder); },
       Op::kGet,
       folder,
       true,
       {"Read InstallLocation from registry: " + folder}},
      {"expand string stays unexpanded",
       [&](auto& store, auto&) {
         SeedValue(store, key, RegistryType::kExpandString, "%ProgramFiles%\\NosTale");
       },
       Op::kGet,
       "%ProgramFiles%\\NosTale",
       true,
       {"Read InstallLocation from registry: %ProgramFiles%\\NosTale"}},
      {"empty string",
       [&](auto& store, auto&) { SeedValue(store, key, RegistryType::kString, ""); },
       Op::kGet,
       "",
       true,
       {"Read InstallLocation from registry: "}},
      {"text ends at the first zero",
       [&](auto& store, auto&) {
         // The length is given because a plain literal would stop at the zero: 7 characters of
         // path, the zero and 4 of "junk" make 12.
         SeedValue(store, key, RegistryType::kString, std::string("D:\\Game\0junk", 12));
       },
       Op::kGet,
       "D:\\Game",
       true,
       {"Read InstallLocation from registry: D:\\Game"}},
      {"wrong type",
       [&](auto& store, auto&) {
         SeedValue(store, key, RegistryType::kDword, std::string("\1\0\0\0", 4));
       },
       Op::kGet,
       "install location not found in registry: unexpected value type REG_DWORD",
       false,
       {"Failed to read InstallLocation from registry: unexpected value type REG_DWORD"}},
      {"damaged values file",
       [&](auto& store, const fs::path& root) {
         ASSERT_THAT(store.CreateKey(key, RegistryAccess::kSetValue), IsOk());
         // JSON cut off after the colon, so it cannot be parsed. Creating the key first makes the
         // folder this file goes into.
         testing_support::WriteFile(KeyFolder(root) / "values.json", "{\"InstallLocation\": ");
       },
       Op::kSet,
       "failed to write install location: the registry values in ",
       false,
       {},
       true},
      {"no key: created and written",
       nullptr,
       Op::kSet,
       "",
       true,
       {"Created registry key: " + key, "Set InstallLocation in registry to: " + folder}},
      {"existing value replaced",
       [&](auto& store, auto&) { SeedValue(store, key, RegistryType::kExpandString, "old"); },
       Op::kSet,
       "",
       true,
       {"Set InstallLocation in registry to: " + folder}},
      {"no right to create the key",
       [&](auto&, const fs::path& root) {
         fs::create_directories(root);
         testing_support::MakeReadOnly(root);
       },
       Op::kSet,
       std::string("failed to create registry key: ") + kDenied,
       false,
       {"Failed to create registry key " + key + ": " + kDenied},
       true},
      {"key that may only be read",
       [&](auto& store, const fs::path& root) {
         // The value is seeded before the folder becomes read-only, as it could not be written
         // afterwards. The error expected is the one for creating a key, even though the key
         // already exists.
         SeedValue(store, key, RegistryType::kString, "kept");
         testing_support::MakeReadOnly(KeyFolder(root));
       },
       Op::kSet,
       std::string("failed to create registry key: ") + kDenied,
       false,
       {"Failed to create registry key " + key + ": " + kDenied},
       true},
      {"delete",
       [&](auto& store, auto&) { SeedValue(store, key, RegistryType::kString, folder); },
       Op::kDelete,
       "",
       true,
       {"Deleted registry key: " + key}},
      {"delete a missing key",
       nullptr,
       Op::kDelete,
       std::string("failed to delete registry key: ") + kMissing,
       false,
       {"Failed to delete registry key " + key + ": " + kMissing}},
      {"delete a key with subkeys",
       [&](auto& store, auto&) {
         // Creating the subkey brings its parent into being as well; otherwise the delete would
         // report a missing key instead of a denied one.
         ASSERT_THAT(store.CreateKey(key + "\\Sub", RegistryAccess::kSetValue), IsOk());
       },
       Op::kDelete,
       std::string("failed to delete registry key: ") + kDenied,
       false,
       {"Failed to delete registry key " + key + ": " + kDenied}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posix_only && !kPosixFileSystem) continue;
    testing_support::TempDir dir;
    const fs::path root = dir / "registry";
    const platform::RegistryStore store(root);
    if (c.seed) c.seed(store, root);
    // Stays empty when the seed made no values file, which turns off the unchanged-file check
    // further down.
    const std::string before = fs::exists(KeyFolder(root) / "values.json")
                                   ? testing_support::ReadFile(KeyFolder(root) / "values.json")
                                   : "";
    const registry::Service service(store, key);
    const bool existed = service.KeyExists();
    // Capturing starts after the seed, so lines logged while preparing the case are not compared.
    testing_support::LogCapture log;

    if (c.op == Op::kGet) {
      auto value = service.GetInstallLocation();
      if (c.ok) {
        ASSERT_THAT(value, IsOk());
        EXPECT_EQ(*value, c.expected);
      } else {
        EXPECT_THAT(value, IsErrorWithMessage(c.expected));
      }
    } else {
      auto status = c.op == Op::kSet ? service.SetInstallLocation(folder) : service.DeleteKey();
      if (c.ok) {
        EXPECT_THAT(status, IsOk());
      } else {
        // A substring is enough here because the damaged-file message goes on after "the registry
        // values in ".
        EXPECT_THAT(status, IsErrorWithMessage(HasSubstr(c.expected)));
      }
    }
    if (!c.log.empty()) {
      EXPECT_THAT(log.Lines(), ElementsAreArray(c.log));
    }

    // What a success leaves behind, and what a failure leaves alone.
    if (c.op == Op::kSet && c.ok) {
      // Runs after the log comparison, since this read logs a line of its own.
      EXPECT_EQ(*service.GetInstallLocation(), folder);
    }
    if (c.op == Op::kSet && !c.ok && !before.empty()) {
      EXPECT_EQ(testing_support::ReadFile(KeyFolder(root) / "values.json"), before);
    }
    if (c.op == Op::kDelete) {
      // A successful delete must leave no key. After a failed one the key is there only if it was
      // before: true for the key with a subkey, false for the missing key.
      EXPECT_EQ(service.KeyExists(), !c.ok && existed);
    }
    testing_support::MakeWritable(root);
    if (fs::exists(KeyFolder(root))) testing_support::MakeWritable(KeyFolder(root));
    // The subkey comes first, because a key that still has subkeys is refused.
    DeleteTestKeys(store, {key + "\\Sub", key});
  }
}

TEST(RegistryTest, AWrittenValueIsAStringInTheKeysValuesFile) {
  if (!kPosixFileSystem) GTEST_SKIP() << "the values file is the POSIX stand-in's";
  testing_support::TempDir dir;
  const registry::Service service(platform::RegistryStore(dir / "registry"), kKey);
  EXPECT_FALSE(service.KeyExists());
  ASSERT_THAT(service.SetInstallLocation("/home/player/Spiele/NosTale \xc3\xa4"), IsOk());
  EXPECT_TRUE(service.KeyExists());
  // Compares the file byte for byte: two-space indentation, the type stored by name, no final
  // newline, and the two UTF-8 bytes of "ä" kept as they are rather than escaped.
  EXPECT_EQ(testing_support::ReadFile(KeyFolder(dir / "registry") / "values.json"),
            "{\n  \"InstallLocation\": {\n    \"type\": \"REG_SZ\",\n    \"data\": "
            "\"/home/player/Spiele/NosTale \xc3\xa4\"\n  }\n}");
}

TEST(RegistryStoreTest, KeyPathsCannotLeaveTheRoot) {
  if (!kPosixFileSystem) GTEST_SKIP() << "the real registry has no root folder to leave";
  testing_support::TempDir dir;
  const platform::RegistryStore store(dir / "registry");
  for (const char* path :
       {"..\\escape", "SOFTWARE\\..\\..\\x", "a/b", "a\\\\b", "a\\values.json"}) {
    SCOPED_TRACE(path);
    auto key = store.CreateKey(path, RegistryAccess::kSetValue);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(core::ErrorCode::kInvalidInput));
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(RegistryStoreTest, AKeyOpenedForOneRightRefusesTheOther) {
  testing_support::TempDir dir;
  const platform::RegistryStore store(dir / "registry");
  const std::string k = KeyUnderTest("K");
  ASSERT_THAT(store.CreateKey(k, RegistryAccess::kSetValue), IsOk());
  auto query = store.OpenKey(k, RegistryAccess::kQueryValue);
  ASSERT_THAT(query, IsOk());
  EXPECT_THAT(query->SetString("v", "x"), IsErrorWithMessage(kDenied));
  auto set = store.OpenKey(k, RegistryAccess::kSetValue);
  ASSERT_THAT(set, IsOk());
  // "v" was never written, so getting the denied text rather than the missing one shows that the
  // access right is checked before the value is looked up.
  EXPECT_THAT(set->GetString("v"), IsErrorWithMessage(kDenied));
  *query = platform::RegistryKey();  // closed before the key goes
  *set = platform::RegistryKey();
  DeleteTestKeys(store, {k});
}

}  // namespace
