#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipe/pipe.hpp"
#include "platform/named_pipe.hpp"
#include "platform/spawn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/raw_pipe.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// A distinctive text, so that a search of the log lines for it cannot match by chance.
constexpr const char* kToken = "game-token-7f3a";

// One exchange as the game client makes it: connect (again while the pipe is between instances or
// busy), send, read the answer; "" when the server closed without answering.
std::string Ask(std::string_view request) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto answer = platform::CallNamedPipe(pipes::kPipeName, request, 5s);
    if (answer) return *answer;
    // These two codes cover the gap between instances and a busy pipe; another error will not pass
    // with waiting and fails the test at once.
    const bool retry = answer.error().is(core::ErrorCode::kNotFound) ||
                       answer.error().is(core::ErrorCode::kNetwork);
    // The deadline is looked at between calls, and a call has its own limit of 5 s, so one Ask can
    // take about 10 s in the worst case.
    if (!retry || std::chrono::steady_clock::now() > deadline) {
      // Recorded as a failure because the "" returned next is also what a refused request gives;
      // without it, a case expecting no answer would pass on a broken pipe.
      ADD_FAILURE() << "pipe call failed: " << answer.error().message();
      return "";
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A raw client on the pipe (or the socket that stands for it), for what the real client never
// does.
std::intptr_t ConnectRaw(const fs::path& socket) {
  return testing_support::ConnectRawPipe(pipes::kPipeName, socket);
}

class PipeTest : public ::testing::Test {
 protected:
  // A server with its own token on a thread; Start's result arrives in `finished`.
  struct Running {
    // Members are destroyed in reverse order: `finished` goes first and waits for the thread, and
    // then the service that thread was using is freed. Swapping the two would free the service
    // under a running Start.
    std::unique_ptr<pipes::Service> service;
    std::future<core::Status> finished;
  };
  Running Serve(std::string token, std::chrono::milliseconds read_timeout = 300ms) {
    pipes::Options options;
    options.read_timeout = read_timeout;
    auto made = pipes::Service::NewService(options);
    EXPECT_THAT(made, IsOk());
    pipes::Service* service = made->get();
    Running running{std::move(*made), {}};
    running.finished = std::async(
        std::launch::async, [service, token = std::move(token)] { return service->Start(token); });
    return running;
  }
  // Opens the session as its client does and asks for the account name, which ends it.
  void OpenAndEnd(Running& running) {
    const std::string& session = running.service->GetSessionID();
    EXPECT_EQ(Ask(R"({"id":1,"method":"ClientLibrary.initSession","params":{"sessionId":")" +
                  session + R"("}})"),
              R"({"id":1,"result":")" + session + R"("})");
    EXPECT_EQ(Ask(R"({"id":2,"method":"ClientLibrary.queryGameAccountName"})"),
              R"({"id":2,"result":"Kestrune"})");
  }
  bool Finished(Running& running, std::chrono::milliseconds within = 5s) {
    return running.finished.wait_for(within) == std::future_status::ready;
  }

  // Declared first because the two members below are built from its path; it is also destroyed
  // after them.
  testing_support::TempDir runtime_;
  testing_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  // Where the pipe's socket file appears on POSIX systems: the last part of the pipe name, inside
  // the runtime folder.
  const fs::path socket_ = runtime_ / "KestrunesClientJSONRPC";
  testing_support::LogCapture log_;
};

