/*
 * Pins down the exact observable behaviour of the core helpers: error texts and codes, JSON bytes,
 * Base64, digests, text folding and settings read from the environment. The error tests drive the
 * propagation macros through small functions, and the JSON reader tests pass parsed text through
 * one shared helper into a record with recognisable defaults. Broad rules are tables whose rows
 * are traced by their input, so a failure names its row. The settings test changes the process
 * environment, so it needs a run in which none of those variables is already set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// Carries a specific code besides its text, so the wrapping test can tell whether the code
// survives added context.
core::Status FailingStep() {
  return core::Fail(core::Error("disk full", core::ErrorCode::kPermission));
}
core::Result<int> Number(bool good) {
  if (!good) return core::Fail("no number");
  return 42;
}

// The macros return from the function that contains them, so each form under test needs a function
// of its own.
core::Status WrapsWithContext() {
  RETURN_IF_ERROR(FailingStep(), "failed to write config file");
  return {};
}
// Adding one shows that execution went on past the macro with the assigned value: 42 becomes 43.
core::Result<int> AssignsOrWraps(bool good) {
  ASSIGN_OR_RETURN(int n, Number(good), "failed to count");
  return n + 1;
}
core::Result<int> AssignsOrPasses(bool good) {
  ASSIGN_OR_RETURN(int n, Number(good));
  return n;
}

TEST(ErrorTest, WrapJoinsMessagesAndKeepsCauseAndCode) {
  auto status = WrapsWithContext();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to write config file: disk full");
  // The joined text is for display; the cause still holds the inner message alone, without the
  // context.
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().cause()->message(), "disk full");
  EXPECT_TRUE(status.error().is(core::ErrorCode::kPermission));
  // Guards against a code check that would answer yes to any code.
  EXPECT_FALSE(status.error().is(core::ErrorCode::kTimeout));

  EXPECT_EQ(*AssignsOrWraps(true), 43);
  EXPECT_THAT(AssignsOrWraps(false), IsErrorWithMessage("failed to count: no number"));
  EXPECT_THAT(AssignsOrPasses(false), IsErrorWithMessage("no number"));
}

TEST(JsonWriterTest, IndentedLayout) {
  core::json::Value v = core::json::Value::object();
  v["flag"] = false;
  v["text"] = "C:\\Games\\<Nos> & \"more\"";
  v["empty"] = core::json::Value::array();
  v["absent"] = nullptr;
  v["list"] = core::json::Value::array({core::json::Value::object({{"a", 1}})});
  EXPECT_EQ(core::json::WriteIndented(v),
            "{\n"
            "  \"flag\": false,\n"
            "  \"text\": \"C:\\\\Games\\\\\\u003cNos\\u003e \\u0026 \\\"more\\\"\",\n"
            "  \"empty\": [],\n"
            "  \"absent\": null,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"a\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, CompactEscapesAndReplacesInvalidUtf8) {
  core::json::Value v = core::json::Value::object();
  v["k<"] = "line\u2028sep";
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one oversized escape.
  v["bad"] = std::string(
      "a\xff"
      "b");
  // U+2028 is written as an escape, while the invalid byte 0xFF becomes U+FFFD in raw UTF-8 (EF BF
  // BD). Keys are escaped like values.
  EXPECT_EQ(core::json::WriteCompact(v),
            "{\"k\\u003c\":\"line\\u2028sep\",\"bad\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// No field starts out false, zero or empty, so a default that was kept can be told from a value
// that was cleared.
struct Record {
  bool flag = true;
  std::string name = "default";
  std::int64_t size = 7;
  std::vector<std::string> tags{"keep"};
};

// The chained reads report no result one by one; whatever went wrong is collected in the reader
// and returned at the end.
core::Status ReadRecord(const core::json::Value& v, Record& r,
                        core::json::KeyMatch match = core::json::KeyMatch::kExact) {
  core::json::ObjectReader reader(v, "record", match);
  reader.Read("flag", r.flag).Read("name", r.name).Read("size", r.size).Read("tags", r.tags);
  return reader.status();
}

TEST(JsonReaderTest, StrictTypesAndDefaults) {
  struct Case {
    const char* json;
    const char* error;  // "" when the read succeeds
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change it. Unknown keys are ignored, 1.5 is refused rather than cut to 1, and a bad
  // array element is named by its index.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"flag": null, "name": null, "size": null})", ""},
      {R"({"flag": false, "name": "x", "size": 9007199254740993, "extra": [1]})", ""},
      {R"({"flag": "true"})", "cannot read record.flag: expected a boolean, found a string"},
      {R"({"name": 5})", "cannot read record.name: expected a string, found a number"},
      {R"({"size": 1.5})", "cannot read record.size: expected an integer, found 1.5"},
      {R"({"size": "12"})", "cannot read record.size: expected an integer, found a string"},
      {R"({"tags": {}})", "cannot read record.tags: expected an array, found an object"},
      {R"({"tags": ["a", 1]})", "cannot read record.tags[1]: expected a string, found a number"},
      {R"([])", "cannot read record: expected an object, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    // The parse result is dereferenced unchecked, so every row must be well-formed JSON, even
    // those whose read should fail.
    auto status = ReadRecord(*core::json::Parse(c.json), r);
    if (*c.error == '\0') {
      EXPECT_THAT(status, IsOk());
    } else {
      EXPECT_THAT(status, IsErrorWithMessage(std::string(c.error)));
    }
  }
  // An explicit null empties the list, dropping "keep", whereas the absent name leaves its default
  // alone.
  Record r;
  ASSERT_THAT(ReadRecord(*core::json::Parse(R"({"tags": null, "size": 9007199254740993})"), r),
              IsOk());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.size, 9007199254740993);
  EXPECT_EQ(r.name, "default");
}

TEST(JsonReaderTest, CaseInsensitiveKeysPreferExactMatch) {
  Record r;
  ASSERT_THAT(ReadRecord(*core::json::Parse(R"({"NAME": "upper", "Flag": false})"), r,
                         core::json::KeyMatch::kCaseInsensitive),
              IsOk());
  EXPECT_EQ(r.name, "upper");
  EXPECT_FALSE(r.flag);
  // With both spellings present the exact one wins, although "NAME" comes first in the text.
  Record exact;
  ASSERT_THAT(ReadRecord(*core::json::Parse(R"({"NAME": "upper", "name": "lower"})"), exact,
                         core::json::KeyMatch::kCaseInsensitive),
              IsOk());
  EXPECT_EQ(exact.name, "lower");
  // Under the default exact matching "NAME" is just an unknown key: the read succeeds and the
  // default stays.
  Record strict;
  ASSERT_THAT(ReadRecord(*core::json::Parse(R"({"NAME": "upper"})"), strict), IsOk());
  EXPECT_EQ(strict.name, "default");
}

TEST(JsonReaderTest, ParseErrorsCarryTheParsersMessageWithoutItsPrefix) {
  auto parsed = core::json::Parse("{\"a\": ");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("syntax error"));
  EXPECT_THAT(parsed.error().message(), ::testing::Not(HasSubstr("[json.exception")));
}

TEST(Base64Test, RoundTripsAndRejectsNonCanonicalText) {
  // Lengths zero to six go through each padding case: "f" needs two signs, "fo" one and "foo"
  // none.
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
    EXPECT_EQ(core::base64::Decode(core::base64::Encode(bytes)), bytes);
  }
  EXPECT_EQ(core::base64::Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(core::base64::Encode("fo"), "Zm8=");
  // In turn: missing padding, a character outside the alphabet, a lone character holding just 6
  // bits, data after padding, and leftover bits that are not zero. In "Zm9=" the 9 stands for 61
  // (111101), whose last two bits must be 00; the canonical form is "Zm8=".
  for (const char* bad : {"Zm8", "Zm9v!mFy", "Z===", "Zm=v", "Zm9=", "plain-token-value"}) {
    EXPECT_EQ(core::base64::Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace

namespace {

TEST(DigestTest, KnownAnswersWholeAndInPieces) {
  EXPECT_EQ(core::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(core::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Splitting the input, even with an empty piece between, must give the same digest as "abc" in
  // one go.
  core::Digest pieces(core::Digest::kSha1);
  pieces.Update("a");
  pieces.Update("");
  pieces.Update("bc");
  EXPECT_EQ(pieces.HexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace

#include "core/text.hpp"

namespace {

TEST(TextTest, EqualFoldFollowsUnicodeSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Simple folding maps one code point to one, so "ß" does not match "SS". Invalid bytes are
  // compared as they are: 0xFF and 0xFE differ, which they would not if both were replaced first.
  const Case cases[] = {
      {"Alice", "aLICE", true},     {"Ärger", "äRGER", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true}, {"Привет", "пРИВЕТ", true},
      {"alice", "alice2", false},   {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},    {"", "", true},
      {"straße", "STRASSE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(core::TrimSpace(" \t folder \n"), "folder");
  EXPECT_EQ(core::TrimSpace("   "), "");
}

}  // namespace

// A development build takes each variable and names it with its value, so that nobody points a
// launcher elsewhere silently; the flags read "0" as off.
TEST(SettingsTest, ADevelopmentBuildTakesAndAnnouncesEveryVariable) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const core::Settings&)> taken;
  };
  const std::vector<Case> cases = {
      {"KESTRUNE_API_URL", "https://api.test//",
       [](auto& s) { return s.api_url == "https://api.test"; }},
      {"KESTRUNE_CDN_URL", "https://cdn.test",
       [](auto& s) { return s.cdn_url == "https://cdn.test"; }},
      {"KESTRUNE_PATCH_API_URL", "https://p.test",
       [](auto& s) { return s.patch_api_url == "https://p.test"; }},
      {"KESTRUNE_PATCH_FILES_URL", "https://f.test",
       [](auto& s) { return s.patch_files_url == "https://f.test"; }},
      {"KESTRUNE_IMAGE_HOST", "img.test", [](auto& s) { return s.image_host == "img.test"; }},
      {"KESTRUNE_CA_FILE", "/ca.pem", [](auto& s) { return s.ca_file == "/ca.pem"; }},
      {"KESTRUNE_REGISTRY_DIR", "/reg", [](auto& s) { return s.registry_dir == "/reg"; }},
      {"KESTRUNE_GAME_RUNNER", "wine", [](auto& s) { return s.game_runner == "wine"; }},
      {"KESTRUNE_APP_BROWSER", "/browser", [](auto& s) { return s.app_browser == "/browser"; }},
      {"KESTRUNE_TEST_HOOKS", "1", [](auto& s) { return s.test_hooks; }},
      {"KESTRUNE_SHELL_DEBUG", "0", [](auto& s) { return s.shell_debug == false; }},
      {"KESTRUNE_WINDOW", "app", [](auto& s) { return s.window == "app"; }},
  };
  // A variable left over from outside would be announced along with the one under test and break
  // the count of one below.
  if (!core::Settings::FromEnvironment().ignored_environment.empty() ||
      !core::Settings::FromEnvironment().from_environment.empty()) {
    GTEST_SKIP() << "KESTRUNE_* variables are set for the test run";
  }
  // A variable added to the settings without a row here fails at this point.
  ASSERT_EQ(core::Settings::VariableNames().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop; if the variable outlasted it, the next pass would find two
    // announced.
    testing_support::ScopedEnv set(c.name, std::string(c.value));
    const core::Settings read = core::Settings::FromEnvironment();
    EXPECT_TRUE(c.taken(read));
    ASSERT_EQ(read.from_environment.size(), 1u);
    EXPECT_TRUE(read.from_environment[0].starts_with(std::string(c.name) + "="));
    EXPECT_TRUE(read.ignored_environment.empty());
  }
  // Not every text other than "0" switches a flag on: "yes" leaves the hooks off.
  testing_support::ScopedEnv hooks("KESTRUNE_TEST_HOOKS", std::string("yes"));
  testing_support::ScopedEnv debug("KESTRUNE_SHELL_DEBUG", std::string("1"));
  const core::Settings read = core::Settings::FromEnvironment();
  EXPECT_FALSE(read.test_hooks);
  EXPECT_EQ(read.shell_debug, true);
}
