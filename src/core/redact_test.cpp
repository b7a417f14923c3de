#include "core/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"

#include "tests/support/system.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each kind of secret the launcher holds, with characters that JSON, URLs and Base64 treat
// specially; remembered once for the whole test program.
const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> kSecrets = [] {
    std::vector<std::string> secrets = {
        "hunter2 Passw\"rd\\x/+?&=%",                             // a password typed at sign-in
        "rt_9f8e7d6c5b4a39281706f5e4d3c2b1a0",                    // a refresh token
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",      // an access token
        "gt.6f1e-4a2b~game+token/==",                             // a game token
        "0b5f6c8e-2d1a-4c3b-9e7f-1a2b3c4d5e6f",                   // a session id
        "Zk9vQmFyQmF6UXV4",                                       // the interface token
        std::string("\x8f\x01\xfe key bytes \x7f\x00\x10!", 18),  // raw bytes
    };
    for (const std::string& secret : secrets) core::RememberSecret(secret);
    return secrets;
  }();
  return kSecrets;
}

std::string Base64Inside(const std::string& prefix, const std::string& secret) {
  return core::base64::Encode(prefix + secret + "tail");
}

// Every encoding a secret can reach a log line or a server message in.
struct Encoding {
  const char* name;
  std::function<std::string(const std::string&)> encode;
  // The part of the encoded text that must not survive (an encoding inside a longer Base64 text
  // shares its edges with the text around it).
  std::function<std::string(const std::string&)> must_go;
};

std::string UrlEncoded(const std::string& secret, const char* digits) {
  std::string out;
  for (const char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

std::string Hex(const std::string& secret, const char* digits) {
  std::string out;
  for (const char c : secret) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

const std::vector<Encoding>& Encodings() {
  const auto same = [](const std::string& text) { return text; };
  const auto inner = [](const std::string& prefix) {
    return [prefix](const std::string& secret) {
      const std::string blob = Base64Inside(prefix, secret);
      return blob.substr(4, blob.size() - 8);
    };
  };
  static const std::vector<Encoding> kEncodings = {
      {"as is", same, same},
      {"JSON-escaped",
       [](const std::string& s) {
         const std::string quoted = core::json::WriteCompact(core::json::Value(s));
         return quoted.substr(1, quoted.size() - 2);
       },
       nullptr},
      {"Base64", [](const std::string& s) { return core::base64::Encode(s); }, nullptr},
      {"Base64 inside, offset 0", [](const std::string& s) { return Base64Inside("", s); },
       inner("")},
      {"Base64 inside, offset 1", [](const std::string& s) { return Base64Inside("a", s); },
       inner("a")},
      {"Base64 inside, offset 2", [](const std::string& s) { return Base64Inside("ab", s); },
       inner("ab")},
      {"URL-safe Base64",
       [](const std::string& s) {
         std::string b = core::base64::Encode(s);
         for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return b;
       },
       nullptr},
      {"URL-encoded, upper case",
       [](const std::string& s) { return UrlEncoded(s, "0123456789ABCDEF"); }, nullptr},
      {"URL-encoded, lower case",
       [](const std::string& s) { return UrlEncoded(s, "0123456789abcdef"); }, nullptr},
      {"URL-encoded, everything but letters and digits",
       [](const std::string& s) {
         std::string out;
         for (const char c : s) {
           const auto byte = static_cast<unsigned char>(c);
           out += std::isalnum(byte) ? std::string(1, c)
                                     : std::string("%") + "0123456789ABCDEF"[byte >> 4] +
                                           "0123456789ABCDEF"[byte & 15];
         }
         return out;
       },
       nullptr},
      {"hex, lower case", [](const std::string& s) { return Hex(s, "0123456789abcdef"); }, nullptr},
      {"hex, upper case", [](const std::string& s) { return Hex(s, "0123456789ABCDEF"); }, nullptr},
  };
  return kEncodings;
}

// Every remembered secret in every encoding, inside a server message as the log would get it, is
// gone from what the redaction returns.
TEST(RedactTest, EveryKnownSecretGoesInEveryEncoding) {
  for (const std::string& secret : Secrets()) {
    for (const Encoding& encoding : Encodings()) {
      const std::string encoded = encoding.encode(secret);
      const std::string line = "server said: error 401 (" + encoded + ") for the request";
      const std::string redacted = core::RedactKnownSecrets(line);
      const std::string gone = encoding.must_go ? encoding.must_go(secret) : encoded;
      EXPECT_THAT(redacted, Not(HasSubstr(gone)))
          << encoding.name << " of " << ::testing::PrintToString(secret);
      EXPECT_THAT(redacted, HasSubstr("server said: error 401 ("));
      EXPECT_THAT(redacted, HasSubstr(core::kRedacted));
    }
  }
  // A secret handed for one call only is treated the same, and ordinary words stay.
  EXPECT_EQ(core::RedactKnownSecrets("typed pa55word-once here", {"pa55word-once", "short"}),
            "typed [redacted] here");
  EXPECT_EQ(core::RedactKnownSecrets("nothing secret in a short word"),
            "nothing secret in a short word");
}

// Values that hold a secret whatever it is.
TEST(RedactTest, PatternsFindSecretsNobodyToldOf) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"Using KESTRUNE_API_URL=https://user:pass@api.test/v1",
       "Using KESTRUNE_API_URL=https://[redacted]@api.test/v1"},
      {"api: https://ayla@cdn.test", "api: https://[redacted]@cdn.test"},
      {"password=letmein&user=ayla", "password=[redacted]&user=ayla"},
      {R"({"refreshToken": "abc.def"})", R"({"refreshToken": "[redacted]"})"},
      {R"(password: "correct horse battery")", R"(password: "[redacted]")"},
      {R"(secret='two words')", R"(secret='[redacted]')"},
      {R"({"password":"a\"b c"})", R"({"password":"[redacted]"})"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
      {"sent bearer eyJ0eXAi.x.y", "sent bearer [redacted]"},
      {"Session ID: 0b5f6c8e-aaaa", "Session ID: [redacted]"},
      {"X-Bridge-Token: 0011aabb", "X-Bridge-Token: [redacted]"},
      {"api_key=k1,other=1", "api_key=[redacted],other=1"},
      {"token=[redacted] stays", "token=[redacted] stays"},
      {"session_id 42 ended", "session_id 42 ended"},  // no separator: no value to hide
      {"Refreshing authentication tokens for all accounts...",
       "Refreshing authentication tokens for all accounts..."},
      {"see https://api.test/news?id=3", "see https://api.test/news?id=3"},
      {"mail me: ayla@example.test", "mail me: ayla@example.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::RedactSecretPatterns(c.text), c.expected) << c.text;
}

// RE2 has no backtracking and no recursion: a megabyte-long value is redacted on a thread with a
// small stack, where a backtracking engine overflowed it.
TEST(RedactTest, AMegabyteValueOnASmallStack) {
  const std::string text =
      "token=" + std::string(1 << 20, 'x') + " password: \"" + std::string(1 << 20, 'y') + "\" end";
  std::string redacted;
  const auto work = [&] { redacted = core::RedactSecrets(text, {std::string(5000, 'z')}); };
  testing_support::RunOnSmallStack(256 * 1024, work);
  EXPECT_EQ(redacted, "token=[redacted] password: \"[redacted]\" end");
}

}  // namespace
