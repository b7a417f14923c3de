#include "core/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"

namespace core {
namespace {

constexpr std::size_t kShortestSecret = 6;

std::string UrlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The parts of the Base64 of any text that holds `secret` which do not depend on what stands
// around it: for each of the three alignments, the characters made only of the secret's bytes;
// and the whole encoding, padding included, for when the secret is all that was encoded.
void AddBase64Forms(std::string_view secret, std::vector<std::string>& forms) {
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = base64::Encode(std::string(shift, '\0') + std::string(secret));
    const std::size_t begin = shift == 0 ? 0 : 4;
    const std::size_t end = (shift + secret.size()) / 3 * 4;
    if (end <= begin + 4) continue;
    forms.push_back(encoded.substr(begin, end - begin));
    if (shift == 0) forms.push_back(encoded);
  }
}

std::string JsonEscaped(std::string_view text) {
  const std::string quoted = json::WriteCompact(json::Value(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The secret percent-encoded, as an expression: every byte but a letter or a digit as %XX with
// either case of digits, an unreserved one ("-._~") also as itself, a space also as "+". Encoders
// differ in what they leave alone; this matches them all.
std::string UrlEncodedPattern(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      pattern += c;
      continue;
    }
    std::string choices = fmt::format("%{:02X}|%{:02x}", byte, byte);
    if (Unreserved(byte)) choices += "|" + RE2::QuoteMeta(std::string(1, c));
    if (c == ' ') choices += "|\\+";
    pattern += "(?:" + choices + ")";
  }
  return pattern;
}

std::string Hex(std::string_view text, bool upper) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += upper ? fmt::format("{:02X}", byte) : fmt::format("{:02x}", byte);
  }
  return out;
}

std::vector<std::string> SecretFormsOf(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.size() < kShortestSecret) return forms;
  forms.emplace_back(secret);
  forms.push_back(JsonEscaped(secret));
  forms.push_back(Hex(secret, false));
  forms.push_back(Hex(secret, true));
  std::vector<std::string> base64;
  AddBase64Forms(secret, base64);
  for (const std::string& form : base64) {
    forms.push_back(form);
    forms.push_back(UrlSafe(form));
  }
  std::erase_if(forms, [](const std::string& form) { return form.size() < kShortestSecret; });
  return forms;
}

// One expression that finds any form of any secret, the longest form first so that a secret
// inside another is not left half done.
std::shared_ptr<const RE2> CompileForms(const std::set<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    for (std::string& form : SecretFormsOf(secret)) forms.push_back(RE2::QuoteMeta(form));
    forms.push_back(UrlEncodedPattern(secret));
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  if (forms.empty()) return nullptr;
  std::string pattern;
  for (const std::string& form : forms) {
    if (!pattern.empty()) pattern += '|';
    pattern += form;
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // secrets are bytes, not always UTF-8
  options.set_max_mem(std::int64_t{64} << 20);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  return re->ok() ? re : nullptr;
}

class Registry {
 public:
  void Remember(std::string_view secret) {
    WriterLock lock(mu_);
    if (!secrets_.emplace(secret).second) return;
    compiled_ = CompileForms(secrets_);
  }
  std::shared_ptr<const RE2> compiled() {
    ReaderLock lock(mu_);
    return compiled_;
  }

 private:
  SharedMutex mu_;
  std::set<std::string> secrets_ GUARDED_BY(mu_);
  std::shared_ptr<const RE2> compiled_ GUARDED_BY(mu_);
};

Registry& TheRegistry() {
  static Registry* const kRegistry = new Registry();  // lives until the process ends
  return *kRegistry;
}

void ReplaceMatches(std::string& text, const RE2& re) {
  RE2::GlobalReplace(&text, re, std::string(kRedacted));
}

struct Patterns {
  RE2 userinfo;
  RE2 field;
  RE2 bearer;
};

const Patterns& ThePatterns() {
  static const Patterns* const kPatterns = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new Patterns{
        // scheme://user:password@host
        RE2(R"re(([a-z][a-z0-9+.-]*://)[^/\s@?#"']+@)re", options),
        // A key naming a secret (refresh_token, "password", Session ID, X-Bridge-Token), its
        // separator, and the value: a quoted one whole, or a run of non-separators.
        RE2(R"re(([a-z0-9_-]*(?:password|passwd|pwd|token|secret|session|key|authorization)[a-z0-9_-]*(?:\s+id)?["']?\s*[:=]\s*(?:bearer\s+)?)(\[redacted\]|"(?:[^"\\]|\\.)*"|'[^']*'|[^\s"'&,;}\]]+))re",
            options),
        RE2(R"re((bearer\s+)[a-z0-9._~+/=-]+)re", options),
    };
  }();
  return *kPatterns;
}

// The value of a field match: a quoted one keeps its quotes.
void RedactFields(std::string& text, const RE2& field) {
  std::string out;
  re2::StringPiece rest = text;
  re2::StringPiece key, value;
  bool changed = false;
  while (RE2::PartialMatch(rest, field, &key, &value)) {
    const std::size_t at = static_cast<std::size_t>(key.data() - rest.data());
    out.append(rest.data(), at);
    out.append(key.data(), key.size());
    const bool quoted = value.size() >= 2 && (value[0] == '"' || value[0] == '\'');
    if (quoted) out += value[0];
    out.append(kRedacted);
    if (quoted) out += value[0];
    rest.remove_prefix(at + key.size() + value.size());
    changed = true;
  }
  if (!changed) return;
  out.append(rest.data(), rest.size());
  text = std::move(out);
}

}  // namespace

void RememberSecret(std::string_view secret) {
  if (secret.size() < kShortestSecret) return;
  TheRegistry().Remember(secret);
}

void RememberCredentialsIn(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = rest.substr(0, at);
  RememberSecret(userinfo);
  if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    RememberSecret(userinfo.substr(colon + 1));
  }
}

std::string RedactKnownSecrets(std::string text, const std::vector<std::string>& extra) {
  if (const auto known = TheRegistry().compiled()) ReplaceMatches(text, *known);
  if (!extra.empty()) {
    std::set<std::string> secrets;
    for (const std::string& secret : extra) {
      if (secret.size() >= kShortestSecret) secrets.insert(secret);
    }
    if (const auto forms = CompileForms(secrets)) ReplaceMatches(text, *forms);
  }
  return text;
}

std::string RedactSecretPatterns(std::string text) {
  const Patterns& patterns = ThePatterns();
  RE2::GlobalReplace(&text, patterns.userinfo, "\\1" + std::string(kRedacted) + "@");
  RedactFields(text, patterns.field);
  RE2::GlobalReplace(&text, patterns.bearer, "\\1" + std::string(kRedacted));
  return text;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& extra) {
  return RedactSecretPatterns(RedactKnownSecrets(std::move(text), extra));
}

}  // namespace core
