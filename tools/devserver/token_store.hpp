// The demo API's sessions: opaque random access and refresh tokens, issued at sign-in and rotated
// by every refresh (the old refresh token stops working at once). The store keeps them in memory
// and in a small state file, so sign-ins survive a restart of the demo backend. The file holds only
// SHA-256 digests of the tokens, never the tokens themselves, and is replaced whole on every
// change.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the sessions and
// the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace devserver {

class TokenStore {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::minutes kAccessLifetime{15};
  static constexpr std::chrono::hours kRefreshLifetime{30 * 24};

  explicit TokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the state file. A missing file is an empty store; an unreadable one is set aside as
  // "<file>.bad" and the store starts empty (the error says so).
  [[nodiscard]] core::Status Load();

  struct Tokens {
    std::string AccessToken;
    std::string RefreshToken;
    Clock::time_point AccessExpiresAt;
  };
  // A new pair for a signed-in user.
  [[nodiscard]] core::Result<Tokens> Issue(const std::string& username);
  // A new pair for the owner of a valid refresh token, which is revoked; none for an unknown or
  // expired token.
  [[nodiscard]] core::Result<std::optional<Tokens>> Rotate(const std::string& refresh_token);
  // The user of a valid access token, or none.
  std::optional<std::string> UserOf(const std::string& access_token);

  // 32 random bytes as 64 lower-case hexadecimal characters.
  static std::string RandomToken();

 private:
  enum class Kind { kAccess, kRefresh };
  struct Session {
    Kind kind;
    std::string username;
    Clock::time_point expires;
  };

  Tokens IssueLocked(const std::string& username);
  void PruneLocked();
  [[nodiscard]] core::Status SaveLocked();

  const std::filesystem::path file_;
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // by SHA-256 of the token
};

}  // namespace devserver
