// The support report: one text a player can hand to server staff when something goes wrong, with
// what they ask for first (version, system, settings, game folder, last check, running clients,
// the last log lines) and without anything that signs in: passwords, refresh tokens, game tokens,
// session ids and the data-protection key never leave the process, and the user's home folder is
// shown as "~".
#pragma once

#include <string>
#include <vector>

namespace app {

// What the report says, gathered by App::GetSupportReport.
struct SupportFacts {
  std::string version;
  std::string build;
  std::string operating_system;
  std::vector<std::string> settings;               // "name: value" lines
  std::vector<std::string> environment_overrides;  // "NAME=value"
  std::string game_folder;
  std::string free_space;
  std::string manifest_files;
  std::string last_check;
  std::string running_clients;
  std::vector<std::string> log_lines;  // each with its line break
};

// The report's text, not yet redacted.
std::string ComposeSupportReport(const SupportFacts& facts);

// `text` with every secret the process knows and every one of `secrets` replaced by "[redacted]"
// in each form it can take, the values that patterns find (core/redact.hpp), and `home` (when not
// empty) shown as "~".
std::string RedactSupportReport(std::string text, const std::vector<std::string>& secrets,
                                const std::string& home);

}  // namespace app
