/*
 * Starts an App against a local HTTPS server and asks for the news through the bridge, once with a
 * valid configuration and once with a broken one. Both runs must give the same JSON:
 * App::FetchNews uses the published news service if there is one and otherwise makes its own from
 * the settings alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "logger/logger.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// The page's news call reaches the CDN and gets the list in its JSON form, also when start-up
// stopped early.
TEST(AppNewsTest, FetchNewsAnswersThePageEvenWithoutAConfiguration) {
  logger::testing::Reset();
  testing_support::TempDir dir;
  testing_support::ScopedWorkingDirectory cwd(dir.path());
  testing_support::TestHttpsServer cdn;
  cdn.raw().Get("/news.json", [](const httplib::Request&, httplib::Response& res) {
    // The reply must differ from this input: the title loses its spaces, id 2 comes before id 1,
    // the image address is taken out of the content, and the missing date becomes an empty string.
    res.set_content(R"([{"id": 1, "title": " Old "}, {"id": 2, "title": "New",
                        "content": "<img src=\"https://img.example/2.png\">"}])",
                    "application/json");
  });
  cdn.Start();
  core::Settings settings = core::Settings::Defaults();
  settings.cdn_url = cdn.url();
  settings.ca_file = cdn.ca().ca_file();
  settings.image_host = "img.example";
  settings.registry_dir = (dir / "registry").string();

  for (const char* config : {"{}", "{broken"}) {
    SCOPED_TRACE(config);
    testing_support::WriteFile(dir / "config.json", config);
    app::App app(settings);
    testing_support::FakeHost shell;
    ::testing::internal::CaptureStdout();
    app.startup(&shell);
    ::testing::internal::GetCapturedStdout();
    auto reply = app::Dispatch(app, "FetchNews", core::json::Value::array());
    ASSERT_EQ(reply.kind, app::BridgeReply::Kind::kResult) << reply.error;
    EXPECT_EQ(core::json::WriteCompact(reply.result),
              R"([{"id":2,"title":"New","imageUrl":"https://img.example/2.png","created_at":""},)"
              R"({"id":1,"title":"Old","imageUrl":"","created_at":""}])");
    logger::testing::Reset();
  }
}

}  // namespace
