/*
 * Reads and writes the settings as JSON and applies the account rules. Load passes the text
 * through Decode, then runs Reveal on each account, which yields either a plain token or a marked
 * unreadable one; Save goes the other way through Encode and Conceal and replaces the file in one
 * step. Account IDs are compared exactly, while user names are matched without regard to case.
 * Failures come back as errors with the failing step put in front.
 */
#include "config/config.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"

namespace config {
namespace {

core::Error AccountNotFound() {
  return core::Error("account not found", core::ErrorCode::kNotFound);
}

// A stored token that is not sealed is plain text from a file written before tokens were sealed:
// it still loads, and the next save seals it. One that is sealed but does not unseal here is kept
// as it stands, never taken for the token itself.
void Reveal(Account& account) {
  // Both fields are emptied before any return, so at most one of them is set afterwards: the plain
  // token or the unreadable text.
  const std::string stored = std::move(account.RefreshToken);
  account.RefreshToken.clear();
  account.UnreadableToken.clear();
  if (stored.empty()) return;
  const auto sealed = core::base64::Decode(stored);
  // Plain text shows itself in two ways: "plain.token" is not Base64, and "Zm9vYmFy" decodes but
  // to bytes that do not look sealed.
  if (!sealed || !platform::LooksSealed(*sealed)) {
    account.RefreshToken = stored;
    return;
  }
  if (auto plain = platform::Unprotect(*sealed)) {
    account.RefreshToken = std::move(*plain);
  } else {
    // Keeps the Base64 text, not the decoded bytes, so that Conceal can return it unchanged.
    account.UnreadableToken = stored;
  }
}

// The text a save stores for the account's token.
core::Result<std::string> Conceal(const Account& account) {
  // Must come before the check for an empty token: a marked account has an empty RefreshToken, and
  // the next line would then store "" and lose the text.
  if (account.NeedsSignIn()) return account.UnreadableToken;
  if (account.RefreshToken.empty()) return std::string();
  // When sealing fails the error ends Encode and Save as well, so the plain token is never written
  // in its place.
  ASSIGN_OR_RETURN(const std::string sealed, platform::Protect(account.RefreshToken));
  return core::base64::Encode(sealed);
}

}  // namespace

core::Status ReadJson(const core::json::Value& value, Account& account) {
  core::json::ObjectReader r(value, "account");
  r.Read("id", account.ID)
      .Read("username", account.Username)
      .Read("refresh_token", account.RefreshToken);
  return r.status();
}

core::Result<Config> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(const core::json::Value value, core::json::Parse(text));
  if (!value.is_object()) {
    return core::Fail(core::Error(fmt::format("cannot read config: expected an object, found {}",
                                              core::json::TypeName(value)),
                                  core::ErrorCode::kInvalidInput));
  }
  Config config;
  core::json::ObjectReader r(value, "config");
  // The reader keeps a type error until status() is asked for below. An absent or null key leaves
  // the field's default.
  r.Read("debug_enabled", config.DebugEnabled)
      .Read("game_folder", config.GameFolder)
      .Read("accounts", config.Accounts)
      .Read("active_account_id", config.ActiveAccountID)
      .Read("download_speed_limit", config.DownloadSpeedLimit);
  RETURN_IF_ERROR(r.status());
  // Nothing below zero is a limit.
  config.DownloadSpeedLimit = std::max<std::int64_t>(config.DownloadSpeedLimit, 0);
  return config;
}

core::Status Config::AddAccount(const Account& account) {
  // Checked before the search for the same ID. With three accounts stored, UpdateAccount is the
  // way to change one.
  if (Accounts.size() >= kMaxAccounts) {
    return core::Fail("maximum number of accounts ({}) reached", kMaxAccounts);
  }
  for (Account& stored : Accounts) {
    if (stored.ID == account.ID) {
      stored = account;
      return {};
    }
  }
  Accounts.push_back(account);
  // An active account already chosen stays; only an empty choice is filled.
  if (ActiveAccountID.empty()) ActiveAccountID = account.ID;
  return {};
}

core::Status Config::RemoveAccount(std::string_view id) {
  auto it =
      std::find_if(Accounts.begin(), Accounts.end(), [&](const Account& a) { return a.ID == id; });
  if (it == Accounts.end()) return core::Fail(AccountNotFound());
  // Copied because erase destroys or overwrites the element, and `id` may itself be a view into
  // it.
  const std::string removed = it->ID;
  Accounts.erase(it);
  if (ActiveAccountID == removed) {
    ActiveAccountID = Accounts.empty() ? "" : Accounts.front().ID;
  }
  return {};
}

core::Result<Account> Config::GetAccount(std::string_view id) const {
  for (const Account& a : Accounts) {
    if (a.ID == id) return a;
  }
  return core::Fail(AccountNotFound());
}