TEST_F(PipeTest, AnswersEachRequestOnItsOwnConnectionAndEndsAfterTheAccountName) {
  Running server = Serve(kToken);
  const std::string too_long =
      R"({"id":5,"method":"ClientLibrary.isClientRunning","params":{"p":")" +
      std::string(600, 'x') + R"("}})";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // "" : none, the connection is closed
  };
  const std::string session = server.service->GetSessionID();
  const std::vector<Case> cases = {
      {"init session echoes its own id",
       R"({"id":7,"method":"ClientLibrary.initSession","params":{"sessionId":")" + session +
           R"("}})",
       R"({"id":7,"result":")" + session + R"("})"},
      // A client started for another game start is not answered: it must not take this
      // server's code for its own.
      {"another session's id",
       R"({"id":7,"method":"ClientLibrary.initSession","params":{"sessionId":"s-1"}})", ""},
      {"a session id that is no text",
       R"({"id":7,"method":"ClientLibrary.initSession","params":{"sessionId":{"a":[1]}}})", ""},
      {"init session without it", R"({"id":8,"method":"ClientLibrary.initSession"})", ""},
      {"init session, null params",
       R"({"id":8,"method":"ClientLibrary.initSession","params":null})", ""},
      {"client running is a boolean", R"({"id":2,"method":"ClientLibrary.isClientRunning"})",
       R"({"id":2,"result":true})"},
      {"authorization code", R"({"id":3,"method":"ClientLibrary.queryAuthorizationCode"})",
       R"({"id":3,"result":"game-token-7f3a"})"},
      {"the authorization code only once",
       R"({"id":3,"method":"ClientLibrary.queryAuthorizationCode"})", ""},
      {"unknown method", R"({"id":4,"method":"ClientLibrary.launch"})",
       R"({"id":4,"result":"Method not supported"})"},
      {"method names keep their case", R"({"id":4,"method":"clientlibrary.isclientrunning"})",
       R"({"id":4,"result":"Method not supported"})"},
      {"no id", R"({"method":"ClientLibrary.isClientRunning"})", R"({"id":0,"result":true})"},
      {"negative id", R"({"id":-9,"method":"ClientLibrary.isClientRunning"})",
       R"({"id":-9,"result":true})"},
      {"trailing white space", "{\"id\":6,\"method\":\"ClientLibrary.isClientRunning\"} \r\n\t",
       R"({"id":6,"result":true})"},
      {"not JSON", "hello", ""},
      {"not an object", "[1,2]", ""},
      {"fractional id", R"({"id":1.5,"method":"ClientLibrary.isClientRunning"})", ""},
      {"text id", R"({"id":"1","method":"ClientLibrary.isClientRunning"})", ""},
      {"id beyond 64 bits", R"({"id":9223372036854775808,"method":"x"})", ""},
      {"params an array", R"({"id":1,"method":"ClientLibrary.initSession","params":[]})", ""},
      {"params a text", R"({"id":1,"method":"ClientLibrary.initSession","params":"x"})", ""},
      {"method a number", R"({"id":1,"method":5})", ""},
      {"a zero byte after it",
       std::string(R"({"id":1,"method":"ClientLibrary.isClientRunning"})") + '\0', ""},
      {"a second object after it", R"({"id":1,"method":"ClientLibrary.isClientRunning"}{"id":2})",
       ""},
      {"more than 512 bytes", too_long, ""},
      {"empty message", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.answer) << c.name;
    EXPECT_FALSE(Finished(server, 0ms)) << "the server ended after: " << c.name;
  }

  EXPECT_EQ(Ask(R"({"id":9,"method":"ClientLibrary.queryGameAccountName"})"),
            R"({"id":9,"result":"Kestrune"})");
  ASSERT_TRUE(Finished(server));
  EXPECT_THAT(server.finished.get(), IsOk());
  // After the end there is no pipe, and no socket file left behind.
  EXPECT_THAT(platform::CallNamedPipe(pipes::kPipeName, "{}", 1s),
              IsErrorWithMessage("the pipe does not exist"));
  EXPECT_FALSE(fs::exists(socket_));

  const std::vector<std::string> lines = log_.Lines();
  for (
      const std::string& expected : std::vector<std::string>{
          R"(Starting named pipe server: \\.\pipe\KestrunesClientJSONRPC)",
          // The session id is a secret: the line keeps its wording without it.
          "Session ID: [redacted]",
          "Named pipe created, waiting for client connection...",
          "Client connected to named pipe",
          R"(Received message from game client: {"id":2,"method":"ClientLibrary.isClientRunning"})",
          "Handling: ClientLibrary.initSession",
          "Handling: ClientLibrary.isClientRunning",
          "Handling: ClientLibrary.queryAuthorizationCode",
          "Response sent to game client",
          R"(Response sent to game client: {"id":2,"result":true})",
          "Unsupported method: ClientLibrary.launch",
          "Handling: ClientLibrary.queryGameAccountName (displayName: Kestrune)",
          "Received message from game client: {\"id\":1,\"method\":\"ClientLibrary."
          "isClientRunning\"}\\x00",
          "Last message processed, exiting pipe server loop",
          "Named pipe server stopped",
      }) {
    EXPECT_THAT(lines, Contains(expected));
  }
  EXPECT_THAT(lines, Contains(HasSubstr("Failed to generate response: failed to unmarshal "
                                        "request: ")));
  EXPECT_THAT(lines, Contains(R"(Failed to generate response: failed to unmarshal request: "id" )"
                              "must be an integer, not 1.5"));
  EXPECT_THAT(lines, Contains(R"(Failed to generate response: not this server's session: "s-1")"));
  EXPECT_THAT(lines, Contains("Failed to generate response: not this server's session: none"));
  EXPECT_THAT(lines, Contains("Failed to generate response: the authorization code was already "
                              "handed out"));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
    EXPECT_THAT(line, Not(HasSubstr(session)));
  }
}

