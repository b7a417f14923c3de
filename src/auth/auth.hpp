// auth::Service: the launcher's client of the game server's HTTP API. It signs a player in,
// exchanges a refresh token for fresh tokens, and asks for a game token for each game start. It
// also makes the device identity sent with every sign-in and refresh.
//
// The service keeps no per-player state and writes nothing to the log: tokens are passed in and
// handed back, and callers store and log what they must.
//
// Thread-safety: all operations may run at once from any thread; the fields are fixed after
// construction and the HTTP client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "net/http_client.hpp"

namespace auth {

inline constexpr std::chrono::milliseconds kTimeout{10'000};
// The largest answer the API may send; its answers are a few hundred bytes.
inline constexpr std::int64_t kMaxAnswerBytes = std::int64_t{1} << 20;

// The result of a successful sign-in. Callers keep ID, Username and RefreshToken.
struct Account {
  std::string ID;  // 32 lower-case hexadecimal characters, new for each sign-in
  std::string Username;
  std::string AccessToken;
  std::string RefreshToken;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string DeviceID;
  std::string HWID;
};

struct AccessTokens {
  std::string AccessToken;
  std::string RefreshToken;
};

struct ServiceOptions {
  std::string base_url;     // scheme and host, no trailing slash
  std::string ca_file;      // PEM bundle trusted instead of the system's, or ""
  std::string hwid_suffix;  // the launcher's fixed identity suffix
  std::chrono::milliseconds timeout = kTimeout;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  // The service start-up makes: the API base URL and trust from the settings, 10 s time-out.
  static std::unique_ptr<Service> NewService(const core::Settings& settings);

  [[nodiscard]] core::Result<Account> Login(std::string_view username, std::string_view password);
  // The server's new refresh token; "" when a successful answer carried none.
  [[nodiscard]] core::Result<std::string> RefreshTokenOnly(std::string_view refresh_token);
  [[nodiscard]] core::Result<AccessTokens> GetAccessToken(std::string_view refresh_token);
  [[nodiscard]] core::Result<std::string> PlayGame(std::string_view access_token);

  const std::string& DeviceId() const { return device_id_; }
  const std::string& hwid() const { return hwid_; }

 private:
  [[nodiscard]] core::Result<net::Response> Post(std::string_view path, net::Headers headers,
                                                 std::string body, std::string_view what);
  [[nodiscard]] core::Result<AccessTokens> Refresh(std::string_view refresh_token);

  net::HttpClient http_client_;
  std::string base_url_;
  std::string device_id_;
  std::string hwid_;
};

// The answers of a 200 exchange, read from the body: unknown members are ignored and absent ones
// stay empty; a body that is not a JSON object, a member of the wrong type or an expiry that is not
// an RFC 3339 time is an error. The service reads every answer through these.
struct LoginAnswer {
  std::string AccessToken;
  std::string RefreshToken;
  std::chrono::system_clock::time_point ExpiresAt;
};
[[nodiscard]] core::Result<LoginAnswer> DecodeLoginResponse(std::string_view body);
[[nodiscard]] core::Result<AccessTokens> DecodeRefreshResponse(std::string_view body);
// The game token.
[[nodiscard]] core::Result<std::string> DecodePlayResponse(std::string_view body);

// Turns a failed answer into one error: the body's "message" when it has one, else a text for
// the status, else the short body quoted, else the bare status.
core::Error HandleErrorResponse(long status, std::string_view body);

// USERNAME, else USER, else "unknown-device".
std::string GetDeviceId();
// The first 32 hexadecimal digits of SHA-256(deviceID + suffix).
std::string GenerateHwid(std::string_view device_id, std::string_view suffix);
// 32 hexadecimal digits of SHA-256(username + the current local time to the nanosecond).
std::string GenerateAccountId(std::string_view username);

// An RFC 3339 date and time ("2026-12-15T04:22:02.5+01:00"; fractional seconds optional).
[[nodiscard]] core::Result<std::chrono::system_clock::time_point> ParseRFC3339(
    std::string_view text);

}  // namespace auth
