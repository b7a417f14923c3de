// App's support report and what it is made of.
#include "app/support_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "logger/logger.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8_path.hpp"

namespace app {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Shorter secrets would redact ordinary words; every secret the launcher holds is longer.
constexpr std::size_t kShortestSecret = 6;

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string UrlSafe(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The parts of the Base64 of any text that holds `secret` which do not depend on what stands
// around it: for each of the three alignments, the characters made only of the secret's bytes.
std::vector<std::string> Base64Forms(const std::string& secret) {
  std::vector<std::string> forms;
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = core::base64::Encode(std::string(shift, '\0') + secret);
    const std::size_t bytes = shift + secret.size();
    // Characters of whole groups only: the first group is shared with what stands before when
    // shifted, the last one with what follows when the length is not a multiple of three.
    const std::size_t begin = shift == 0 ? 0 : 4;
    std::size_t end = bytes / 3 * 4;
    if (end <= begin + 4) continue;
    forms.push_back(encoded.substr(begin, end - begin));
    // The whole encoding, padding included, when the secret is all that was encoded.
    if (shift == 0) forms.push_back(encoded);
  }
  std::vector<std::string> all = forms;
  for (const std::string& form : forms) all.push_back(UrlSafe(form));
  return all;
}

// JSON-escaped, without the quotes.
std::string JsonEscaped(const std::string& text) {
  const std::string quoted = core::json::WriteCompact(core::json::Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The home folder where it is a whole path part: followed by a separator, a quote or the end.
void ShowHomeAsTilde(std::string& text, const std::string& home) {
  if (home.size() < 2) return;
  for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
    const std::size_t after = at + home.size();
    const char next = after < text.size() ? text[after] : '\0';
    if (next == '\0' || next == '/' || next == '\\' || next == '"' || next == '\'' ||
        next == '\n' || next == ' ') {
      text.replace(at, home.size(), "~");
    }
  }
}

}  // namespace

std::string ComposeSupportReport(const SupportFacts& facts) {
  std::string out = "Kestrune Launcher support report\n";
  out += fmt::format("Version: {} ({})\n", facts.version, facts.build);
  out += fmt::format("Operating system: {}\n", facts.operating_system);
  out += "\nSettings in effect:\n";
  for (const std::string& line : facts.settings) out += "  " + line + "\n";
  out += "Environment overrides: ";
  if (facts.environment_overrides.empty())
    out += "none\n";
  else {
    out += "\n";
    for (const std::string& line : facts.environment_overrides) out += "  " + line + "\n";
  }
  out += "\nGame folder: " + facts.game_folder + "\n";
  out += "Free space: " + facts.free_space + "\n";
  out += "Files in the local manifest: " + facts.manifest_files + "\n";
  out += "Last update check: " + facts.last_check + "\n";
  out += "Running game clients: " + facts.running_clients + "\n";
  out += fmt::format("\nLast {} log lines:\n", facts.log_lines.size());
  for (const std::string& line : facts.log_lines) out += line;
  return out;
}

std::string RedactSupportReport(std::string text, const std::vector<std::string>& secrets,
                                const std::string& home) {
  // The longest first, so that a secret inside another is not left half done.
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    forms.push_back(secret);
    forms.push_back(JsonEscaped(secret));
    for (std::string& form : Base64Forms(secret)) forms.push_back(std::move(form));
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    if (form.size() >= kShortestSecret) ReplaceAll(text, form, kRedacted);
  }
  // Fields that hold a secret whatever it is: "password=...", "refresh_token": "...",
  // "Authorization: Bearer ...", "session_id ...".
  static const std::regex kField(
      R"re(((?:password|passwd|pwd|token|refreshtoken|refresh_token|gametoken|game_token|session|sessionid|session_id|secret|key|authorization)["']?\s*[:=]\s*["']?(?:bearer\s+)?)[^\s"'&,;}\]]+)re",
      std::regex::icase);
  text = std::regex_replace(text, kField, "$1" + std::string(kRedacted));
  static const std::regex kBearer(R"re((bearer\s+)[A-Za-z0-9._~+/=-]+)re", std::regex::icase);
  text = std::regex_replace(text, kBearer, "$1" + std::string(kRedacted));
  ShowHomeAsTilde(text, home);
  if (const std::string escaped = JsonEscaped(home); escaped != home) {
    ShowHomeAsTilde(text, escaped);
  }
  return text;
}

