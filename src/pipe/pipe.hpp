// pipes::Service: the launcher's side of the game client's session pipe. For each game start the
// launcher makes one service, runs Start on a thread of its own with the game token, and puts the
// session id into the client's environment; the client then connects once per question (its
// session, whether the launcher runs, the authorization code, the account name) and the server
// ends after answering the account name.
//
// Each connection carries one request of at most 512 bytes and one answer. A client that connects
// and sends nothing is given up on after a bounded wait, so it cannot hold the only instance while
// the real client waits. The authorization code never reaches the log.
//
// A server speaks only for its own session: "initSession" is answered only for the session id it
// made (a client started for another game start must not be taken in). The process that opened
// the session that way is the only one given the authorization code (once) and the account name:
// any other process that connects meanwhile (it need only know the pipe's name) is refused, and
// its request does not end the session. A request refused in any of these ways is closed without
// an answer.
//
// The namespace is `pipes`, since `pipe` is taken by the POSIX function of that name.
//
// Thread-safety: Listen and then Serve (or Start) run on one thread at a time; GetSessionID (fixed
// at creation) and Stop may be called from any thread meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/named_pipe.hpp"

namespace pipes {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\KestrunesClientJSONRPC)";
inline constexpr std::string_view kDisplayName = "Kestrune";
inline constexpr std::size_t kMaxMessageSize = 512;
// How long one connected client may take to send its request.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};

// A request of the game client.
struct Request {
  std::int64_t ID = 0;
  std::string Method;
  core::json::Value Params;  // an object, or null when absent
};

// The launcher's answer: {"id":..,"result":..}.
struct Response {
  std::int64_t ID = 0;
  core::json::Value Result;
};

struct Options {
  std::string pipe_name = std::string(kPipeName);
  std::chrono::milliseconds read_timeout = kReadTimeout;
  // Fills the buffer with random bytes; false when none can be had. OpenSSL's generator unless
  // replaced.
  std::function<bool(std::span<unsigned char>)> random_bytes;
};

class Service {
 public:
  // A service with a fresh session id. Fails when no random bytes can be had: a session id
  // anyone could guess is worse than no game start.
  [[nodiscard]] static core::Result<std::unique_ptr<Service>> NewService(Options options = {});

  const std::string& GetSessionID() const { return session_id_; }

  // Takes this game token and creates the pipe's first instance, so that a caller learns at once
  // when the pipe is held by someone else ("failed to create named pipe: ...").
  [[nodiscard]] core::Status Listen(std::string game_token);
  // Serves the listening pipe until the client has asked for the account name (then returns with
  // no error), until a later instance cannot be created ("failed to create named pipe: ..."), or
  // until Stop.
  [[nodiscard]] core::Status Serve();
  // Listen, then Serve.
  [[nodiscard]] core::Status Start(std::string game_token);
  // Makes Start return soon, also while it waits for a client. Any thread, any time.
  void Stop();

 private:
  Service(Options options, std::unique_ptr<platform::NamedPipeServer> server,
          std::string session_id);

  // Creates an instance; failures other than Stop are logged and wrapped.
  [[nodiscard]] core::Status CreateInstance();
  // One connection: read, answer, close. Returns whether the server goes on.
  bool ServeOne();

  struct Answer {
    std::string text;
    bool more = true;            // false after the account name
    bool carries_token = false;  // the answer is the authorization code: not logged
  };
  // `client`: the process id of the connection's peer (none when the system cannot tell).
  [[nodiscard]] core::Result<Answer> GenerateResponse(std::string_view message,
                                                      std::optional<std::int64_t> client);
  // Whether `client` is the process that opened this session.
  [[nodiscard]] core::Status RequireSessionClient(std::optional<std::int64_t> client) const;

  const Options options_;
  const std::unique_ptr<platform::NamedPipeServer> server_;
  const std::string pipe_name_;
  const std::string display_name_ = std::string(kDisplayName);
  const std::string session_id_;
  // Set by Listen before the pipe exists; then used on Serve's thread only.
  std::string game_token_;
  bool listening_ = false;
  bool code_handed_out_ = false;
  // The process that made the successful initSession; none until then.
  std::optional<std::int64_t> session_client_;
};

// A random RFC 4122 version-4 UUID in canonical lower-case form.
[[nodiscard]] core::Result<std::string> NewSessionID(
    const std::function<bool(std::span<unsigned char>)>& random_bytes);

// Decodes one message: an object whose "id" is an integer (0 when absent), "method" a text and
// "params" an object or null; white space may follow it, nothing else.
[[nodiscard]] core::Result<Request> DecodeRequest(std::string_view message);

}  // namespace pipes
