// The page's calls: an operation name and the JSON text of its arguments, as the loopback server
// receives them. The input is the name, a line break, then the body. The App is never started and
// waits for nothing, so no call reaches the network or the disk: what is fuzzed is the dispatch
// and the argument checks in front of every operation.
#include "app/app.hpp"
#include "app/bridge.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

app::App& TheApp() {
  static app::App* const instance = [] {
    core::Settings settings = core::Settings::Defaults();
    // Unreachable on purpose, should anything ever try.
    for (std::string* url : {&settings.api_url, &settings.cdn_url, &settings.patch_api_url,
                             &settings.patch_files_url}) {
      *url = "https://127.0.0.1:9";
    }
    return new app::App(std::move(settings), std::chrono::milliseconds(0));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto arguments = core::json::Parse(input.substr(newline + 1));
  if (!arguments) return 0;

  const app::BridgeReply reply = app::Dispatch(TheApp(), input.substr(0, newline), *arguments);
  switch (reply.kind) {
    case app::BridgeReply::Kind::kResult:
      // What goes back to the page must be writable as JSON.
      (void)core::json::WriteCompact(reply.result);
      break;
    case app::BridgeReply::Kind::kError:
    case app::BridgeReply::Kind::kUnknownOperation:
    case app::BridgeReply::Kind::kBadArguments:
      FUZZ_CHECK(!reply.error.empty());
      break;
  }
  return 0;
}
