// Account sessions: sign-in, sign-out, switching, the queries, and the start-up token refresh.
// Every read-change-save of the configuration holds its lock; network exchanges run without it,
// so a sign-in during the start-up refresh waits for neither the other's server nor its time-out.
#include <algorithm>

#include "app/app.hpp"
#include "core/text.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

// The account limit and the one-login-per-user-name rule, checked before and after the exchange.
// A stored account of that name that needs a new sign-in is not a second login: the sign-in
// replaces it.
core::Status CheckCanAdd(const config::Config& config, const std::string& username) {
  if (config.AccountNeedingSignIn(username) != nullptr) return {};
  for (const config::Account& account : config.Accounts) {
    if (core::EqualFold(account.Username, username)) {
      return core::Fail("account '{}' is already logged in", username);
    }
  }
  if (!config.CanAddAccount()) {
    return core::Fail("maximum number of accounts ({}) reached", config::kMaxAccounts);
  }
  return {};
}

// Stores a signed-in account; one of that name that needed a new sign-in is replaced where it
// stands and becomes the active one, as the player chose it to sign in again.
core::Status AddOrRenewAccount(config::Config& config, const std::string& username,
                               const config::Account& account) {
  const config::Account* stale = config.AccountNeedingSignIn(username);
  if (stale == nullptr) return config.AddAccount(account);
  const std::string stale_id = stale->ID;
  for (config::Account& stored : config.Accounts) {
    if (stored.ID == stale_id) stored = account;
  }
  return config.SetActiveAccount(account.ID);
}

}  // namespace

core::Result<config::Account> App::Login(const std::string& username, const std::string& password) {
  ASSIGN_OR_RETURN(const Services* ready, RequireServices(not_ready::kAuthentication));
  {
    ASSIGN_OR_RETURN(auto locked, RequireConfig(not_ready::kAuthentication));
    RETURN_IF_ERROR(CheckCanAdd(*locked.config, username));
  }

  logger::Infof("Attempting login for user: {}", username);
  auto signed_in = ready->auth->Login(username, password);
  if (!signed_in) {
    logger::Errorf("Login failed for user {}: {}", username, signed_in.error());
    return core::Fail(signed_in.error());
  }
  const config::Account account{signed_in->ID, signed_in->Username, signed_in->RefreshToken};

  {
    auto locked = LockConfig();
    // Another sign-in may have finished while this one waited for the server.
    auto added = CheckCanAdd(*locked.config, username);
    if (added) added = AddOrRenewAccount(*locked.config, username, account);
    if (!added) {
      logger::Errorf("Failed to add account to config: {}", added.error());
      return core::Fail(added.error());
    }
    if (auto saved = SaveConfigLocked(*locked.config); !saved) {
      logger::Errorf("Failed to save config after login: {}", saved.error());
      return core::FailWrap("failed to save account", saved.error());
    }
  }
  logger::Infof("Login successful for user: {}", username);
  return account;
}

core::Status App::Logout(const std::string& id) {
  ASSIGN_OR_RETURN(auto locked, RequireConfig(not_ready::kAccountConfig));
  logger::Infof("Logging out account: {}", id);
  if (auto removed = locked.config->RemoveAccount(id); !removed) {
    logger::Errorf("Failed to remove account: {}", removed.error());
    return removed;
  }
  if (auto saved = SaveConfigLocked(*locked.config); !saved) {
    logger::Errorf("Failed to save config after logout: {}", saved.error());
    return core::FailWrap("failed to save config", saved.error());
  }
  logger::Info("Account logged out successfully");
  return {};
}

core::Status App::SwitchAccount(const std::string& id) {
  ASSIGN_OR_RETURN(auto locked, RequireConfig(not_ready::kAccountConfig));
  logger::Infof("Switching to account: {}", id);
  if (auto switched = locked.config->SetActiveAccount(id); !switched) {
    logger::Errorf("Failed to switch account: {}", switched.error());
    return switched;
  }
  if (auto saved = SaveConfigLocked(*locked.config); !saved) {
    logger::Errorf("Failed to save config after account switch: {}", saved.error());
    return core::FailWrap("failed to save config", saved.error());
  }
  logger::Info("Account switched successfully");
  return {};
}

