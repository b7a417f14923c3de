/*
 * Checks the configuration store against real files: the exact bytes written, the message for each
 * kind of bad file, what becomes of tokens whose key is gone, and who may read the result.
 * ConfigTest gives every test a temporary folder and a data protection home inside it, so Save and
 * Load run with real sealing. The account rules are tested on a record in memory alone.
 * OlderInstallTest builds on ConfigTest with two folders and checks that the move into the
 * per-user one is complete or leaves the originals alone.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "config/older_install.hpp"
#include "core/base64.hpp"
#include "platform/data_protection.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  // Declared first because the two members below are built from its path; it is also destroyed
  // last, after the environment variable's guard.
  testing_support::TempDir dir_;
  // Each test gets its own data protection key.
  testing_support::ScopedEnv data_home_{testing_support::kDataHomeVariable,
                                        (dir_ / "data").string()};
  std::string path_ = (dir_ / "config.json").string();
};

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaultsByteForByte) {
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, config::Config{});
  // The expected text has no newline at its end and no speed limit key, since Encode leaves that
  // key out at 0.
  EXPECT_EQ(ReadFile(path_),
            "{\n"
            "  \"debug_enabled\": false,\n"
            "  \"game_folder\": \"\",\n"
            "  \"accounts\": [],\n"
            "  \"active_account_id\": \"\"\n"
            "}");
}

TEST_F(ConfigTest, SavedLayoutEscapesHtmlCharactersAndBackslashes) {
  config::Config c;
  c.DebugEnabled = true;
  c.GameFolder = "C:\\Games\\<Nos> & Co";
  // The token is empty because an empty one is stored as "", which keeps the expected text fixed;
  // a sealed token could not be spelled out here.
  c.Accounts.push_back({"0123456789abcdef0123456789abcdef", "a<b>&c", ""});
  c.ActiveAccountID = "0123456789abcdef0123456789abcdef";
  ASSERT_THAT(config::Save(c, path_), IsOk());
  EXPECT_EQ(ReadFile(path_),
            "{\n"
            "  \"debug_enabled\": true,\n"
            "  \"game_folder\": \"C:\\\\Games\\\\\\u003cNos\\u003e \\u0026 Co\",\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "      \"username\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"refresh_token\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"active_account_id\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  // GameFolder is left out of the comparison: Load makes it absolute, and on POSIX this Windows
  // path counts as a relative one.
  EXPECT_EQ(loaded->Accounts, c.Accounts);
  EXPECT_TRUE(loaded->DebugEnabled);
}

// Looks at the round trip from both sides: Load must return the plain token, and decoding the
// stored text by hand, with the same calls as Reveal, must lead to it too.
TEST_F(ConfigTest, TokensAreSealedInTheFileAndPlainInMemory) {
  config::Config c;
  ASSERT_THAT(c.AddAccount({"id1", "alice", "secret-refresh-token-1"}), IsOk());
  ASSERT_THAT(config::Save(c, path_), IsOk());
  const std::string text = ReadFile(path_);
  EXPECT_THAT(text, Not(HasSubstr("secret-refresh-token-1")));

  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Accounts.at(0).RefreshToken, "secret-refresh-token-1");
  // The stored text is Base64 of sealed bytes that only this user's key opens.
  auto stored =
      core::json::Parse(text)->at("accounts").at(0).at("refresh_token").get<std::string>();
  auto sealed = core::base64::Decode(stored);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*platform::Unprotect(*sealed), "secret-refresh-token-1");
  // What tells a sealed token that does not open here from a plain one of an older file.
  EXPECT_TRUE(platform::LooksSealed(*sealed));
}

TEST_F(ConfigTest, PlainTokensFromOlderFilesAreReadAndSealedAtTheNextSave) {
  // "Zm9vYmFy" is valid Base64 that does not unseal; "plain.token" is not Base64 at all.
  WriteFile(path_, R"({"accounts": [{"id": "a", "username": "u", "refresh_token": "plain.token"},
                                    {"id": "b", "username": "v", "refresh_token": "Zm9vYmFy"}]})");
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Accounts.at(0).RefreshToken, "plain.token");
  EXPECT_EQ(loaded->Accounts.at(1).RefreshToken, "Zm9vYmFy");
  ASSERT_THAT(config::Save(*loaded, path_), IsOk());
  const std::string text = ReadFile(path_);
  EXPECT_THAT(text, Not(HasSubstr("plain.token")));
  EXPECT_THAT(text, Not(HasSubstr("Zm9vYmFy")));
  // This load takes the other path through Reveal, unsealing what the save above sealed, and must
  // still give the same accounts as the plain file did.
  EXPECT_EQ(config::Load(path_)->Accounts, loaded->Accounts);
}

// A sealed token this user cannot unseal here (another user's or machine's, a damaged or lost
// key) is neither sent as if it were the token nor sealed a second time: the account stays, needs
// a new sign-in, and its stored text survives every save byte for byte, so that whoever can read
// it still can.
TEST_F(ConfigTest, ATokenThatDoesNotUnsealIsKeptAsStoredAndMarked) {
  std::string damaged = *platform::Protect("real-token");
  // XOR with a value other than zero always changes the byte. Only the last one is touched, so the
  // text still looks sealed but no longer unseals, which is the case that Reveal has to mark.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  const std::string readable = core::base64::Encode(*platform::Protect("readable-token"));
  const std::string unreadable = core::base64::Encode(damaged);
  // The doubled braces are how fmt writes a single brace; only the two "{}" are filled in, with
  // the unreadable token first.
  const std::string stored = fmt::format(
      R"({{"accounts": [{{"id": "a", "username": "u", "refresh_token": "{}"}},
                        {{"id": "b", "username": "v", "refresh_token": "{}"}}]}})",
      unreadable, readable);
  WriteFile(path_, stored);
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  // A reference into the loaded record, so the pointer check below proves that
  // AccountNeedingSignIn returns the stored account itself and not a copy.
  const config::Account& marked = loaded->Accounts.at(0);
  EXPECT_TRUE(marked.NeedsSignIn());
  EXPECT_EQ(marked.RefreshToken, "");
  EXPECT_EQ(marked.UnreadableToken, unreadable);
  EXPECT_FALSE(loaded->Accounts.at(1).NeedsSignIn());
  EXPECT_EQ(loaded->Accounts.at(1).RefreshToken, "readable-token");
  // "U" finds the user "u", as case does not count. "v" is stored too, but its token is readable,
  // so there is nothing to return.
  EXPECT_EQ(loaded->AccountNeedingSignIn("U"), &marked);
  EXPECT_EQ(loaded->AccountNeedingSignIn("v"), nullptr);

  ASSERT_THAT(config::Save(*loaded, path_), IsOk());
  auto saved = core::json::Parse(ReadFile(path_));
  // Compared with the text as first stored: sealing it again, or storing the empty RefreshToken,
  // would fail here.
  EXPECT_EQ(saved->at("accounts").at(0).at("refresh_token"), unreadable);
  EXPECT_EQ(config::Load(path_)->Accounts, loaded->Accounts);
}

// On POSIX the same holds when the key that sealed the file is gone or damaged; once the key is
// back, the real token reads again.
TEST_F(ConfigTest, AMissingOrDamagedKeyLosesNoToken) {
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "the key file is POSIX's";
  config::Config c;
  ASSERT_THAT(c.AddAccount({"a", "u", "real-token"}), IsOk());
  ASSERT_THAT(config::Save(c, path_), IsOk());
  const std::string sealed_file = ReadFile(path_);
  for (const char* key_state : {"missing", "damaged"}) {
    SCOPED_TRACE(key_state);
    const auto other_home = dir_ / key_state;
    // Points the data protection at another home for one pass of the loop only. The guard ends
    // with the pass, so the last check after the loop runs with the first key again.
    testing_support::ScopedEnv home(testing_support::kDataHomeVariable, other_home.string());
    // The "missing" state needs no preparation, because nothing has created its folder. For
    // "damaged" a key file is there, but its content is no usable key.
    if (std::string_view(key_state) == "damaged") {
      std::filesystem::create_directories(other_home / "kestrune");
      WriteFile((other_home / "kestrune" / "data-protection.key").string(), "short");
    }
    auto loaded = config::Load(path_);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_TRUE(loaded->Accounts.at(0).NeedsSignIn());
    EXPECT_EQ(loaded->Accounts.at(0).RefreshToken, "");
    ASSERT_THAT(config::Save(*loaded, path_), IsOk());
    // The whole file is compared, so a save without the key may change neither the token nor
    // anything around it.
    EXPECT_EQ(ReadFile(path_), sealed_file);
  }
  // Reads the file after two saves made without its key; the token is still whole because Conceal
  // wrote the stored text back each time.
  EXPECT_EQ(config::Load(path_)->Accounts.at(0).RefreshToken, "real-token");
}

TEST_F(ConfigTest, ReadingAcceptsAnyObjectAndLeavesTheFileAlone) {
  WriteFile(path_, "{}");
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, config::Config{});
  // The file exists, so Load must not write its defaults over it, even though the record it
  // returns equals them.
  EXPECT_EQ(ReadFile(path_), "{}");

  // Unknown keys are skipped whatever they hold, and null counts as absent. The active ID is kept
  // although no account has it; only GetActiveAccount would report that.
  WriteFile(path_, R"({"active_account_id": "x", "extra": {"deep": [1]}, "accounts": null,
                       "debug_enabled": true})");
  loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_TRUE(loaded->DebugEnabled);
  EXPECT_TRUE(loaded->Accounts.empty());
  EXPECT_EQ(loaded->ActiveAccountID, "x");
}

// The speed limit is an optional key at the end: a file without it reads as no limit, and a record
// without a limit writes the file exactly as before.
TEST_F(ConfigTest, TheSpeedLimitIsAnOptionalKeyAtTheEnd) {
  config::Config c;  // no game folder: a stored one is read back absolute in the system's form
  // 4 << 20 is 4 × 1048576 = 4194304 bytes per second, the number expected in the file below.
  c.DownloadSpeedLimit = 4 << 20;
  ASSERT_THAT(config::Save(c, path_), IsOk());
  EXPECT_EQ(ReadFile(path_),
            "{\n"
            "  \"debug_enabled\": false,\n"
            "  \"game_folder\": \"\",\n"
            "  \"accounts\": [],\n"
            "  \"active_account_id\": \"\",\n"
            "  \"download_speed_limit\": 4194304\n"
            "}");
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  // Whole records can be compared here, since the empty game folder is not changed by loading.
  EXPECT_EQ(*loaded, c);

  c.DownloadSpeedLimit = 0;  // off: the key goes
  ASSERT_THAT(config::Save(c, path_), IsOk());
  EXPECT_THAT(ReadFile(path_), Not(HasSubstr("download_speed_limit")));
  EXPECT_EQ(config::Load(path_)->DownloadSpeedLimit, 0);

  struct Case {
    const char* content;
    std::int64_t limit;
  };
  // An absent key, null and -5 all end as 0, the negative one through the std::max in Decode,
  // while 1048576 comes back as it is.
  for (const Case& k :
       {Case{R"({"game_folder": "/g"})", 0}, Case{R"({"download_speed_limit": null})", 0},
        Case{R"({"download_speed_limit": -5})", 0},
        Case{R"({"download_speed_limit": 1048576})", 1048576}}) {
    WriteFile(path_, k.content);
    auto read = config::Load(path_);
    ASSERT_THAT(read, IsOk()) << k.content;
    EXPECT_EQ(read->DownloadSpeedLimit, k.limit) << k.content;
  }
  // A value of the wrong type is an error that names the key, not a silent "no limit".
  WriteFile(path_, R"({"download_speed_limit": "fast"})");
  EXPECT_THAT(config::Load(path_),
              IsErrorWithMessage(HasSubstr("cannot read config.download_speed_limit")));
}

TEST_F(ConfigTest, RelativeGameFolderLoadsAbsoluteAndCleaned) {
  testing_support::ScopedWorkingDirectory cwd(dir_.path());
  WriteFile(path_, R"({"game_folder": "games/./NosTale/"})");
  auto loaded = config::Load(path_);
  ASSERT_THAT(loaded, IsOk());
  // The expected path starts from current_path() and not from dir_, because the system may name
  // the same folder differently, for instance when the temporary path runs through a link.
  EXPECT_EQ(loaded->GameFolder, (std::filesystem::current_path() / "games" / "NosTale").string());
  // The cleaned path lives only in the returned record; the file keeps the relative text until
  // somebody saves.
  EXPECT_THAT(ReadFile(path_), HasSubstr("games/./NosTale/"));
}

TEST_F(ConfigTest, BadFilesFailWithTheirCauseAndStayUntouched) {
  struct Case {
    const char* content;
    const char* message;
  };
  // The cases go from the outside in: text that is no JSON, a wrong top level, a wrong field, a
  // wrong field inside an account, and a wrong list element, named by its index. Column 3 in the
  // first message is the "o" of "{not json".
  const Case cases[] = {
      {"{not json", "failed to parse config file: parse error at line 1, column 3: syntax error"},
      {"[1, 2]",
       "failed to parse config file: cannot read config: expected an object, found an array"},
      {R"({"debug_enabled": "yes"})",
       "failed to parse config file: cannot read config.debug_enabled: expected a boolean, found a "
       "string"},
      {R"({"accounts": [{"id": 7}]})",
       "failed to parse config file: cannot read account.id: expected a string, found a number"},
      {R"({"accounts": ["x"]})",
       "failed to parse config file: cannot read config.accounts[0]: expected an object, found a "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path_, c.content);
    EXPECT_THAT(config::Load(path_), IsErrorWithMessage(HasSubstr(c.message)));
    // A failed load must not put defaults in place of a file it could not understand.
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(ConfigTest, UnwritablePlacesReportTheSystemsMessage) {
  // A plain file stands where a directory is needed. Load takes the path below it for missing,
  // tries to save the defaults and fails at creating the parent; the message is compared only up
  // to the system's own text.
  WriteFile(dir_ / "file", "x");
  EXPECT_THAT(config::Load((dir_ / "file" / "config.json").string()),
              IsErrorWithMessage(
                  HasSubstr("failed to save default config: failed to create config directory: ")));
  // This path exists, so no defaults are attempted and the failure comes from the read instead.
  std::filesystem::create_directory(dir_ / "config-dir.json");
  EXPECT_THAT(config::Load((dir_ / "config-dir.json").string()),
              IsErrorWithMessage("failed to read config file: Is a directory"));
}

// The refresh tokens are the player's alone: a saved file is owner-only whatever the file it
// replaces allowed, and a config.json the player linked elsewhere is read through the link but
// replaced by a file of its own, so the link's target is never written.
TEST_F(ConfigTest, ASavedFileIsOwnerOnlyAndNeverWrittenThroughALink) {
  if (!testing_support::kPosixFileSystem) GTEST_SKIP() << "file modes are a POSIX idea";
  namespace fs = std::filesystem;
  constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  // Loading a missing file creates it, which gives the lines below something to work on.
  ASSERT_THAT(config::Load(path_), IsOk());
  // Opens the file to group and others (0644), so the check after the save shows that the mode is
  // set anew and not taken over from the file replaced.
  fs::permissions(path_, kOwnerOnly | fs::perms::group_read | fs::perms::others_read);
  config::Config config = *config::Load(path_);
  config.DebugEnabled = true;
  ASSERT_THAT(config::Save(config, path_), IsOk());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, kOwnerOnly);

  const fs::path elsewhere = dir_ / "elsewhere.json";
  // The real file moves away and a link takes its name. Its mode becomes 0604, unlike what a save
  // would give, so a write through the link would show in the mode as well as in the text.
  fs::rename(path_, elsewhere);
  fs::permissions(elsewhere, kOwnerOnly | fs::perms::others_read);
  fs::create_symlink(elsewhere, path_);
  auto linked = config::Load(path_);
  ASSERT_THAT(linked, IsOk());
  EXPECT_TRUE(linked->DebugEnabled);
  const std::string before = ReadFile(elsewhere);
  linked->DebugEnabled = false;
  ASSERT_THAT(config::Save(*linked, path_), IsOk());
  // A rename onto a link replaces the link itself, so the path is now a regular file and the
  // target keeps its content and mode, as the last two checks confirm.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, kOwnerOnly);
  EXPECT_FALSE(config::Load(path_)->DebugEnabled);
  EXPECT_EQ(ReadFile(elsewhere), before);
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
            kOwnerOnly | fs::perms::others_read);
}

TEST(AccountRulesTest, LimitReplacementAndActiveAccount) {
  config::Config c;
  ASSERT_THAT(c.AddAccount({"a", "alice", "t1"}), IsOk());
  EXPECT_EQ(c.ActiveAccountID, "a");  // the first account becomes active
  ASSERT_THAT(c.AddAccount({"b", "bob", "t2"}), IsOk());
  EXPECT_EQ(c.ActiveAccountID, "a");
  ASSERT_THAT(c.AddAccount({"a", "alice2", "t1b"}), IsOk());  // same id replaces in place
  EXPECT_EQ(c.Accounts.size(), 2u);
  EXPECT_EQ(c.Accounts[0].Username, "alice2");
  // "a" and "A" are two accounts, so this is the third one and reaches kMaxAccounts.
  ASSERT_THAT(c.AddAccount({"A", "upper", "t3"}), IsOk());  // ids are case-sensitive
  EXPECT_FALSE(c.CanAddAccount());
  // At the limit even a replacement is refused.
  EXPECT_THAT(c.AddAccount({"d", "dan", "t4"}),
              IsErrorWithMessage("maximum number of accounts (3) reached"));
  EXPECT_THAT(c.AddAccount({"a", "alice3", "t5"}),
              IsErrorWithMessage("maximum number of accounts (3) reached"));
  // The refused replacement must leave no trace; the name is still the one from the replacement
  // that was accepted.
  EXPECT_EQ(c.Accounts[0].Username, "alice2");

  // Removing a non-active account keeps the active one; removing the active one moves to the first.
  ASSERT_THAT(c.RemoveAccount("b"), IsOk());
  EXPECT_EQ(c.ActiveAccountID, "a");
  // The list is now a, A. With the second one active, its removal has to fall back to the front,
  // and removing the last account empties the active ID.
  ASSERT_THAT(c.SetActiveAccount("A"), IsOk());
  ASSERT_THAT(c.RemoveAccount("A"), IsOk());
  EXPECT_EQ(c.ActiveAccountID, "a");
  ASSERT_THAT(c.RemoveAccount("a"), IsOk());
  EXPECT_EQ(c.ActiveAccountID, "");
  EXPECT_FALSE(c.HasAccounts());
}

TEST(AccountRulesTest, LookupsReturnCopiesAndNameTheirFailure) {
  config::Config c;
  EXPECT_THAT(c.GetActiveAccount(), IsErrorWithMessage("no active account"));
  ASSERT_THAT(c.AddAccount({"a", "alice", "t1"}), IsOk());
  auto copy = c.GetAccount("a");
  ASSERT_THAT(copy, IsOk());
  // Changes the returned copy only; the stored token must stay "t1".
  copy->RefreshToken = "changed";
  EXPECT_EQ(c.Accounts[0].RefreshToken, "t1");

  // Sets an ID that no account has, which AddAccount and SetActiveAccount would not do. The
  // failure then comes from GetAccount and differs from the one for an empty ID above.
  c.ActiveAccountID = "edited-by-hand";
  EXPECT_THAT(c.GetActiveAccount(), IsErrorWithMessage("account not found"));
  // All three calls run before the loop starts, and each must fail for the unknown ID.
  for (auto result :
       {c.RemoveAccount("x"), c.SetActiveAccount("x"), c.UpdateAccount({"x", "y", "z"})}) {
    EXPECT_THAT(result, IsErrorWithMessage("account not found"));
  }
  EXPECT_THAT(c.GetAccount("A"), IsErrorWithMessage("account not found"));
  // The failed SetActiveAccount above must not have changed the choice.
  EXPECT_EQ(c.ActiveAccountID, "edited-by-hand");

  ASSERT_THAT(c.UpdateAccount({"a", "alice", "rotated"}), IsOk());
  EXPECT_EQ(c.Accounts[0].RefreshToken, "rotated");
}

TEST_F(ConfigTest, ConcurrentProtectCallsShareOneKey) {
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes to its own element; growing the vector while they
  // run would move the strings under them.
  std::vector<std::string> sealed(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { sealed[i] = *platform::Protect("token"); });
  }
  for (auto& t : threads) t.join();
  // Where the key is a file, this home has none yet, so the eight calls compete to create it. If
  // two keys came about, a token sealed with the one that was not kept would fail to open here.
  for (const auto& s : sealed) EXPECT_EQ(*platform::Unprotect(s), "token");
  // Windows seals with the user's own system key (CryptProtectData): no key file.
  if (testing_support::kPosixFileSystem) {
    EXPECT_EQ(
        std::filesystem::status(dir_ / "data" / "kestrune" / "data-protection.key").permissions() &
            std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace

// An older Windows install kept the player's files in the program folder. They move once into the
// per-user folder, each written whole before its original goes; another user's configuration, or a
// per-user folder that already has one, leaves everything where it is.
class OlderInstallTest : public ConfigTest {
 protected:
  // Fills the old folder with a configuration, a manifest, a log and a lock file, and leaves the
  // new one empty. The token is sealed with this test's key, so the configuration counts as the
  // present user's own. The case loop in the last test calls this again for every case.
  void SetUp() override {
    std::filesystem::create_directories(old_ / "logs");
    std::filesystem::create_directories(new_);
    config::Config c;
    ASSERT_THAT(c.AddAccount({"a", "u", "real-token"}), IsOk());
    ASSERT_THAT(config::Save(c, (old_ / "config.json").string()), IsOk());
    // Kept as written, since the move has to carry over these exact bytes.
    config_text_ = ReadFile((old_ / "config.json").string());
    WriteFile((old_ / "manifest.json").string(), R"({"files": []})");
    WriteFile((old_ / "logs" / "launcher.log").string(), "old log\n");
    WriteFile((old_ / "launcher.lock").string(), "");
  }
  bool Exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

  // Both paths come from dir_ in the base class, which is constructed before these members.
  std::filesystem::path old_ = dir_ / "program";
  std::filesystem::path new_ = dir_ / "per-user";
  std::string config_text_;
};

TEST_F(OlderInstallTest, MovesTheFilesOnceAndRemovesTheOriginals) {
  auto moved = config::MoveOlderInstallFiles(old_, new_);
  ASSERT_THAT(moved, IsOk());
  // The configuration, the manifest and the log are counted. The lock file is not among them, yet
  // it has to be gone from the old folder afterwards.
  EXPECT_EQ(moved->size(), 3u);
  EXPECT_EQ(ReadFile((new_ / "config.json").string()), config_text_);
  EXPECT_EQ(ReadFile((new_ / "manifest.json").string()), R"({"files": []})");
  EXPECT_EQ(ReadFile((new_ / "logs" / "launcher.log").string()), "old log\n");
  EXPECT_FALSE(Exists(old_ / "config.json"));
  EXPECT_FALSE(Exists(old_ / "manifest.json"));
  EXPECT_FALSE(Exists(old_ / "logs"));
  EXPECT_FALSE(Exists(old_ / "launcher.lock"));
  // The sealed text was copied as it stood and the key is the same, so the token still opens from
  // its new place.
  EXPECT_EQ(config::Load((new_ / "config.json").string())->Accounts.at(0).RefreshToken,
            "real-token");
  // Once: the per-user folder now has a configuration.
  WriteFile((old_ / "config.json").string(), config_text_);
  // Having nothing to move is a success with an empty list, not an error, and the configuration
  // put back in the old folder stays there.
  EXPECT_THAT(config::MoveOlderInstallFiles(old_, new_), ::testing::Optional(::testing::IsEmpty()));
  EXPECT_TRUE(Exists(old_ / "config.json"));
}

TEST_F(OlderInstallTest, LeavesEverythingWhereNothingIsToMoveOrAStepFails) {
  std::string damaged = *platform::Protect("other-users-token");
  // A token with a changed last byte does not unseal here, which makes the configuration look like
  // another user's.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  const std::string others =
      fmt::format(R"({{"accounts": [{{"id": "b", "username": "v", "refresh_token": "{}"}}]}})",
                  core::base64::Encode(damaged));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool fails;
  };
  // In the first three cases there is nothing to move, so the call succeeds with an empty list. In
  // the last one a file has the name of the logs folder, so a step fails and the call must report
  // it.
  const std::vector<Case> cases = {
      {"another user's tokens", [&] { WriteFile((old_ / "config.json").string(), others); }, false},
      {"a per-user configuration exists", [&] { WriteFile((new_ / "config.json").string(), "{}"); },
       false},
      {"the same folder", [&] { new_ = old_; }, false},
      {"the logs cannot be written", [&] { WriteFile((new_ / "logs").string(), "a file"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove_all(old_);
    std::filesystem::remove_all(new_);
    // Set back for every case, because "the same folder" points new_ at old_.
    new_ = dir_ / "per-user";
    SetUp();
    // Runs after SetUp, which would otherwise write over the configuration that the first case
    // puts in place.
    c.arrange();
    // Read after the arrangement for the same reason: the text to preserve is the one the case
    // left there.
    const std::string before = ReadFile((old_ / "config.json").string());
    auto moved = config::MoveOlderInstallFiles(old_, new_);
    // `!moved` is true for an error, so this compares whether the call failed with whether it
    // should have.
    EXPECT_EQ(!moved, c.fails);
    if (moved) {
      EXPECT_TRUE(moved->empty());
    }
    // Holds for the failing case as well: no original may be gone when a later step cannot be
    // done.
    EXPECT_EQ(ReadFile((old_ / "config.json").string()), before);
    EXPECT_TRUE(Exists(old_ / "logs" / "launcher.log"));
  }
}