namespace {

// The last check's result, kept beside config.json so that a report made by a later start (the
// terminal's `report`) still has it. One short line; a file that is not is not read.
constexpr const char* kLastCheckFile = "last-check.txt";
constexpr std::int64_t kLastCheckMaxBytes = 4096;

}  // namespace

void App::RememberCheck(const core::Result<patchlist::UpdateInfo>& result) {
  std::string words;
  if (!result) {
    words = fmt::format("failed: {}", result.error().message());
  } else if (result->HasUpdates) {
    words = fmt::format("{} files need updating ({} bytes)", result->TotalFiles, result->TotalSize);
  } else {
    words = "up to date";
  }
  const std::tm now = platform::LocalTime(std::time(nullptr));
  words += fmt::format(" (at {:%Y/%m/%d %H:%M:%S})", now);
  std::replace(words.begin(), words.end(), '\n', ' ');
  // Only the report reads it: a file that cannot be written costs the next report this line.
  core::IgnoreError(platform::WriteFileAtomic(platform::PathFromUtf8(kLastCheckFile), words));
  core::MutexLock lock(last_check_mu_);
  last_check_ = std::move(words);
}

std::string App::GetSupportReport() {
  SupportFacts facts;
  facts.version = core::kLauncherVersion;
#ifdef NDEBUG
  facts.build = "release build";
#else
  facts.build = "debug build";
#endif
#ifdef __VERSION__
  facts.build += fmt::format(", compiler {}", __VERSION__);
#endif
  facts.operating_system = platform::OperatingSystemDescription();
  facts.settings = {
      "api: " + settings_.api_url,
      "cdn: " + settings_.cdn_url,
      "patch api: " + settings_.patch_api_url,
      "patch files: " + settings_.patch_files_url,
      "image host: " + settings_.image_host,
      "certificate authorities: " +
          (settings_.ca_file.empty() ? "the system's" : settings_.ca_file),
      "registry folder: " +
          (settings_.registry_dir.empty() ? "the system's" : settings_.registry_dir),
      "game runner: " + (settings_.game_runner.empty() ? "none" : settings_.game_runner),
      fmt::format("log file: {}", GetDebugEnabled() ? "on" : "off"),
  };
  facts.environment_overrides = settings_.from_environment;

  std::vector<std::string> secrets;
  if (auto config = RequireConfig(not_ready::kSettingsConfig)) {
    facts.settings.push_back(fmt::format("stored accounts: {}", config->Accounts.size()));
    for (const config::Account& account : config->Accounts) {
      secrets.push_back(account.RefreshToken);
    }
  }

  const std::string game_folder = ConfiguredGameFolder();
  facts.game_folder = game_folder.empty() ? "not configured" : game_folder;
  facts.free_space = "unknown";
  if (!game_folder.empty()) {
    auto free = platform::FreeSpace(platform::PathFromUtf8(game_folder));
    facts.free_space =
        free ? fmt::format("{} bytes", *free) : fmt::format("unknown ({})", free.error().message());
  }
  facts.manifest_files = "unknown";
  if (auto ready = RequireServices(not_ready::kManifest)) {
    if (auto list = (*ready)->manifest_store->Load(); !list) {
      facts.manifest_files = fmt::format("unreadable ({})", list.error().message());
    } else {
      facts.manifest_files = *list ? std::to_string((*list)->Entries.size()) : "no manifest";
    }
  }
  {
    core::MutexLock lock(last_check_mu_);
    facts.last_check = last_check_;
  }
  if (facts.last_check.empty()) {
    auto stored = platform::ReadFile(platform::PathFromUtf8(kLastCheckFile), kLastCheckMaxBytes);
    facts.last_check = stored && !stored->empty() && stored->find('\n') == std::string::npos
                           ? *stored + ", before this start"
                           : "none recorded";
  }
  auto clients = GetRunningGameClientCount();
  facts.running_clients =
      clients ? std::to_string(*clients) : fmt::format("unknown ({})", clients.error().message());
  facts.log_lines = logger::RecentLines();

  std::string home;
  if (auto dir = platform::UserHomeDir()) home = platform::Utf8FromPath(*dir);
  return RedactSupportReport(ComposeSupportReport(facts), secrets, home);
}

}  // namespace app