// The pipe's name is known to every program: only the process that opened the session with its id
// is given the code and the account name, and nobody else can end the session by asking.
TEST_F(PipeTest, OnlyTheProcessThatOpenedTheSessionGetsTheCodeAndTheAccountName) {
  // A slow machine (a sanitizer build) may take a while between the child's connect and its write.
  Running server = Serve(kToken, 5s);
  const std::string session = server.service->GetSessionID();
  const std::string init =
      R"({"id":1,"method":"ClientLibrary.initSession","params":{"sessionId":")" + session +
      R"("}})";
  const std::string code = R"({"id":2,"method":"ClientLibrary.queryAuthorizationCode"})";
  const std::string account = R"({"id":3,"method":"ClientLibrary.queryGameAccountName"})";

  // Before the session is opened nobody gets either.
  EXPECT_EQ(Ask(code), "");
  EXPECT_EQ(Ask(account), "");
  EXPECT_FALSE(Finished(server, 0ms));
  EXPECT_EQ(Ask(init), R"({"id":1,"result":")" + session + R"("})");

  // Another process, with the right session id even, is refused everything it asks.
  const fs::path answers = runtime_ / "answers.txt";
  platform::SpawnRequest request;
  request.program = testing_support::TestChildProgram();
  request.arguments = {"ask",
                       std::string(pipes::kPipeName),
                       answers.string(),
                       init,
                       code,
                       account,
                       R"({"id":4,"method":"ClientLibrary.isClientRunning"})"};
  auto child = platform::SpawnWatched(request);
  ASSERT_THAT(child, IsOk());
  ASSERT_THAT(child->WaitForExit(60s), ::testing::Optional(true));
  // The child's report: its working folder, then one answer a line.
  const std::string report = testing_support::ReadFile(answers);
  ASSERT_NE(report.find('\n'), std::string::npos) << "the child wrote no answers";
  EXPECT_EQ(report.substr(report.find('\n')), "\n\n\n\n{\"id\":4,\"result\":true}\n");
  EXPECT_FALSE(Finished(server, 0ms));

  // The session's own process still gets both, and its account name ends the session.
  EXPECT_EQ(Ask(code), R"({"id":2,"result":"game-token-7f3a"})");
  EXPECT_EQ(Ask(account), R"({"id":3,"result":"Kestrune"})");
  ASSERT_TRUE(Finished(server));
  EXPECT_THAT(server.finished.get(), IsOk());
  const auto lines = log_.Lines();
  EXPECT_THAT(lines,
              Contains("Failed to generate response: no session was opened on this pipe yet"));
  EXPECT_THAT(lines, Contains("Failed to generate response: the session was already opened by "
                              "another process"));
  EXPECT_THAT(lines, Contains("Failed to generate response: asked by another process than the one "
                              "that opened the session"));
}

TEST_F(PipeTest, ASilentClientIsGivenUpOnAndAnotherClientIsTurnedAwayMeanwhile) {
  Running server = Serve(kToken, 400ms);
  const std::intptr_t silent = ConnectRaw(socket_);
  ASSERT_NE(silent, -1);
  // Only a served connection's file stays: while it is served, another client finds the pipe busy.
  std::this_thread::sleep_for(50ms);
  if (testing_support::kPosixFileSystem) {
    EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto busy = platform::CallNamedPipe(pipes::kPipeName, "{}", 1s);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(core::ErrorCode::kNetwork)) << busy.error().message();

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(R"({"id":1,"method":"ClientLibrary.isClientRunning"})"),
            R"({"id":1,"result":true})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  char byte;
  EXPECT_EQ(testing_support::ReadRawPipe(silent, &byte, 1), 0);  // closed without an answer
  testing_support::CloseRawPipe(silent);
  EXPECT_THAT(log_.Lines(),
              Contains("Failed to read from pipe: ReadFile failed: no request within 400 ms"));

  OpenAndEnd(server);
  ASSERT_TRUE(Finished(server));
}

