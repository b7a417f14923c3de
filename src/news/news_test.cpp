/*
 * Checks the news code at two levels. The picture choice is tested directly on small pieces of
 * HTML, and the whole fetch runs against a local HTTPS server that gives each case its own answer.
 * A case stores its answer under a name, fetches from an address holding that name, and compares
 * the list, or the error and the log line. The last test uses an address that is refused before a
 * request goes out, so it needs no server.
 */
#include "news/news.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// The preferred host in both the direct calls and the service's options. Cases that expect the
// fallback use other hosts, or this one in capitals.
constexpr const char* kHost = "images.kestrune.example";

TEST(ExtractPreferredImageURLTest, PicksThePreferredHostElseTheFirstSource) {
  struct Case {
    const char* html;
    const char* expected;
  };
  const Case cases[] = {
      {R"(<img src="https://other.example/a.png"><img src="https://images.kestrune.example/b.png">)",
       "https://images.kestrune.example/b.png"},
      {R"(<img src="https://one.example/a.png"><img src="https://two.example/b.png">)",
       "https://one.example/a.png"},
      {"<p>No pictures here.</p>", ""},
      // Only double-quoted, lower-case src attributes count; data-src ends in src and counts.
      {R"(<img SRC="https://images.kestrune.example/upper.png">)", ""},
      {R"(<img src='https://images.kestrune.example/single.png'>)", ""},
      {R"(<img data-src="https://images.kestrune.example/lazy.png">)",
       "https://images.kestrune.example/lazy.png"},
      // An empty source is skipped.
      {R"(<img src=""><img src="/relative.png">)", "/relative.png"},
      // Returned exactly as written: no entity decoding, no trimming.
      {R"(<img src=" https://x.example/a b.png?x=1&amp;y=2 ">)",
       " https://x.example/a b.png?x=1&amp;y=2 "},
      // The host is matched with its case.
      {R"(<img src="https://first.example/a.png"><img src="https://IMAGES.KESTRUNE.EXAMPLE/b.png">)",
       "https://first.example/a.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(news::ExtractPreferredImageUrl(c.html, kHost), c.expected) << c.html;
  }
}

// FetchNews against a real HTTPS server, one answer per case.
class FetchNewsTest : public ::testing::Test {
 protected:
  // The defaults describe a prompt 200, so a case names just what differs: {200, body} has no
  // delay.
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  void SetUp() override {
    // The service appends "/news.json" to its base address, so a base ending in "/c/cut" arrives
    // here as "/c/cut/news.json" and the group captures "cut". Case names must therefore consist
    // of word characters (letters, digits, underscore).
    server_.raw().Get(R"(/c/(\w+)/news\.json)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        // Read on the server's side without a lock, so tests fill `answers_`
                        // before their first fetch. at() throws for a name that was not stored,
                        // where operator[] would quietly add an empty 200 answer.
                        const Answer& answer = answers_.at(req.matches[1].str());
                        // The wait comes before the response is filled in, so a client with a
                        // shorter deadline gives up with nothing received.
                        std::this_thread::sleep_for(answer.delay);
                        res.status = answer.status;
                        res.set_content(answer.body, "application/json");
                      });
    server_.Start();
  }

  // Runs one case through a new client and service, so no connection or setting carries over from
  // the case before.
  core::Result<std::vector<news::NewsItem>> Fetch(const std::string& name,
                                                  std::chrono::milliseconds deadline = 10s) {
    net::ClientOptions client;
    // The test server's certificate comes from its own authority, which the client has to be told
    // about for the TLS handshake to succeed.
    client.ca_file = server_.ca().ca_file();
    news::Service service(std::make_shared<net::HttpClient>(client),
                          news::Options{server_.url() + "/c/" + name, kHost, deadline});
    return service.FetchNews();
  }

  // Declared before the server and so destroyed after it: the handler reads this map for as long
  // as the server exists.
  std::map<std::string, Answer> answers_;
  testing_support::TestHttpsServer server_;
};

std::string Compact(const std::vector<news::NewsItem>& items) {
  // Starting from an explicit array makes an empty list come out as "[]"; a default value would be
  // written as "null".
  core::json::Value list = core::json::Value::array();
  for (const auto& item : items) list.push_back(news::ToJson(item));
  return core::json::WriteCompact(list);
}

TEST_F(FetchNewsTest, AnswersAndTheirLists) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the list as the page gets it
  };
  // In "ordered", ids 3, 10, 7 must come back as 10, 7, 3. Item 10 also shows that the title loses
  // its outer spaces but keeps the inner double one, and that the second picture wins because it
  // is on the preferred host. Item 7 has neither content nor date and gets empty strings.
  const std::vector<Case> cases = {
      {"empty", "[]", "[]"},
      {"null", "null", "[]"},
      {"ordered",
       R"([{"id": 3, "title": "Three", "content": "<img src=\"https://a.example/3.png\">",
            "created_at": "2025-01-10T18:00:00Z", "thumbnail": "t"},
           {"id": 10, "title": "  Winter  festival  ", "created_at": "2025-12-12",
            "content": "<img src=\"https://a.example/x.png\"><img src=\"https://images.kestrune.example/10.png\">"},
           {"id": 7, "title": "Seven"}])",
       R"([{"id":10,"title":"Winter  festival","imageUrl":"https://images.kestrune.example/10.png","created_at":"2025-12-12"},)"
       R"({"id":7,"title":"Seven","imageUrl":"","created_at":""},)"
       R"({"id":3,"title":"Three","imageUrl":"https://a.example/3.png","created_at":"2025-01-10T18:00:00Z"}])"},
      // Nothing is dropped, not even an item without number or title; unknown keys are ignored.
      {"bare", R"([{"extra": true}])", R"([{"id":0,"title":"","imageUrl":"","created_at":""}])"},
      // Only the first JSON value is read.
      {"trailing", R"([{"id": 1, "title": "One"}] <html>garbage)",
       R"([{"id":1,"title":"One","imageUrl":"","created_at":""}])"},
  };
  // All answers are stored before the first request, so the map does not change while the server
  // reads it.
  for (const Case& c : cases) answers_[c.name] = {200, c.body};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = Fetch(c.name);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_THAT(items, IsOk());
    EXPECT_EQ(Compact(*items), c.expected);
  }
}

