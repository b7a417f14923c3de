// A stand-in for the browser that shows the launcher's window, for the app-window tests on every
// system. Started as the browser would be, it works in the folder KESTRUNE_STANDIN_DIR names:
//   - appends a line to starts.txt, writes its process id to pid.txt and its arguments, one per
//     line in brackets, to args.txt;
//   - loads the --app= address's page (GET /) and announces the document as the page does
//     (POST /shell/dom-ready with the address's token), then writes both statuses to fetched.txt;
//   - runs until it is ended, or until a file named "exit" appears, which it takes away (so the
//     next stand-in started waits again) before it exits on its own; one that holds the event
//     stream also ends on the "shell:close" event, leaving a file named "closed-by-page".
// With KESTRUNE_STANDIN_HANDOVER naming a program (itself), it hands the window over as a browser
// already running would: it starts that program with its own arguments and ends at once. The
// second one loads the page, then holds the page's event stream open as the page does.
// Every file is written beside and renamed, so a reader never sees half of one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "platform/spawn.hpp"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void WriteWhole(const fs::path& path, const std::string& text) {
  const fs::path partial = path.native() + fs::path(".partial").native();
  {
    std::ofstream file(partial, std::ios::binary);
    file << text;
  }
  fs::rename(partial, path);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

struct AppUrl {
  std::string base;  // "http://127.0.0.1:<port>/"
  std::string token;
};

AppUrl SplitAppUrl(const std::string& app_url) {
  const std::size_t hash = app_url.find("#token=");
  if (hash == std::string::npos) return {};
  return {app_url.substr(0, hash), app_url.substr(hash + 7)};
}

// Reads the page's event stream; on "shell:close" the window closes itself, as the page does.
class PageEvents final : public net::ResponseSink {
 public:
  explicit PageEvents(fs::path dir) : dir_(std::move(dir)) {}
  core::Status OnStart(long, const net::Headers&, std::int64_t) override { return core::Ok(); }
  core::Status OnData(std::string_view chunk) override {
    seen_.append(chunk);
    if (seen_.find("shell:close") != std::string::npos) {
      WriteWhole(dir_ / "closed-by-page", "\n");
      std::_Exit(0);
    }
    return core::Ok();
  }

 private:
  fs::path dir_;
  std::string seen_;
};

// Holds the page's event stream open, reading it, until it is destroyed.
class EventStream {
 public:
  EventStream(const std::string& app_url, const fs::path& dir)
      : thread_([this, url = SplitAppUrl(app_url), dir] {
          net::HttpClient http({.timeout = 3600s});
          PageEvents events(dir);
          static_cast<void>(http.Stream(
              {.url = url.base + "events?token=" + url.token, .cancel = &cancel_}, events));
        }) {}
  ~EventStream() {
    cancel_.Cancel();
    thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

 private:
  net::CancelFlag cancel_;
  std::thread thread_;
};

// Hands the window to `program` started with the same arguments; the hand-over ends there.
int HandOver(const char* program, const std::vector<std::string>& args) {
  platform::SpawnRequest request;
  request.program = fs::u8path(program);
  request.arguments.assign(args.begin() + 1, args.end());
  request.environment = {{"KESTRUNE_STANDIN_HANDOVER", ""}, {"KESTRUNE_STANDIN_EVENTS", "1"}};
  return platform::SpawnDetached(request) ? 0 : 3;
}

// GET /, then POST /shell/dom-ready with the token: "<status> <status>".
std::string LoadPage(const std::string& app_url) {
  const auto [base, token] = SplitAppUrl(app_url);
  if (token.empty()) return "no-token";
  net::HttpClient http({.timeout = 10s});
  auto page = http.Send({.url = base});
  auto ready = http.Send({.method = "POST",
                          .url = base + "shell/dom-ready",
                          .headers = {{"X-Bridge-Token", token}},
                          .body = "[]"});
  const bool has_title = page && page->body.find("<title>") != std::string::npos;
  return std::to_string(page ? page->status : 0) + (has_title ? "" : "-untitled") + " " +
         std::to_string(ready ? ready->status : 0);
}

int Run(const std::vector<std::string>& args, long pid) {
  const char* dir_text = std::getenv("KESTRUNE_STANDIN_DIR");
  if (dir_text == nullptr || *dir_text == '\0') return 2;
  const fs::path dir = fs::u8path(dir_text);
  WriteWhole(dir / "starts.txt", ReadAll(dir / "starts.txt") + "start\n");
  if (const char* next = std::getenv("KESTRUNE_STANDIN_HANDOVER");
      next != nullptr && *next != '\0') {
    return HandOver(next, args);
  }
  std::string recorded, app_url;
  for (std::size_t i = 1; i < args.size(); ++i) {
    recorded += "[" + args[i] + "]\n";
    if (args[i].starts_with("--app=")) app_url = args[i].substr(6);
  }
  WriteWhole(dir / "pid.txt", std::to_string(pid) + "\n");
  WriteWhole(dir / "args.txt", recorded);
  // Like the page, which listens before it announces its document.
  std::optional<EventStream> stream;
  if (const char* events = std::getenv("KESTRUNE_STANDIN_EVENTS"); events != nullptr && *events) {
    stream.emplace(app_url, dir);
  }
  WriteWhole(dir / "fetched.txt", LoadPage(app_url) + "\n");
  for (;;) {
    std::error_code ec;
    if (fs::exists(dir / "exit", ec)) {
      fs::remove(dir / "exit", ec);
      return 0;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

#if defined(_WIN32)
// The wide entry point: arguments as UTF-16 whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(fs::path(argv[i])));
  return Run(args, _getpid());
}
#else
int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv, argv + argc), getpid());
}
#endif
