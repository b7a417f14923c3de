// Keeping secrets out of what the launcher writes for people to read (the log, the support report,
// the last check's file). Two ways, used together:
//   - every secret this process holds or has held (tokens, session ids, passwords typed, the
//     interface token, credentials found in addresses) is remembered once, and each of its forms
//     is replaced wherever it appears: as is, JSON-escaped, Base64 (standard and URL-safe, at every
//     alignment inside a longer Base64 text), URL-encoded (however much an encoder leaves alone)
//     and hex in either case;
//   - patterns that hold a secret whatever it is: the user part of any URL, "key=value" and
//     "key": "value" for password, token, secret, session, key and authorization keys (a quoted
//     value whole), and a Bearer token.
// Both are RE2 expressions: time linear in the text and no recursion, so a long value cannot
// exhaust a thread's stack.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr std::string_view kRedacted = "[redacted]";

// Remembers `secret` for the rest of the process. Texts shorter than 6 bytes are ignored: they
// would redact ordinary words, and every secret the launcher holds is longer.
void RememberSecret(std::string_view secret);

// Remembers the user part of `address` ("user:password" of "https://user:password@host/") and
// its password, when it has one.
void RememberCredentialsIn(std::string_view address);

// `text` with every form of every remembered secret (and of `extra`) replaced by kRedacted.
std::string RedactKnownSecrets(std::string text, const std::vector<std::string>& extra = {});

// `text` with the values the patterns find replaced by kRedacted.
std::string RedactSecretPatterns(std::string text);

// Both.
std::string RedactSecrets(std::string text, const std::vector<std::string>& extra = {});

}  // namespace core
