#include "app/support_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every kind of secret the launcher holds, with characters JSON escapes.
const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> kSecrets = {
      "hunter2-Passw\"rd\\x",                                   // a password
      "rt_9f8e7d6c5b4a39281706f5e4d3c2b1a0",                    // a refresh token
      "gt.eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.sig",                 // a game token
      "sess-1234567890abcdef",                                  // a session id
      std::string("\x8f\x01\xfe key bytes \x7f\x00\x10!", 18),  // the data-protection key
  };
  return kSecrets;
}

// Every form a secret takes in what the launcher writes.
std::vector<std::string> Forms(const std::string& secret) {
  const std::string json = core::json::WriteCompact(core::json::Value(secret));
  return {secret, json.substr(1, json.size() - 2), core::base64::Encode(secret)};
}

// The report built from facts that hold every secret in every form, in log lines, settings and
// inside longer Base64 texts at each alignment, says none of them in any form.
TEST(SupportReportTest, NoSecretSurvivesInAnyForm) {
  const std::string home = "/home/ayla";
  app::SupportFacts facts;
  facts.version = "1.4.0";
  facts.operating_system = "Linux";
  facts.game_folder = home + "/Games/Kestrune";
  facts.settings = {"api: https://api.example.test"};
  for (const std::string& secret : Secrets()) {
    for (const std::string& form : Forms(secret)) {
      facts.log_lines.push_back("[2026-12-15 04:22:02.123] got " + form + " back\n");
    }
    for (const char* prefix : {"", "a", "ab"}) {
      facts.log_lines.push_back("blob " + core::base64::Encode(prefix + secret + "tail") + "\n");
    }
    facts.log_lines.push_back(R"(body {"refresh_token":")" + Forms(secret)[1] + "\"}\n");
  }
  facts.environment_overrides = {"KESTRUNE_API_URL=https://api.example.test"};
  const std::string report =
      app::RedactSupportReport(app::ComposeSupportReport(facts), Secrets(), home);
  for (const std::string& secret : Secrets()) {
    for (const std::string& form : Forms(secret)) {
      EXPECT_THAT(report, Not(HasSubstr(form))) << "form of " << ::testing::PrintToString(secret);
    }
    // A Base64 text holding the secret at any alignment decodes to something without it.
    for (const char* prefix : {"", "a", "ab"}) {
      const std::string blob = core::base64::Encode(prefix + secret + "tail");
      EXPECT_THAT(report, Not(HasSubstr(blob.substr(4, blob.size() - 8))));
    }
  }
  EXPECT_THAT(report, Not(HasSubstr(home)));
  EXPECT_THAT(report, HasSubstr("Game folder: ~/Games/Kestrune\n"));
  EXPECT_THAT(report, HasSubstr("KESTRUNE_API_URL=https://api.example.test"));
  EXPECT_THAT(report, HasSubstr("[redacted]"));
}

// Field values that name a secret are redacted even when the secret was not known; ordinary text,
// a home folder's namesake and short words are left as they are.
TEST(SupportReportTest, SecretFieldsGoAndTheRestStays) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"password=letmein&user=ayla", "password=[redacted]&user=ayla"},
      {R"({"refreshToken": "abc.def"})", R"({"refreshToken": "[redacted]"})"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
      {"session_id 42 ended", "session_id 42 ended"},  // no value given: nothing to hide
      {"X-Bridge-Token: 0011aabb", "X-Bridge-Token: [redacted]"},
      {"Refreshing authentication tokens for all accounts...",
       "Refreshing authentication tokens for all accounts..."},
      {"/home/aylax/file and /home/ayla/file and /home/ayla", "/home/aylax/file and ~/file and ~"},
      // Addresses with credentials, as the settings, the overrides and the log show them.
      {"  api: https://user:pass@api.test\n  KESTRUNE_CDN_URL=https://u:p@cdn.test\n",
       "  api: https://[redacted]@api.test\n  KESTRUNE_CDN_URL=https://[redacted]@cdn.test\n"},
      {R"(login failed: {"password": "correct horse"})",
       R"(login failed: {"password": "[redacted]"})"},
      {"Session ID: 6f1e0b5f-2d1a-4c3b-9e7f-1a2b3c4d5e6f", "Session ID: [redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::RedactSupportReport(c.text, {"short"}, "/home/ayla"), c.expected);
  }
}

}  // namespace
