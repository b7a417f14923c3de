// A real nginx serving a folder over HTTPS on 127.0.0.1, for tests that meet a static file host
// (the patch file host, the CDN). Each instance runs its own nginx as the current user, with a
// private configuration, prefix and logs in a temporary folder, on a free port, and stops it when
// destroyed. Its certificate is signed by the test CA.
//
//   TestNginx cdn;                        // serves cdn.root()
//   WriteFile(cdn.root() / "patchlist.json", "...");
//   client.Send({.url = cdn.url() + "/patchlist.json"});
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace testing_support {

// The configuration both systems' nginx runs with: one TLS server on 127.0.0.1:port serving
// `root`, its own files under `dir`. Paths are in the spelling the nginx that reads them expects.
struct NginxPaths {
  std::string dir;
  int port = 0;
  std::string cert, key, root;
  bool http2 = false;  // offered beside HTTP/1.1 (ALPN)
};
std::string NginxConfig(const NginxPaths& paths);

class TestNginx {
 public:
  // Starts at once; throws when nginx cannot be started.
  enum class Protocol { kHttp1, kHttp2 };
  explicit TestNginx(const TestCA& ca = SharedTestCA(), Protocol protocol = Protocol::kHttp1);
  ~TestNginx();
  TestNginx(const TestNginx&) = delete;
  TestNginx& operator=(const TestNginx&) = delete;

  // The folder served from "/". Files may be added and changed while it runs.
  std::filesystem::path root() const { return dir_.path() / "root"; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"; "https://localhost:<port>" on Windows, whose TLS checks names only
  std::string url() const;
  const TestCA& ca() const { return ca_; }

 private:
  void start();
  void stop();  // Windows: ends the host's nginx through its supervisor

  const TestCA& ca_;
  const bool http2_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
