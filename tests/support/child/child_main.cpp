// A small program the tests start as a real child process, on every system:
//   kestrune_test_child sleep <seconds>          waits, to be found in the process list and ended
//   kestrune_test_child lock <file> <ready>      takes the instance lock on <file>, writes
//                                                <ready> ("held" or "busy") and, holding it,
//                                                waits to be ended
//   kestrune_test_child report <file> <args...>  writes its working folder, each argument in
//                                                brackets and every KESTRUNE_SPAWN_PROBE variable
//                                                (any case) to <file>, all as UTF-8
//   kestrune_test_child ask <pipe> <file> <requests...>  sends each request on a connection of
//                                                its own to the named pipe <pipe>, as a game client
//                                                does, and writes the answers ("" when the server
//                                                closed without one), one a line, to <file>
//   kestrune_test_child                          started as an installer (no arguments): writes
//                                                its working folder and "0" (the number of its
//                                                arguments) to started.txt there
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.hpp"
#include "platform/named_pipe.hpp"

#if defined(_WIN32)
#include <cwchar>
#endif

namespace {

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool IsProbe(const std::string& entry) {
  static const std::string kName = "KESTRUNE_SPAWN_PROBE=";
  if (entry.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = entry[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kName[i]) return false;
  }
  return true;
}

// Written beside and renamed, so that a reader never sees half of it.
int Report(const std::filesystem::path& out, const std::vector<std::string>& lines,
           const std::vector<std::string>& environment) {
  const std::filesystem::path partial = out.native() + std::filesystem::path(".partial").native();
  {
    std::ofstream file(partial, std::ios::binary);
    file << Utf8(std::filesystem::current_path()) << '\n';
    for (const std::string& line : lines) file << line << '\n';
    for (const std::string& entry : environment) {
      if (IsProbe(entry)) file << entry << '\n';
    }
  }
  std::filesystem::rename(partial, out);
  return 0;
}

int HoldLock(const std::filesystem::path& path, const std::filesystem::path& ready) {
  auto lock = platform::InstanceLock::TryAcquire(path);
  if (!lock) return 3;
  Report(ready, {lock->has_value() ? "held" : "busy"}, {});
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

// Each call tries again while the pipe is between two instances or busy.
int Ask(const std::string& pipe, const std::filesystem::path& out,
        const std::vector<std::string>& requests) {
  std::vector<std::string> answers;
  for (const std::string& request : requests) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto answer = platform::CallNamedPipe(pipe, request, std::chrono::seconds(10));
      if (answer) {
        answers.push_back(*answer);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return Report(out, answers, {});
}

int Run(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "ask" && args.size() > 3) {
    return Ask(args[2], std::filesystem::u8path(args[3]), {args.begin() + 4, args.end()});
  }
  if (mode == "lock" && args.size() > 3) {
    return HoldLock(std::filesystem::u8path(args[2]), std::filesystem::u8path(args[3]));
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[2])));
    return 0;
  }
  if (args.size() == 1) return Report("started.txt", {"0"}, {});
  if (mode != "report" || args.size() < 3) return 2;
  std::vector<std::string> lines;
  for (std::size_t i = 3; i < args.size(); ++i) lines.push_back('[' + args[i] + ']');
  return Report(std::filesystem::u8path(args[2]), lines, environment);
}

}  // namespace

#if defined(_WIN32)
extern "C" wchar_t** _wenviron;

// The wide entry point: arguments and variables as UTF-16 whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args, environment;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(std::filesystem::path(argv[i])));
  for (wchar_t** e = _wenviron; e != nullptr && *e != nullptr; ++e) {
    environment.push_back(Utf8(std::filesystem::path(std::wstring(*e, std::wcslen(*e)))));
  }
  return Run(args, environment);
}
#else
extern "C" char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  return Run(args, environment);
}
#endif
