// The demo backend: everything the launcher talks to, on 127.0.0.1 only.
//
//   the server's API      HTTPS  POST /api/v1/auth/login, /api/v1/auth/refresh, /api/v1/game/play
//                                (each game token is announced by its SHA-256, which the stand-in
//                                game client records when the launcher hands it the token)
//   the server's CDN      HTTPS  /patchlist.json, /files/<path>, /update.json, /news.json,
//                                /images/<name>, /downloads/<installer> (a stand-in signed
//                                with the demo key, demo_update_key.hpp, or a real release)
//   the patch service     HTTPS  GET /api/v1/patching/download/latest/nostale/default?...
//   the patch file host   HTTP   /patches/<path> (plain HTTP like the publisher's: every file is
//                                checked against its SHA-1 by the launcher)
//   the news image host   HTTP   /images/<name> (plain HTTP so that the page's browser, which does
//                                not trust the demo CA, can show the pictures)
//
// Its state directory holds the CA and server certificate (made on the first start and kept), the
// token state, and the game tree. Each part listens on a port of its own: the one given, or a free
// one.
//
// Thread-safety: Start and Stop on one thread; the servers answer on threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace devserver {

inline constexpr const char* kDemoPassword = "demo";
// The demo accounts, all with kDemoPassword.
inline constexpr const char* kDemoAccounts[] = {"demo", "demo2", "demo3"};

struct Ports {
  int api = 0;
  int cdn = 0;
  int patch_api = 0;
  int patch_files = 0;
  int images = 0;
};

struct Options {
  std::filesystem::path state_dir;
  Ports ports;  // 0: a free port
  // The launcher version that "/update.json" announces; the launcher's own by default.
  std::string latest_version = "1.1.0";
  // A real release in place of the stand-in: the update.json that scripts/windows/release.sh
  // wrote, with the installer it names beside it. "/update.json" then announces that release,
  // signed as it was (by the release's key), and points at this CDN for the installer.
  std::filesystem::path release_manifest;
  // The program the game holds as NostaleClientX.exe (the stand-in game client), which is also
  // the launcher's runner for it; empty keeps a placeholder file that cannot be started.
  std::filesystem::path game_client;
  // The demo's installed game folder ("": <stateDir>/NosTale) and the configuration tool's
  // stand-in placed into it as NtConfig.exe.
  std::filesystem::path game_folder;
  std::filesystem::path config_tool;
  // Pace of every game file download (the CDN's /files and the patch file host), in bytes per
  // second per connection; 0 sends as fast as the connection takes them. The demo slows down so
  // that a person can watch the progress and pause a download.
  std::int64_t bytes_per_second = 0;
  // A server that stops answering in the middle of an update: once the game file hosts have sent
  // this many bytes in all, every game file download sends nothing for `stall_seconds`, then goes
  // on. Once per run of the backend; 0: never.
  std::int64_t stall_after_bytes = 0;
  int stall_seconds = 30;
};

// Base URLs (scheme and host, no trailing slash) and the CA file to trust.
struct Addresses {
  std::string api;
  std::string cdn;
  std::string patch_api;
  std::string patch_files;
  std::string image_host;  // host:port of the image host, as the launcher's preferred image host
  std::string ca_file;
  std::string game_runner;  // the game client program, absolute, or "" without one
  // Where the stand-in installer records that it ran (passed on through the environment).
  std::string installer_log;
  std::string registry_dir;  // the registry stand-in holding the demo's install location
};

class Backend {
 public:
  // Prepares the state directory and starts every server; they answer once this returns.
  [[nodiscard]] static core::Result<std::unique_ptr<Backend>> Start(Options options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const Addresses& addresses() const;
  // Stops every server and waits for their threads; called by the destructor too.
  void Stop();

  struct State;

 private:
  explicit Backend(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The launcher's settings for this backend as shell lines: export KESTRUNE_...='...'.
std::string EnvFileText(const Addresses& addresses);

}  // namespace devserver