TEST_F(PipeTest, ASecondServerCannotCreateThePipeWhileTheFirstHoldsIt) {
  Running first = Serve("first-token");
  // The first is listening once its socket file exists.
  for (int i = 0; i < 500 && !testing_support::RawPipeExists(pipes::kPipeName, socket_); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  Running second = Serve("second-token");
  ASSERT_TRUE(Finished(second));
  EXPECT_THAT(second.finished.get(),
              IsErrorWithMessage("failed to create named pipe: CreateNamedPipe failed: all pipe "
                                 "instances are busy"));
  EXPECT_THAT(log_.Lines(), Contains("Failed to create named pipe: CreateNamedPipe failed: all "
                                     "pipe instances are busy"));

  const std::string& session = first.service->GetSessionID();
  ASSERT_NE(Ask(R"({"id":1,"method":"ClientLibrary.initSession","params":{"sessionId":")" +
                session + R"("}})"),
            "");
  EXPECT_EQ(Ask(R"({"id":1,"method":"ClientLibrary.queryAuthorizationCode"})"),
            R"({"id":1,"result":"first-token"})");
  EXPECT_EQ(Ask(R"({"id":2,"method":"ClientLibrary.queryGameAccountName"})"),
            R"({"id":2,"result":"Kestrune"})");
  ASSERT_TRUE(Finished(first));
  EXPECT_THAT(first.finished.get(), IsOk());
}

TEST_F(PipeTest, ASocketLeftByADeadServerIsReplacedAndStopEndsAWaitingServer) {
  // A socket file nobody listens on, as a crashed launcher leaves it (a Windows pipe goes with
  // its process).
  if (testing_support::kPosixFileSystem) {
    // Closing a bound socket does not remove its file, so this leaves the path occupied with
    // nobody behind it.
    const int fd = testing_support::BindSocketFile(socket_);
    ASSERT_GE(fd, 0);
    testing_support::CloseSocketFile(fd);
  }
  Running server = Serve(kToken);
  // An answer proves that the stale file was replaced, and also that the server is past Listen
  // before Stop is called.
  EXPECT_EQ(Ask(R"({"id":1,"method":"ClientLibrary.isClientRunning"})"),
            R"({"id":1,"result":true})");

  server.service->Stop();
  ASSERT_TRUE(Finished(server));
  EXPECT_THAT(server.finished.get(), IsOk());
  EXPECT_FALSE(testing_support::RawPipeExists(pipes::kPipeName, socket_));
  // That line belongs to the end after the account name; a stopped server leaves the loop by
  // another way.
  EXPECT_THAT(log_.Lines(), Not(Contains("Last message processed, exiting pipe server loop")));
}

// A program being started holds a copy of every descriptor of the launcher until its exec: the
// pipe's name must stay the server's while it renews its instance meanwhile (once per request),
// or the server ends as if another one held the name and the game client finds no pipe.
TEST_F(PipeTest, ProgramsStartedMeanwhileDoNotTakeTheNameFromTheServer) {
  Running server = Serve(kToken);
  std::atomic<bool> done = false;
  std::thread starter([&done] {
    platform::SpawnRequest request;
    request.program = testing_support::TestChildProgram();
    request.arguments = {"sleep", "0"};
    while (!done) {
      if (auto child = platform::SpawnWatched(request)) {
        static_cast<void>(child->WaitForExit(10s));
      }
    }
  });
  for (int i = 0; i < 100 && !Finished(server, 0ms); ++i) {
    EXPECT_EQ(Ask(R"({"id":1,"method":"ClientLibrary.isClientRunning"})"),
              R"({"id":1,"result":true})");
  }
  done = true;
  starter.join();
  ASSERT_FALSE(Finished(server, 0ms)) << server.finished.get().error().message();
  OpenAndEnd(server);
  ASSERT_TRUE(Finished(server));
  EXPECT_THAT(server.finished.get(), IsOk());
}

TEST(PipeSessionTest, SessionIdsAreRandomVersion4UuidsAndNoRandomnessMeansNoService) {
  // The fixed 4 and the class [89ab] match the version and variant bits that NewSessionID sets.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto service = pipes::Service::NewService();
    ASSERT_THAT(service, IsOk());
    const std::string id = (*service)->GetSessionID();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 20 entries mean that no two of the ids were equal.
  EXPECT_EQ(seen.size(), 20u);

  pipes::Options broken;
  // Stands in for a generator that has failed; the message arrives without a prefix because
  // NewService passes this error on unchanged.
  broken.random_bytes = [](std::span<unsigned char>) { return false; };
  EXPECT_THAT(pipes::Service::NewService(broken),
              IsErrorWithMessage("failed to generate session id: no random bytes available"));
}

}  // namespace
