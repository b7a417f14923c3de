#include "auth/auth.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/redact.hpp"
#include "platform/clock.hpp"
#include "platform/self_process.hpp"

namespace auth {
namespace {

constexpr std::string_view kLoginPath = "/api/v1/auth/login";
constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";
constexpr std::string_view kPlayPath = "/api/v1/game/play";

// The body as an object; `null` reads as an object without members, so every field stays empty.
core::Result<core::json::Value> DecodeObject(std::string_view body) {
  ASSIGN_OR_RETURN(core::json::Value value, core::json::Parse(body));
  if (value.is_null()) return core::json::Value::object();
  if (!value.is_object()) {
    return core::Fail(
        core::Error(fmt::format("expected a JSON object, found {}", core::json::TypeName(value)),
                    core::ErrorCode::kInvalidInput));
  }
  return value;
}

// Reads the named text members of an answer; unknown members are ignored, absent ones stay "".
template <class... Fields>
core::Status ReadFields(std::string_view body, std::string_view what, Fields&&... fields) {
  ASSIGN_OR_RETURN(const core::json::Value value, DecodeObject(body));
  core::json::ObjectReader reader(value, what);
  (reader.Read(fields.first, fields.second), ...);
  return reader.status();
}

// Reads exactly `count` decimal digits at `pos`. A missing or other character clears `ok` and
// gives 0; `ok` is not set back to true here, so one flag collects the outcome of several calls.
int Digits(std::string_view s, std::size_t pos, std::size_t count, bool& ok) {
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Members are initialised in the order the class declares them, so device_id_ has to stay declared
// before hwid_, which is hashed from it. Moving base_url out leaves the other options intact.
Service::Service(ServiceOptions options)
    : http_client_(net::ClientOptions{.timeout = options.timeout,
                                      .ca_file = options.ca_file,
                                      .max_body_bytes = kMaxAnswerBytes}),
      base_url_(std::move(options.base_url)),
      device_id_(GetDeviceId()),
      hwid_(GenerateHwid(device_id_, options.hwid_suffix)) {}

std::unique_ptr<Service> Service::NewService(const core::Settings& settings) {
  return std::make_unique<Service>(ServiceOptions{.base_url = settings.api_url,
                                                  .ca_file = settings.ca_file,
                                                  .hwid_suffix = settings.hwid_suffix});
}

core::Result<net::Response> Service::Post(std::string_view path, net::Headers headers,
                                          std::string body, std::string_view what) {
  net::BufferSink sink(kMaxAnswerBytes);
  auto exchanged = http_client_.Stream({.method = "POST",
                                        .url = base_url_ + std::string(path),
                                        .headers = std::move(headers),
                                        .body = std::move(body)},
                                       sink);
  // Once the status line and headers are in, what fails is the reading of the answer.
  if (!exchanged && sink.started()) {
    return core::FailWrap(fmt::format("failed to read {} response", what), exchanged.error());
  }
  if (!exchanged) {
    return core::FailWrap(fmt::format("failed to send {} request", what), exchanged.error());
  }
  net::Response& response = sink.response();
  if (response.status != 200)
    return core::Fail(HandleErrorResponse(response.status, response.body));
  return std::move(response);
}

core::Result<Account> Service::Login(std::string_view username, std::string_view password) {
  // The server may echo it in an error message; the log and the report must not.
  core::RememberSecret(password);
  core::json::Value request = core::json::Value::object();
  request["username"] = username;
  request["password"] = password;
  request["deviceId"] = device_id_;
  request["hwid"] = hwid_;
  ASSIGN_OR_RETURN(const net::Response response,
                   Post(kLoginPath, {{"Content-Type", "application/json"}},
                        core::json::WriteCompact(request), "login"));

  ASSIGN_OR_RETURN(LoginAnswer answer, DecodeLoginResponse(response.body));
  core::RememberSecret(answer.AccessToken);
  core::RememberSecret(answer.RefreshToken);
  return Account{.ID = GenerateAccountId(username),
                 .Username = std::string(username),
                 .AccessToken = std::move(answer.AccessToken),
                 .RefreshToken = std::move(answer.RefreshToken),
                 .ExpiresAt = answer.ExpiresAt,
                 .DeviceID = device_id_,
                 .HWID = hwid_};
}

core::Result<AccessTokens> Service::Refresh(std::string_view refresh_token) {
  core::RememberSecret(refresh_token);
  core::json::Value request = core::json::Value::object();
  request["refreshToken"] = refresh_token;
  request["deviceId"] = device_id_;
  request["hwid"] = hwid_;
  ASSIGN_OR_RETURN(const net::Response response,
                   Post(kRefreshPath, {{"Content-Type", "application/json"}},
                        core::json::WriteCompact(request), "refresh"));
  ASSIGN_OR_RETURN(AccessTokens tokens, DecodeRefreshResponse(response.body));
  core::RememberSecret(tokens.AccessToken);
  core::RememberSecret(tokens.RefreshToken);
  return tokens;
}

core::Result<std::string> Service::RefreshTokenOnly(std::string_view refresh_token) {
  ASSIGN_OR_RETURN(AccessTokens tokens, Refresh(refresh_token));
  return std::move(tokens.RefreshToken);
}

core::Result<AccessTokens> Service::GetAccessToken(std::string_view refresh_token) {
  return Refresh(refresh_token);
}

core::Result<std::string> Service::PlayGame(std::string_view access_token) {
  ASSIGN_OR_RETURN(const net::Response response,
                   Post(kPlayPath,
                        {{"Authorization", fmt::format("Bearer {}", access_token)},
                         {"Content-Type", "application/json"}},
                        "", "play"));
  ASSIGN_OR_RETURN(std::string game_token, DecodePlayResponse(response.body));
  core::RememberSecret(game_token);
  return game_token;
}

// The expiry is read as text first and parsed after. An answer without it leaves "", which
// ParseRFC3339 refuses, so a missing expiry fails the sign-in while missing tokens come back
// empty.
core::Result<LoginAnswer> DecodeLoginResponse(std::string_view body) {
  LoginAnswer answer;
  std::string expires_at;
  RETURN_IF_ERROR(
      ReadFields(body, "login response", std::pair{"accessToken", std::ref(answer.AccessToken)},
                 std::pair{"refreshToken", std::ref(answer.RefreshToken)},
                 std::pair{"expiresAt", std::ref(expires_at)}),
      "failed to unmarshal login response");
  ASSIGN_OR_RETURN(answer.ExpiresAt, ParseRFC3339(expires_at), "failed to parse expiry time");
  return answer;
}

// An answer of {} or null succeeds with both tokens empty, so callers have to check for that.
core::Result<AccessTokens> DecodeRefreshResponse(std::string_view body) {
  AccessTokens tokens;
  RETURN_IF_ERROR(
      ReadFields(body, "refresh response", std::pair{"accessToken", std::ref(tokens.AccessToken)},
                 std::pair{"refreshToken", std::ref(tokens.RefreshToken)}),
      "failed to unmarshal refresh response");
  return tokens;
}

core::Result<std::string> DecodePlayResponse(std::string_view body) {
  std::string game_token;
  RETURN_IF_ERROR(ReadFields(body, "play response", std::pair{"gameToken", std::ref(game_token)}),
                  "failed to unmarshal play response");
  return game_token;
}

core::Error HandleErrorResponse(long status, std::string_view body) {
  // A 401 is the server's word that the credentials or the token are no good, whatever its text
  // says; callers drop a stored token on it and on nothing else.
  const core::ErrorCode code =
      status == 401 ? core::ErrorCode::kUnauthenticated : core::ErrorCode::kHttpStatus;
  std::string message;
  if (auto parsed = core::json::Parse(body); parsed && parsed->is_object()) {
    core::json::ObjectReader reader(*parsed, "error response");
    reader.Read("message", message);
    if (!reader.status()) message.clear();
  }
  if (!message.empty()) return core::Error(message, code);
  switch (status) {
    case 400:
      return core::Error("invalid request data", core::ErrorCode::kHttpStatus);
    case 401:
      return core::Error("authentication failed", code);
    case 403:
      return core::Error("access forbidden", core::ErrorCode::kHttpStatus);
    case 429:
      return core::Error("too many requests, please try again later", core::ErrorCode::kHttpStatus);
    case 500:
      return core::Error("server error, please try again later", core::ErrorCode::kHttpStatus);
    default:
      break;
  }
  if (!body.empty() && body.size() < 200) {
    return core::Error(fmt::format("error (status {}): {}", status, body),
                       core::ErrorCode::kHttpStatus);
  }
  return core::Error(fmt::format("unexpected error (status: {})", status),
                     core::ErrorCode::kHttpStatus);
}

std::string GetDeviceId() {
  std::string name = platform::UserNameFromEnvironment();
  return name.empty() ? "unknown-device" : name;
}

std::string GenerateHwid(std::string_view device_id, std::string_view suffix) {
  return core::Sha256Hex(std::string(device_id) + std::string(suffix)).substr(0, 32);
}

std::string GenerateAccountId(std::string_view username) {
  // The local time to the nanosecond with its zone; a counter keeps two sign-ins within one tick
  // of a coarse clock apart.
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds down for times before 1970 too, where a plain duration_cast would round up, so
  // nanos is not negative. A remainder of 345 ns prints as .000000345.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::tm local = platform::LocalTime(static_cast<std::time_t>(secs.count()));
  char stamp[64] = {};
  char zone[64] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  const std::string text =
      fmt::format("{}{}.{:09d} {} #{}", username, stamp, nanos, zone, counter++);
  core::Digest digest(core::Digest::kSha256);
  digest.Update(text);
  return core::ToHex(digest.Finish().substr(0, 16));
}

// The date and time sit at fixed positions 0 to 18; then come an optional fraction, a zone that
// must be present, and the end of the text.
core::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return core::Fail(
        core::Error(fmt::format("parsing time \"{}\": not an RFC 3339 date and time", s),
                    core::ErrorCode::kInvalidInput));
  };
  bool ok = true;
  const int year = Digits(s, 0, 4, ok);
  const int month = Digits(s, 5, 2, ok);
  const int day = Digits(s, 8, 2, ok);
  const int hour = Digits(s, 11, 2, ok);
  const int minute = Digits(s, 14, 2, ok);
  const int second = Digits(s, 17, 2, ok);
  // The size test stands before the index tests so that none reads past the end: 19 characters of
  // date and time plus at least one of zone.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    std::int64_t value = 0;
    int scale = 0;
    // Digits past the ninth are read but dropped. For ".25" value becomes 25 with scale 2, and
    // seven multiplications after the loop bring it to 250000000 ns.
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale < 9) {
        value = value * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
    while (scale++ < 9) value *= 10;
    fraction = std::chrono::nanoseconds(value);
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // This branch runs when exactly six characters are left, so "+0100" without its colon is
    // refused.
    const int oh = Digits(s, pos + 1, 2, ok);
    const int om = Digits(s, pos + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return bad();
    // East of UTC is positive: "+01:30" gives 90 minutes, subtracted below, so 01:30 local becomes
    // 00:00 UTC.
    offset = std::chrono::minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // date.ok() refuses month 13 and 30 February. It has to come before the conversion to sys_days,
  // which would turn 30 February into a day in March. A leap second, written as 60, is refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const std::chrono::sys_seconds whole = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) +
                                         std::chrono::seconds(second) - offset;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a date outside that range is
  // refused instead of overflowing.
  using Clock = std::chrono::system_clock;
  // The second taken off leaves room for the fraction, which is below one second. The comparison
  // is made in whole seconds because the cast to the clock's finer unit is what could overflow.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) -
                          std::chrono::seconds(1);
  if (whole.time_since_epoch() > kLimit || whole.time_since_epoch() < -kLimit) return bad();
  return std::chrono::time_point_cast<Clock::duration>(whole) + fraction;
}

}  // namespace auth