core::Result<Account> Config::GetActiveAccount() const {
  // No active ID and an ID that names no stored account, as after an edit by hand, give different
  // messages but the same code.
  if (ActiveAccountID.empty())
    return core::Fail(core::Error("no active account", core::ErrorCode::kNotFound));
  return GetAccount(ActiveAccountID);
}

core::Status Config::SetActiveAccount(std::string_view id) {
  // An unknown ID returns here and leaves the active account as it was.
  RETURN_IF_ERROR(GetAccount(id));
  ActiveAccountID = id;
  return {};
}

core::Status Config::UpdateAccount(const Account& account) {
  for (Account& stored : Accounts) {
    if (stored.ID == account.ID) {
      // Replaces the whole record, UnreadableToken included, so an account with a fresh token no
      // longer needs a sign-in.
      stored = account;
      return {};
    }
  }
  return core::Fail(AccountNotFound());
}

const Account* Config::AccountNeedingSignIn(std::string_view username) const {
  for (const Account& a : Accounts) {
    // The pointer leads into Accounts and is valid only until that vector changes.
    if (a.NeedsSignIn() && core::EqualFold(a.Username, username)) return &a;
  }
  return nullptr;
}

core::Result<Config> Load(const std::string& path) {
  const std::filesystem::path file = platform::PathFromUtf8(path);
  auto info = platform::Stat(file);
  // Defaults are written only when the file is known to be missing. If Stat itself fails, the read
  // below reports the trouble and nothing is overwritten.
  if (info && info->type == platform::FileType::kMissing) {
    Config defaults;
    RETURN_IF_ERROR(Save(defaults, path), "failed to save default config");
    return defaults;
  }

  ASSIGN_OR_RETURN(const std::string text, platform::ReadFile(file), "failed to read config file");
  ASSIGN_OR_RETURN(Config config, Decode(text), "failed to parse config file");
  for (Account& account : config.Accounts) {
    Reveal(account);
    // Must follow Reveal: before it, RefreshToken still holds the stored, sealed text.
    core::RememberSecret(account.RefreshToken);
  }

  // An empty folder stays empty. "games/./NosTale/" becomes the working directory followed by
  // "games/NosTale"; if no absolute path can be made, the text stays as written, less its trailing
  // separators.
  if (!config.GameFolder.empty()) {
    if (auto absolute = platform::AbsolutePath(platform::PathFromUtf8(config.GameFolder))) {
      config.GameFolder = platform::Utf8FromPath(absolute->lexically_normal());
    }
    // lexically_normal keeps a trailing separator ("C:/Games/"); the cleaned form has none.
    while (config.GameFolder.size() > 1 &&
           (config.GameFolder.back() == '/' || config.GameFolder.back() == '\\') &&
           config.GameFolder !=
               platform::Utf8FromPath(platform::PathFromUtf8(config.GameFolder).root_path())) {
      // Not reached for a root such as "/" or "C:/", which would change its meaning without the
      // separator.
      config.GameFolder.pop_back();
    }
  }
  return config;
}

core::Result<std::string> Encode(const Config& config) {
  core::json::Value accounts = core::json::Value::array();
  for (const Account& account : config.Accounts) {
    ASSIGN_OR_RETURN(std::string stored, Conceal(account));
    core::json::Value a = core::json::Value::object();
    a["id"] = account.ID;
    a["username"] = account.Username;
    a["refresh_token"] = std::move(stored);
    accounts.push_back(std::move(a));
  }
  core::json::Value root = core::json::Value::object();
  // The file lists the keys in the order they are set here, and the tests compare that layout byte
  // for byte.
  root["debug_enabled"] = config.DebugEnabled;
  root["game_folder"] = config.GameFolder;
  root["accounts"] = std::move(accounts);
  root["active_account_id"] = config.ActiveAccountID;
  if (config.DownloadSpeedLimit > 0) root["download_speed_limit"] = config.DownloadSpeedLimit;
  return core::json::WriteIndented(root);
}

core::Status Save(const Config& config, const std::string& path) {
  const std::filesystem::path file = platform::PathFromUtf8(path);
  // A bare file name has no parent, so there is no directory to create.
  if (file.has_parent_path()) {
    RETURN_IF_ERROR(platform::CreateDirectories(file.parent_path()),
                    "failed to create config directory");
  }
  // The text is complete before the file is touched, so a token that cannot be sealed leaves the
  // old file as it was.
  ASSIGN_OR_RETURN(const std::string text, Encode(config), "failed to marshal config");
  RETURN_IF_ERROR(platform::WriteFileAtomic(file, text, platform::NewFileMode::kOwnerOnly),
                  "failed to write config file");
  return {};
}

core::json::Value ToJson(const Account& account) {
  core::json::Value a = core::json::Value::object();
  a["id"] = account.ID;
  a["username"] = account.Username;
  // Empty for an account that needs a new sign-in; its unreadable text is not passed on.
  a["refresh_token"] = account.RefreshToken;
  return a;
}

}  // namespace config
