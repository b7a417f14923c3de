// Account sessions: sign-in, sign-out, switching, the queries, and the start-up token refresh.
// Every change of the configuration goes through App::UpdateConfig; network exchanges run without
// its lock, so a sign-in during the start-up refresh waits for neither the other's server nor its
// time-out.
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
  ASSIGN_OR_RETURN(const config::Config before, RequireConfig(not_ready::kAuthentication));
  RETURN_IF_ERROR(CheckCanAdd(before, username));

  logger::Infof("Attempting login for user: {}", username);
  auto signed_in = ready->auth->Login(username, password);
  if (!signed_in) {
    logger::Errorf("Login failed for user {}: {}", username, signed_in.error());
    return core::Fail(signed_in.error());
  }
  const config::Account account{signed_in->ID, signed_in->Username, signed_in->RefreshToken};

  RETURN_IF_ERROR(UpdateConfig({
      .not_ready = not_ready::kAuthentication,
      .save_failure = "failed to save account",
      .save_failure_log = "Failed to save config after login",
      .apply = [&](config::Config& config) -> core::Status {
        // Another sign-in may have finished while this one waited for the server.
        auto added = CheckCanAdd(config, username);
        if (added) added = AddOrRenewAccount(config, username, account);
        if (!added) logger::Errorf("Failed to add account to config: {}", added.error());
        return added;
      },
  }));
  logger::Infof("Login successful for user: {}", username);
  return account;
}

core::Status App::Logout(const std::string& id) {
  RETURN_IF_ERROR(RequireConfig(not_ready::kAccountConfig));
  logger::Infof("Logging out account: {}", id);
  RETURN_IF_ERROR(UpdateConfig({
      .not_ready = not_ready::kAccountConfig,
      .save_failure = "failed to save config",
      .save_failure_log = "Failed to save config after logout",
      .apply = [&](config::Config& config) -> core::Status {
        auto removed = config.RemoveAccount(id);
        if (!removed) logger::Errorf("Failed to remove account: {}", removed.error());
        return removed;
      },
  }));
  logger::Info("Account logged out successfully");
  return {};
}

core::Status App::SwitchAccount(const std::string& id) {
  RETURN_IF_ERROR(RequireConfig(not_ready::kAccountConfig));
  logger::Infof("Switching to account: {}", id);
  RETURN_IF_ERROR(UpdateConfig({
      .not_ready = not_ready::kAccountConfig,
      .save_failure = "failed to save config",
      .save_failure_log = "Failed to save config after account switch",
      .apply = [&](config::Config& config) -> core::Status {
        auto switched = config.SetActiveAccount(id);
        if (!switched) logger::Errorf("Failed to switch account: {}", switched.error());
        return switched;
      },
  }));
  logger::Info("Account switched successfully");
  return {};
}

std::vector<config::Account> App::GetAccounts() {
  auto config = RequireConfig(not_ready::kAccountConfig);
  if (!config) return {};
  return config->Accounts;
}

core::Result<config::Account> App::GetActiveAccount() {
  ASSIGN_OR_RETURN(const config::Config config, RequireConfig(not_ready::kAccountConfig));
  return config.GetActiveAccount();
}

bool App::HasAccounts() {
  auto config = RequireConfig(not_ready::kAccountConfig);
  return config && config->HasAccounts();
}

bool App::CanAddAccount() {
  auto config = RequireConfig(not_ready::kAccountConfig);
  return config && config->CanAddAccount();
}

void App::RefreshTokensIfNeeded() {
  auto config = RequireConfig(not_ready::kAccountConfig);
  auto ready = RequireServices(not_ready::kAuthentication);
  if (!config || !ready) return;
  auth::Service& auth = *(*ready)->auth;

  // One exchange at a time, without the lock. The server retires the old token as soon as it
  // answers, so each rotated token is saved at once: a close or crash between two exchanges must
  // not sign anyone out at the next start.
  std::vector<std::string> failed;
  for (const config::Account& account : config->Accounts) {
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

  // Saved even when nothing changed; a failure is logged and start-up goes on.
  core::IgnoreError(UpdateConfig({
      .not_ready = not_ready::kAccountConfig,
      .save_failure_log = "Failed to save config after token refresh",
      .apply = [&](config::Config& record) -> core::Status {
        for (const std::string& id : failed) {
          logger::Infof("Removing account {} due to refresh failure", id);
          if (auto removed = record.RemoveAccount(id); !removed) {
            logger::Errorf("Failed to remove invalid account {}: {}", id, removed.error());
          }
        }
        return core::Ok();
      },
  }));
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
  bool account_gone = true;  // until the record is found
  auto stored = UpdateConfig({
      .not_ready = not_ready::kAccountConfig,
      .apply = [&](config::Config& config) -> core::Status {
        RETURN_IF_ERROR(config.UpdateAccount(updated));
        account_gone = false;
        return core::Ok();
      },
      // The server has retired the old token: only the new one signs in for the rest of this run.
      .unsaved = UnsavedChange::kKeep,
  });
  if (!stored) {
    return core::UnexpectedOf<TokenWriteError>(TokenWriteError{account_gone, stored.error()});
  }
  return {};
}

}  // namespace app