TEST_F(FetchNewsTest, FailuresAreLoggedAndReturned) {
  // A plain string given for a matcher demands the exact text; HasSubstr and StartsWith are used
  // where the message includes wording from a library.
  struct Case {
    const char* name;
    Answer answer;
    ::testing::Matcher<std::string> error;
    ::testing::Matcher<std::string> log;
  };
  // The first four cases arrive with status 200 and fail while being decoded. "broken" sends a
  // valid empty list with status 500, which shows that the status alone is enough to refuse an
  // answer. "slow" would be a good answer too, but it comes after 1500 ms.
  const std::vector<Case> cases = {
      {"object",
       {200, R"({"id": 1})"},
       "cannot read news: expected an array, found an object",
       "Failed to decode news response: cannot read news: expected an array, found an object"},
      {"floatid",
       {200, R"([{"id": 1.5}])"},
       "cannot read news item.id: expected an integer, found 1.5",
       StartsWith("Failed to decode news response: ")},
      {"cut",
       {200, R"([{"id": 1, "ti)"},
       HasSubstr("parse error"),
       StartsWith("Failed to decode news response: ")},
      {"empty",
       {200, ""},
       HasSubstr("parse error"),
       StartsWith("Failed to decode news response: ")},
      {"missing",
       {404, "<html>not here</html>"},
       "unexpected news status code: 404",
       "Unexpected news status code: 404"},
      {"broken",
       {500, "[]"},
       "unexpected news status code: 500",
       "Unexpected news status code: 500"},
      {"slow", {200, "[]", 1500ms}, HasSubstr("timed out"), StartsWith("Failed to fetch news: ")},
  };
  for (const Case& c : cases) answers_[c.name] = c.answer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line logged by an earlier case cannot satisfy this one's
    // check.
    testing_support::LogCapture log;
    // The 1200 ms limit checked below lies between the 400 ms deadline and the slow answer's 1500
    // ms, so a fetch that waited for the answer would fail the test.
    const auto started = std::chrono::steady_clock::now();
    auto items = Fetch(c.name, 400ms);
    EXPECT_THAT(items, IsErrorWithMessage(c.error));
    EXPECT_THAT(log.Lines(), Contains(c.log));
    // The deadline holds for the slow server too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  }
}

// An answer that never ends, or one that inflates far beyond its size on the wire (the server
// compresses it for a client that offers gzip), stops at the bound on the decoded body instead
// of filling memory until the deadline.
TEST_F(FetchNewsTest, AnOversizedAnswerStopsAtTheBound) {
  // Twice the limit, 16 MiB of spaces, which compress to very little. The status is 200, so the
  // size is what ends the fetch; the expected message also shows that the body did not get as far
  // as the JSON parser.
  answers_["huge"] = {200, std::string(static_cast<std::size_t>(news::kMaxNewsBytes) * 2, ' ')};
  testing_support::LogCapture log;
  EXPECT_THAT(Fetch("huge"), IsErrorWithMessage("response body exceeds the limit of 8 MiB"));
  EXPECT_THAT(log.Lines(),
              Contains("Failed to fetch news: response body exceeds the limit of 8 MiB"));
}

TEST(FetchNewsRequestTest, AnAddressThatCannotBeSentFailsBeforeAnyExchange) {
  testing_support::LogCapture log;
  // The space in "a b" makes the address invalid. Nothing listens for this test; the expected
  // error is the one from the address check, not one from a failed connection.
  news::Service service(std::make_shared<net::HttpClient>(),
                        news::Options{"https://cdn.example/a b", kHost});
  EXPECT_THAT(service.FetchNews(), IsErrorWithMessage(HasSubstr("invalid news address")));
  EXPECT_THAT(log.Lines(), Contains(StartsWith("Failed to create news request: ")));
}

}  // namespace
