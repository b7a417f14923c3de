#include "pipe/pipe.hpp"

#include <openssl/rand.h>

#include <limits>

#include "logger/logger.hpp"

namespace pipes {
namespace {

constexpr std::string_view kInitSession = "ClientLibrary.initSession";
constexpr std::string_view kIsClientRunning = "ClientLibrary.isClientRunning";
constexpr std::string_view kQueryAuthorizationCode = "ClientLibrary.queryAuthorizationCode";
constexpr std::string_view kQueryGameAccountName = "ClientLibrary.queryGameAccountName";

bool OpenSslRandom(std::span<unsigned char> out) {
  // RAND_bytes reports failure as 0 or -1, so the result is compared with 1: taken as a bool, -1
  // would count as success.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Text from the client as it may appear in a log line: control characters escaped, so a message
// cannot start a line of its own.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test; the
    // cast keeps UTF-8 text unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// An absent or null id leaves `out` as the caller set it, which for a fresh Request is 0.
core::Status ReadID(const core::json::Value* id, std::int64_t& out) {
  if (id == nullptr || id->is_null()) return core::Ok();
  if (id->is_number_integer() && !id->is_number_unsigned()) {
    out = id->get<std::int64_t>();
    return core::Ok();
  }
  // An unsigned value is compared with the signed maximum before the cast: 9223372036854775807
  // passes, while 9223372036854775808 falls through to the error instead of turning negative.
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(id->get<std::uint64_t>());
    return core::Ok();
  }
  return core::Fail(core::Error(fmt::format("\"id\" must be an integer, not {}", id->dump()),
                                core::ErrorCode::kInvalidInput));
}

}  // namespace

core::Result<std::string> NewSessionID(
    const std::function<bool(std::span<unsigned char>)>& random_bytes) {
  unsigned char bytes[16];
  // `bytes` is uninitialised until the source fills it, so a false return must leave before it is
  // read.
  if (!random_bytes(bytes)) {
    return core::Fail("failed to generate session id: no random bytes available");
  }
  // The mask keeps the low four bits: 0xff becomes 0x4f, so the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10: 0xff gives 0xbf and 0x00 gives 0x80, so the fourth group starts
  // with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 hex digits into groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

core::Result<Request> DecodeRequest(std::string_view message) {
  // The parser takes a zero byte for the end of its input; the request must be the whole message.
  if (const std::size_t zero = message.find('\0'); zero != std::string_view::npos) {
    return core::Fail(core::Error(fmt::format("unexpected zero byte at offset {}", zero),
                                  core::ErrorCode::kInvalidInput));
  }
  ASSIGN_OR_RETURN(core::json::Value value, core::json::Parse(message));
  if (!value.is_object()) {
    return core::Fail(
        core::Error(fmt::format("a request must be an object, not {}", core::json::TypeName(value)),
                    core::ErrorCode::kInvalidInput));
  }
  Request request;
  core::json::ObjectReader reader(value, "request");
  reader.Read("method", request.Method);
  RETURN_IF_ERROR(reader.status());
  RETURN_IF_ERROR(ReadID(reader.find("id"), request.ID));
  if (const core::json::Value* params = reader.find("params")) {
    if (!params->is_null() && !params->is_object()) {
      return core::Fail(core::Error(
          fmt::format("\"params\" must be an object, not {}", core::json::TypeName(*params)),
          core::ErrorCode::kInvalidInput));
    }
    request.Params = *params;
  }
  return request;
}

// `options_` is declared before `pipe_name_` and so is initialised first; the name is read from
// the member because the parameter has been moved from by then.
Service::Service(Options options, std::unique_ptr<platform::NamedPipeServer> server,
                 std::string session_id)
    : options_(std::move(options)),
      server_(std::move(server)),
      pipe_name_(options_.pipe_name),
      session_id_(std::move(session_id)) {}

core::Result<std::unique_ptr<Service>> Service::NewService(Options options) {
  // An empty std::function throws when called, so the default has to be in place before
  // NewSessionID uses it.
  if (!options.random_bytes) options.random_bytes = OpenSslRandom;
  ASSIGN_OR_RETURN(std::string session_id, NewSessionID(options.random_bytes));
  ASSIGN_OR_RETURN(auto server, platform::NamedPipeServer::New(options.pipe_name),
                   "failed to prepare named pipe");
  // The constructor is private, which rules out std::make_unique. `options` is moved here, after
  // its last use by name above.
  return std::unique_ptr<Service>(
      new Service(std::move(options), std::move(server), std::move(session_id)));
}

// Touches none of the service's own fields; the serving thread learns of the stop when a call on
// `server_` returns kCancelled.
void Service::Stop() {
  server_->Stop();
}

core::Status Service::Listen(std::string game_token) {
  game_token_ = std::move(game_token);
  logger::Infof("Starting named pipe server: {}", pipe_name_);
  logger::Infof("Session ID: {}", session_id_);
  RETURN_IF_ERROR(CreateInstance());
  // Set after success alone, so that Serve uses this instance on its first round and does not
  // create a second one.
  listening_ = true;
  return core::Ok();
}

core::Status Service::CreateInstance() {
  auto created = server_->CreateInstance();
  if (!created) {
    if (created.error().code() == core::ErrorCode::kCancelled) return created;
    const core::Error error = core::Error::Wrap("CreateNamedPipe failed", created.error());
    logger::Errorf("Failed to create named pipe: {}", error);
    return core::FailWrap("failed to create named pipe", error);
  }
  logger::Info("Named pipe created, waiting for client connection...");
  return core::Ok();
}

core::Status Service::Serve() {
  for (;;) {
    if (!listening_) {
      if (auto created = CreateInstance(); !created) {
        if (created.error().code() == core::ErrorCode::kCancelled) break;
        return created;
      }
    }
    listening_ = false;  // ServeOne closes the instance
    // A stop does not show here, since ServeOne returns true when cancelled; the loop then ends at
    // the next CreateInstance that reports kCancelled. False means the account name was delivered.
    if (!ServeOne()) {
      logger::Info("Last message processed, exiting pipe server loop");
      break;
    }
  }
  logger::Info("Named pipe server stopped");
  return core::Ok();
}

core::Status Service::Start(std::string game_token) {
  if (auto listening = Listen(std::move(game_token)); !listening) {
    // A stop that arrives before the first instance exists is a normal end as well, with the same
    // closing log line as in Serve.
    if (listening.error().code() != core::ErrorCode::kCancelled) return listening;
    logger::Info("Named pipe server stopped");
    return core::Ok();
  }
  return Serve();
}

bool Service::ServeOne() {
  // The instance is closed on every way out; the client reads an answer from the buffer.
  struct Closer {
    platform::NamedPipeServer& server;
    ~Closer() { server.CloseInstance(); }
  } closer{*server_};

  if (auto connected = server_->WaitForClient(); !connected) {
    if (connected.error().code() == core::ErrorCode::kCancelled) return true;
    logger::Errorf("Failed to connect named pipe: {}",
                   core::Error::Wrap("ConnectNamedPipe failed", connected.error()));
    return true;
  }
  logger::Info("Client connected to named pipe");

  auto message = server_->ReadOnce(kMaxMessageSize, options_.read_timeout);
  if (!message) {
    if (message.error().code() == core::ErrorCode::kCancelled) return true;
    const core::Error cause =
        message.error().code() == core::ErrorCode::kTimeout
            ? core::Error(fmt::format("no request within {} ms", options_.read_timeout.count()),
                          core::ErrorCode::kTimeout)
            : message.error();
    logger::Errorf("Failed to read from pipe: {}", core::Error::Wrap("ReadFile failed", cause));
    return true;
  }
  logger::Infof("Received message from game client: {}", Printable(*message));

  auto answer = GenerateResponse(*message);
  if (!answer) {
    logger::Errorf("Failed to generate response: {}", answer.error());
    return true;
  }
  if (auto written = server_->WriteAll(answer->text); !written) {
    logger::Errorf("Failed to write to pipe: {}",
                   core::Error::Wrap("WriteFile failed", written.error()));
    return true;
  }
  if (answer->carries_token) {
    code_handed_out_ = true;
    logger::Info("Response sent to game client");
  } else {
    logger::Infof("Response sent to game client: {}", answer->text);
  }
  return answer->more;
}

// An error returned from here makes ServeOne close the connection without a reply, which is how
// requests are refused. An unknown method is no error: it gets a normal reply with a fixed text.
core::Result<Service::Answer> Service::GenerateResponse(std::string_view message) {
  ASSIGN_OR_RETURN(Request request, DecodeRequest(message), "failed to unmarshal request");
  Answer answer;
  Response response{request.ID, nullptr};
  if (request.Method == kInitSession) {
    logger::Infof("Handling: {}", kInitSession);
    const core::json::Value* asked =
        request.Params.is_object() && request.Params.contains("sessionId")
            ? &request.Params["sessionId"]
            : nullptr;
    // The order matters: the pointer is tested before it is used, and the type before the value is
    // taken as a string.
    if (asked == nullptr || !asked->is_string() || asked->get<std::string>() != session_id_) {
      return core::Fail("not this server's session: {}",
                        asked == nullptr ? "none" : Printable(asked->dump()));
    }
    response.Result = *asked;
  } else if (request.Method == kIsClientRunning) {
    logger::Infof("Handling: {}", kIsClientRunning);
    response.Result = true;
  } else if (request.Method == kQueryAuthorizationCode) {
    logger::Infof("Handling: {}", kQueryAuthorizationCode);
    // Once: a second asker is not the client this code was fetched for.
    if (code_handed_out_) return core::Fail("the authorization code was already handed out");
    response.Result = game_token_;
    // ServeOne reads this flag to keep the reply out of the log and, once the write has succeeded,
    // to set `code_handed_out_`.
    answer.carries_token = true;
  } else if (request.Method == kQueryGameAccountName) {
    logger::Infof("Handling: {} (displayName: {})", kQueryGameAccountName, display_name_);
    response.Result = display_name_;
    answer.more = false;
  } else {
    logger::Warnf("Unsupported method: {}", Printable(request.Method));
    response.Result = "Method not supported";
  }
  // An exception while building the JSON text becomes a failed result, so it costs one connection
  // and does not leave Serve's loop.
  try {
    answer.text = core::json::WriteCompact(
        core::json::Value{{"id", response.ID}, {"result", response.Result}});
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("failed to marshal response: {}", e.what()));
  }
  return answer;
}

}  // namespace pipes