std::vector<config::Account> App::GetAccounts() {
  auto locked = LockConfig();
  if (locked.config == nullptr) return {};
  return locked.config->Accounts;
}

core::Result<config::Account> App::GetActiveAccount() {
  ASSIGN_OR_RETURN(auto locked, RequireConfig(not_ready::kAccountConfig));
  return locked.config->GetActiveAccount();
}

bool App::HasAccounts() {
  auto locked = LockConfig();
  return locked.config != nullptr && locked.config->HasAccounts();
}

bool App::CanAddAccount() {
  auto locked = LockConfig();
  return locked.config != nullptr && locked.config->CanAddAccount();
}

void App::RefreshTokensIfNeeded() {
  std::vector<config::Account> accounts;
  {
    auto locked = LockConfig();
    accounts = locked.config->Accounts;
  }
  auth::Service& auth = *services()->auth;

  // One exchange at a time, without the lock. The server retires the old token as soon as it
  // answers, so each rotated token is saved at once: a close or crash between two exchanges must
  // not sign anyone out at the next start.
  std::vector<std::string> failed;
  for (const config::Account& account : accounts) {
    if (account.NeedsSignIn()) {
      logger::Warnf("Account {} needs a new sign-in: its stored token cannot be read here",
                    account.Username);
      continue;
    }
    logger::Infof("Attempting to refresh token for account: {}", account.Username);
    auto token = auth.RefreshTokenOnly(account.RefreshToken);
    if (!token && token.error().is(core::ErrorCode::kUnauthenticated)) {
      logger::Errorf("Failed to refresh token for account {}: {}. Account will be logged out.",
                     account.Username, token.error());
      failed.push_back(account.ID);
      continue;
    }
    if (!token) {
      // No answer is not a refusal: a launcher started offline, or while the server is down, must
      // not sign everyone out. The stored token is still the current one.
      logger::Warnf("Could not refresh token for account {}: {}. Keeping the account.",
                    account.Username, token.error());
      continue;
    }
    // An account signed out meanwhile stays signed out.
    if (auto stored = StoreRefreshToken(account, *token); !stored && !stored.error().account_gone) {
      logger::Errorf("Failed to save config after token refresh: {}", stored.error().error);
    }
    logger::Infof("Token refreshed successfully for account: {}", account.Username);
  }

  auto locked = LockConfig();
  for (const std::string& id : failed) {
    logger::Infof("Removing account {} due to refresh failure", id);
    if (auto removed = locked.config->RemoveAccount(id); !removed) {
      logger::Errorf("Failed to remove invalid account {}: {}", id, removed.error());
    }
  }
  if (auto saved = SaveConfigLocked(*locked.config); !saved) {
    logger::Errorf("Failed to save config after token refresh: {}", saved.error());
  }
}

core::Expected<void, App::TokenWriteError> App::StoreRefreshToken(const config::Account& account,
                                                                  const std::string& token) {
  if (token.empty()) {
    // The server did not rotate the token: the stored one stays valid. Storing the empty text
    // would sign the account out at its next refresh.
    logger::Warnf("Refresh answer for account {} carried no refresh token; keeping the stored one",
                  account.Username);
    return {};
  }
  if (token == account.RefreshToken) return {};
  config::Account updated = account;
  updated.RefreshToken = token;
  auto locked = LockConfig();
  if (locked.config == nullptr) {
    return core::UnexpectedOf<TokenWriteError>(
        TokenWriteError{true, core::Error(std::string(not_ready::kAccountConfig))});
  }
  if (auto stored = locked.config->UpdateAccount(updated); !stored) {
    return core::UnexpectedOf<TokenWriteError>(TokenWriteError{true, stored.error()});
  }
  if (auto saved = SaveConfigLocked(*locked.config); !saved) {
    return core::UnexpectedOf<TokenWriteError>(TokenWriteError{false, saved.error()});
  }
  return {};
}

}  // namespace app
