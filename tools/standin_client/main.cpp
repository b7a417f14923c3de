// kestrune-standin-client: stands in for the game client. Started as the launcher starts the real
// one ("<client> gf 0" in the game folder, with _TNT_CLIENT_APPLICATION_ID and _TNT_SESSION_ID in
// its environment), it asks the launcher's session pipe what the real client asks, one request per
// connection (retrying while the pipe is busy or absent, for a bounded time): its session, whether
// the client runs, the authorization code and the account name. It writes what it got to a JSON
// file, then stays alive, showing nothing, until it is ended, so that the launcher's game-running
// check can find it.
//
// The record goes to the file named by KESTRUNE_STANDIN_RECORD, or to "standin-client.json"
// beside the client. It holds the authorization code's SHA-256, never the code itself.
//
// As a runner ("kestrune-standin-client <client path> gf 0", the demo's KESTRUNE_GAME_RUNNER) it
// starts itself again under the client's path, as wine shows the Windows program it runs: a game
// folder filled by the launcher holds plain files, not programs. That is a POSIX need only: on
// Windows the downloaded client is a program the launcher starts itself.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "pipe/pipe.hpp"
#include "platform/files.hpp"
#include "platform/named_pipe.hpp"
#include "platform/self_process.hpp"
#include "platform/user_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kRetryPause = std::chrono::milliseconds(25);

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// How many variables of the environment are called `name`, without regard to case: more than one
// would mean an inherited one was doubled instead of replaced.
int CountVariables(std::string_view name) {
  int count = 0;
  for (const std::string& entry : platform::EnvironmentNames()) {
    if (core::EqualFold(entry, name)) ++count;
  }
  return count;
}

// One request on a connection of its own; the answer's "result", or an error once the launcher
// has not answered for kPatience.
core::Result<core::json::Value> Ask(std::int64_t id, std::string_view method,
                                    const core::json::Value& params) {
  core::json::Value request{{"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  const std::string text = core::json::WriteCompact(request);
  const Clock::time_point deadline = Clock::now() + kPatience;
  for (;;) {
    auto answer = platform::CallNamedPipe(pipes::kPipeName, text, std::chrono::seconds(5));
    if (answer && !answer->empty()) {
      ASSIGN_OR_RETURN(core::json::Value value, core::json::Parse(*answer),
                       fmt::format("bad answer to {}", method));
      if (!value.is_object() || value.value("id", core::json::Value()) != id ||
          !value.contains("result")) {
        return core::Fail("bad answer to {}: {}", method, *answer);
      }
      return value["result"];
    }
    // Absent, busy, between two instances, or closed without an answer: ask again.
    if (!answer && !answer.error().is(core::ErrorCode::kNotFound) &&
        !answer.error().is(core::ErrorCode::kNetwork)) {
      return core::FailWrap(fmt::format("{} failed", method), answer.error());
    }
    if (Clock::now() >= deadline) {
      return core::Fail("{}: no answer from the launcher within {} s", method, kPatience.count());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

core::Status AskEverything(core::json::Value& record, const std::string& session_id) {
  ASSIGN_OR_RETURN(record["init_session"],
                   Ask(1, "ClientLibrary.initSession", {{"sessionId", session_id}}));
  ASSIGN_OR_RETURN(record["client_running"], Ask(2, "ClientLibrary.isClientRunning", nullptr));
  ASSIGN_OR_RETURN(core::json::Value code, Ask(3, "ClientLibrary.queryAuthorizationCode", nullptr));
  record["authorization_code_sha256"] =
      code.is_string() ? core::Sha256Hex(code.get<std::string>()) : "";
  ASSIGN_OR_RETURN(record["game_account_name"],
                   Ask(4, "ClientLibrary.queryGameAccountName", nullptr));
  return core::Ok();
}

fs::path RecordPath(const char* argv0) {
  if (std::string named = Env("KESTRUNE_STANDIN_RECORD"); !named.empty()) return named;
  fs::path self(argv0);
  if (!self.has_parent_path()) self = platform::ExecutablePath().value_or(fs::path());
  return self.parent_path() / "standin-client.json";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) != "gf") {
    // Runner: start again as the client named by the first argument.
    std::error_code ec;
    if (!fs::is_regular_file(argv[1], ec)) return 2;
    core::IgnoreError(platform::ExecSelf(std::vector<std::string>(argv + 1, argv + argc)));
    return 127;
  }

  core::json::Value record{{"pid", platform::CurrentProcessId()}};
  record["arguments"] = std::vector<std::string>(argv + 1, argv + argc);
  std::error_code ec;
  record["working_directory"] = fs::current_path(ec).string();
  record["application_id"] = Env("_TNT_CLIENT_APPLICATION_ID");
  record["session_id"] = Env("_TNT_SESSION_ID");
  record["session_id_variables"] = CountVariables("_TNT_SESSION_ID");
  auto asked = AskEverything(record, Env("_TNT_SESSION_ID"));
  record["error"] = asked ? "" : asked.error().message();
  core::IgnoreError(platform::WriteFileAtomic(
      RecordPath(argv[0]), core::json::WriteIndented(record), platform::NewFileMode::kOwnerOnly));

  // Alive until ended, like a game.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
