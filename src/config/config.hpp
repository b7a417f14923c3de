// The configuration store: what the launcher remembers between runs, in config.json. Loading
// creates the file with defaults when it is missing; refresh tokens are sealed with the per-user
// data protection in the file and plain in memory.
//
// The store changes only the in-memory record; callers save after every change.
//
// Thread-safety: none. The one record is shared by start-up and the bridge calls, so App
// serialises every read-change-save under one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace config {

inline constexpr int kMaxAccounts = 3;

struct Account {
  std::string ID;
  std::string Username;
  std::string RefreshToken;  // plain in memory; sealed in the file
  // The stored token as the file holds it, when it is sealed but this user cannot unseal it here
  // (another user's or machine's, or a lost key). The account then needs a new sign-in: it is
  // never sent or refreshed with this text, and a save writes it back unchanged, so that the user
  // it belongs to can still read it. Empty for every readable account.
  std::string UnreadableToken;

  bool NeedsSignIn() const { return !UnreadableToken.empty(); }
  bool operator==(const Account&) const = default;
};

struct Config {
  bool DebugEnabled = false;
  std::string GameFolder;
  std::vector<Account> Accounts;
  std::string ActiveAccountID;
  // The download speed limit in bytes per second; 0 is none. Stored only when set
  // ("download_speed_limit"), so a file without it reads as no limit, and a launcher that knows
  // nothing of it ignores it.
  std::int64_t DownloadSpeedLimit = 0;

  bool operator==(const Config&) const = default;

  // Adds an account, or replaces the stored one with the same ID. Refused at the limit, even
  // for an ID that is already stored. The first account added becomes active.
  [[nodiscard]] core::Status AddAccount(const Account& account);
  // Removes an account; if it was active, the first remaining one becomes active.
  [[nodiscard]] core::Status RemoveAccount(std::string_view id);
  [[nodiscard]] core::Result<Account> GetAccount(std::string_view id) const;
  [[nodiscard]] core::Result<Account> GetActiveAccount() const;
  [[nodiscard]] core::Status SetActiveAccount(std::string_view id);
  [[nodiscard]] core::Status UpdateAccount(const Account& account);
  // The stored account of `username` (any case) that needs a new sign-in, if there is one.
  const Account* AccountNeedingSignIn(std::string_view username) const;
  bool HasAccounts() const { return !Accounts.empty(); }
  bool CanAddAccount() const { return Accounts.size() < kMaxAccounts; }
};

// Reads the file at `path`, or creates it with the defaults when it does not exist. A relative
// GameFolder is made absolute (against the working directory) in the returned record.
[[nodiscard]] core::Result<Config> Load(const std::string& path);
// Reads the text of a config.json: tokens as stored (sealed), GameFolder as written.
[[nodiscard]] core::Result<Config> Decode(std::string_view text);
// Writes the whole record to `path` through a temporary file and a rename.
[[nodiscard]] core::Status Save(const Config& config, const std::string& path);

// Reads one account object (tokens as stored).
[[nodiscard]] core::Status ReadJson(const core::json::Value& value, Account& account);

// The file's layout, with each non-empty refresh token sealed.
[[nodiscard]] core::Result<std::string> Encode(const Config& config);
// The account as the page sees it: {"id", "username", "refresh_token"} with the plain token.
core::json::Value ToJson(const Account& account);

}  // namespace config
