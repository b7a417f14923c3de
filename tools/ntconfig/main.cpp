// A stand-in for the game's configuration tool (NtConfig.exe) that runs on this machine: each
// start appends one JSON line to "ntconfig-stand-in.log" in its working directory, holding that
// directory, its arguments and the KESTRUNE_* variables of its environment, and exits. The demo
// places it into its game folder under the tool's name; the tests start it through the launcher.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/json.hpp"

int main(int argc, char** argv, char** envp) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  core::json::Value record = {{"working_directory", ec ? "" : cwd.string()},
                              {"arguments", core::json::Value::array()},
                              {"environment", core::json::Value::object()}};
  for (int i = 1; i < argc; ++i) record["arguments"].push_back(argv[i]);
  // Only the launcher's own settings: the rest of an environment may hold anybody's secrets.
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    if (entry.starts_with("KESTRUNE_") && equals != std::string_view::npos) {
      record["environment"][std::string(entry.substr(0, equals))] =
          std::string(entry.substr(equals + 1));
    }
  }
  std::ofstream log("ntconfig-stand-in.log", std::ios::app);
  log << core::json::WriteCompact(record) << '\n';
  if (!log.flush()) {
    std::fputs("ntconfig stand-in: cannot write ntconfig-stand-in.log\n", stderr);
    return 1;
  }
  std::puts("NosTale configuration (stand-in): nothing to configure.");
  return 0;
}
