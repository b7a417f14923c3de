#include "shell/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/browser_shell.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/raw_http.hpp"

namespace shell {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing_support::EventStreamReader;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::RawCall;
using testing_support::RawPost;

// A runtime in browser mode, as RunBrowser makes it, driven by the test instead of a main loop.
class RuntimeTest : public ::testing::Test {
 protected:
  void Start(RunOptions options) {
    options.open_browser = false;
    options.test_routes = true;
    runtime_ = std::make_unique<Runtime>(std::move(options), ui_);
    ui_.Attach(runtime_.get());
    ASSERT_THAT(runtime_->Start(), IsOk());
  }
  int port() const { return runtime_->server().port(); }
  const std::string& token() const { return runtime_->server().token(); }
  testing_support::RawAnswer Post(std::string_view path, std::string_view body) {
    return RawCall(port(), RawPost(port(), path, token(), body), milliseconds(10000));
  }

  BrowserHost ui_;  // outlives the runtime, which holds it
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, PageDrawsTheMessageDialogAndItsAnswerComesBack) {
  Start({});
  EventStreamReader page(port(), token());
  ASSERT_TRUE(page.WaitFor(": connected"));

  auto question = std::async(std::launch::async, [&] {
    return runtime_->MessageDialog(app::DialogKind::kQuestion, "Launcher update",
                                   "Install <1.2.0> now?");
  });
  ASSERT_TRUE(page.WaitFor(
      "event: shell:dialog\ndata: {\"id\":1,\"kind\":\"question\",\"title\":\"Launcher update\","
      "\"message\":\"Install \\u003c1.2.0\\u003e now?\"}\n\n"))
      << page.text();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> answers = {
      {R"({"id":7,"button":"Yes"})", 400, R"({"error":"no dialog is waiting with id 7"})"},
      {R"({"id":1,"button":"Ok"})", 400,
       R"({"error":"dialog 1 is a question and has no button \"Ok\""})"},
      {R"({"id":"1","button":"Yes"})", 400, ""},
      {R"({"id":1,"button":"Yes"})", 200, R"({"result":null})"},
  };
  for (const Case& c : answers) {
    SCOPED_TRACE(c.body);
    auto answer = Post("/shell/dialog-answer", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body(), c.answer);
    }
  }
  EXPECT_THAT(question.get(), ::testing::Optional(std::string("Yes")));

  // An error box has one button.
  auto error = std::async(std::launch::async, [&] {
    return runtime_->MessageDialog(app::DialogKind::kError, "Update failed", "disk full");
  });
  ASSERT_TRUE(page.WaitFor("data: {\"id\":2,\"kind\":\"error\"")) << page.text();
  EXPECT_EQ(Post("/shell/dialog-answer", R"({"id":2,"button":"Ok"})").status, 200);
  EXPECT_THAT(error.get(), ::testing::Optional(std::string("Ok")));
}

TEST_F(RuntimeTest, DialogsThatCannotBeAnsweredFailClearly) {
  RunOptions options;
  options.page_dialog_timeout = milliseconds(200);
  Start(std::move(options));

  EXPECT_THAT(runtime_->MessageDialog(app::DialogKind::kQuestion, "t", "m"),
              IsErrorWithMessage("the message box got no answer within 0.2 seconds: no page is "
                                 "connected to the launcher"));
  EXPECT_THAT(runtime_->DirectoryDialog("", "Choose the game folder"),
              IsErrorWithMessage(HasSubstr("the folder picker cannot be shown")));

  EventStreamReader page(port(), token());
  ASSERT_TRUE(page.WaitFor(": connected"));
  EXPECT_THAT(runtime_->MessageDialog(app::DialogKind::kQuestion, "t", "m"),
              IsErrorWithMessage("the message box got no answer within 0.2 seconds"));
  // The page's late answer finds nothing waiting.
  EXPECT_EQ(Post("/shell/dialog-answer", R"({"id":2,"button":"Yes"})").status, 400);
}

