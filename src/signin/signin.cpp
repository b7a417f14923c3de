#include "signin/signin.hpp"

#include "logger/logger.hpp"

namespace signin {

core::Result<std::string> GameToken(auth::Service& auth, const config::Account& account,
                                    const StoreRefreshToken& store_refresh_token) {
  logger::Infof("Getting access token for account: {}", account.Username);
  auto tokens = auth.GetAccessToken(account.RefreshToken);
  if (!tokens) {
    logger::Errorf("Failed to get access token: {}", tokens.error());
    return core::FailWrap("failed to authenticate", tokens.error());
  }
  store_refresh_token(tokens->RefreshToken);

  logger::Info("Requesting game token from server...");
  auto game_token = auth.PlayGame(tokens->AccessToken);
  if (!game_token) {
    logger::Errorf("Failed to get game token: {}", game_token.error());
    return core::FailWrap("failed to start game session", game_token.error());
  }
  logger::Info("Game token received");
  return game_token;
}

}  // namespace signin
