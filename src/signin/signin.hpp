// The game start's sign-in: the account's refresh token is traded for an access token, and that
// for the one-time game token the client hands the game server. App decides which account signs in
// and stores what the server rotates; this does the two exchanges in their order.
//
// Thread-safety: GameToken may run on any thread, also at once (the auth client is shared).
#pragma once

#include <functional>
#include <string>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "core/error.hpp"

namespace signin {

// Takes the refresh token the server answered with. The server retires the old one as soon as
// it answers, so this runs before the second exchange: a game token that cannot be had must not
// cost the account its sign-in.
using StoreRefreshToken = std::function<void(const std::string& refresh_token)>;

// The game token for `account`: "failed to authenticate: ..." when its refresh token is refused
// or the server cannot be reached, "failed to start game session: ..." when the game token is
// not handed out.
[[nodiscard]] core::Result<std::string> GameToken(auth::Service& auth,
                                                  const config::Account& account,
                                                  const StoreRefreshToken& store_refresh_token);

}  // namespace signin