// The launcher's own update prompt is asked a few seconds after start, often before the player
// has opened the address: the dialog waits for a page, and a page that reloads while it is open
// is shown it again.
TEST_F(RuntimeTest, ADialogWaitsForAPageAndIsShownAgainAfterAReload) {
  Start({});
  auto question = std::async(std::launch::async, [&] {
    return runtime_->MessageDialog(app::DialogKind::kQuestion, "Update Available", "Install now?");
  });
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_EQ(question.wait_for(milliseconds(0)), std::future_status::timeout)
      << "asked with no page, the dialog must wait for one";

  const std::string shown =
      "event: shell:dialog\ndata: {\"id\":1,\"kind\":\"question\",\"title\":\"Update "
      "Available\",\"message\":\"Install now?\"}\n\n";
  auto first = std::make_unique<EventStreamReader>(port(), token());
  ASSERT_TRUE(first->WaitFor(shown)) << first->text();
  // The page reloads: its stream ends and a new one opens.
  first.reset();
  EventStreamReader reloaded(port(), token());
  ASSERT_TRUE(reloaded.WaitFor(shown)) << reloaded.text();

  EXPECT_EQ(Post("/shell/dialog-answer", R"({"id":1,"button":"No"})").status, 200);
  EXPECT_THAT(question.get(), ::testing::Optional(std::string("No")));
  // An answered dialog is not shown to a page that connects afterwards.
  EventStreamReader later(port(), token());
  ASSERT_TRUE(later.WaitFor(": connected"));
  runtime_->Emit("marker", nullptr);
  ASSERT_TRUE(later.WaitFor("event: marker"));
  EXPECT_EQ(later.text().find("shell:dialog"), std::string::npos) << later.text();
}

TEST_F(RuntimeTest, TheShellTellsThePageThatItIsInABrowserTab) {
  Start({});
  const auto answer = Post("/shell/window", "[]");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body(), R"({"result":false})");
}

TEST_F(RuntimeTest, ClosingEndsADialogThatWaitsForThePage) {
  Start({});
  EventStreamReader page(port(), token());
  ASSERT_TRUE(page.WaitFor(": connected"));
  // Asked by a bridge call, as the launcher's own code does, so the close must wait for it.
  auto call = std::async(std::launch::async, [&] {
    return Post("/test/dialog", R"({"kind":"question","title":"t","text":"m"})");
  });
  ASSERT_TRUE(page.WaitFor("event: shell:dialog")) << page.text();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime_->Finish(), Ending::kClean);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  EXPECT_EQ(call.get().body(),
            R"({"error":"the message box was closed: the launcher is closing"})");
}

// App and its services keep the host for as long as they live, and a service thread may still
// emit while the launcher closes. What they hold must never be the freed shell (AddressSanitizer
// reports a use after free here if it is).
TEST_F(RuntimeTest, EmitsFromAnotherThreadDuringCloseNeverReachAFreedShell) {
  auto relay = std::make_shared<HostRelay>();
  std::atomic<app::Host*> host{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> emitted{0};
  std::thread ticker;
  RunOptions options;
  options.host = relay;
  options.hooks.startup = [&](app::Host* given) { host = given; };
  options.bridge = [&](std::string_view op, const core::json::Value&) {
    if (op != "StartTicker") return app::BridgeReply{app::BridgeReply::Kind::kUnknownOperation};
    // Like the download engine's progress emitter: a thread of its own that keeps emitting.
    ticker = std::thread([&] {
      while (!stop) {
        host.load()->Emit("download_progress", core::json::Value{{"bytes", emitted.load()}});
        ++emitted;
      }
    });
    return app::BridgeReply{app::BridgeReply::Kind::kResult, nullptr, ""};
  };
  Start(std::move(options));
  while (host.load() == nullptr) std::this_thread::sleep_for(milliseconds(1));
  {
    EventStreamReader page(port(), token());
    ASSERT_TRUE(page.WaitFor(": connected"));
    ASSERT_EQ(Post("/bridge/StartTicker", "[]").status, 200);
    ASSERT_TRUE(page.WaitFor("event: download_progress")) << "emits reach the page while open";
  }

  EXPECT_EQ(runtime_->Finish(), Ending::kClean);
  runtime_.reset();  // the shell is gone; the ticker goes on emitting into the host it holds
  const int at_close = emitted.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (emitted.load() < at_close + 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop = true;
  ticker.join();
  EXPECT_GE(emitted.load(), at_close + 1000);
  EXPECT_THAT(host.load()->MessageDialog(app::DialogKind::kQuestion, "t", "m"),
              IsErrorWithMessage("the message box cannot be shown: the launcher is closing"));
}

}  // namespace
}  // namespace shell
