// Windows has no nginx of its own; under wine the tests start the host's native nginx. Wine runs a
// Unix program handed to CreateProcessW, but gives no process handle for it, so a small shell
// supervisor runs nginx and stops it when a stop file appears (or after a time limit, should the
// test program die first). Paths in the configuration are the Unix names of our folders.
#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/nginx.hpp"

namespace testing_support {
namespace {

constexpr const wchar_t* kNginxCandidates[] = {L"Z:\\usr\\sbin\\nginx", L"Z:\\usr\\bin\\nginx",
                                               L"Z:\\usr\\local\\sbin\\nginx"};

// Wine's own export that maps a Windows path to the host's; absent on real Windows.
std::string UnixName(const std::filesystem::path& path) {
  using UnixNameFn = char*(__cdecl*)(const wchar_t*);
  const auto fn = reinterpret_cast<UnixNameFn>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (fn == nullptr) throw std::runtime_error("nginx is not available to the Windows tests");
  char* name = fn(path.c_str());
  if (name == nullptr) throw std::runtime_error("nginx: no host path for " + path.string());
  std::string result(name);
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

std::string FindNginx() {
  for (const wchar_t* candidate : kNginxCandidates) {
    if (GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES) {
      return UnixName(candidate);
    }
  }
  throw std::runtime_error("nginx is not installed on the host (scripts/setup.sh installs it)");
}

void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("nginx: winsock did not start");
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

int FreePort() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  const bool ok = s != INVALID_SOCKET &&
                  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (s != INVALID_SOCKET) closesocket(s);
  if (!ok) throw std::runtime_error("nginx: no free port");
  return ntohs(addr.sin_port);
}

bool AcceptsConnections(int port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr = Loopback(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  closesocket(s);
  return ok;
}

bool Exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs nginx in the background and stops it when the stop file appears, nginx exits, or ten
// minutes pass; "stopped" tells the test program that nginx is gone.
constexpr const char* kSupervisor = R"(#!/bin/sh
dir="$1"
"$2" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/startup.log" \
  </dev/null >/dev/null 2>>"$dir/logs/startup.log" &
pid=$!
i=0
while [ ! -e "$dir/stop" ] && kill -0 "$pid" 2>/dev/null && [ "$i" -lt 6000 ]; do
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid"
touch "$dir/stopped"
)";

}  // namespace

void TestNginx::start() {
  StartWinsock();
  port_ = FreePort();
  const auto& d = dir_.path();
  std::filesystem::remove(d / "stopped");
  const std::string dir = UnixName(d);
  const std::string conf = NginxConfig({.dir = dir,
                                        .port = port_,
                                        .cert = UnixName(ca_.cert_file()),
                                        .key = UnixName(ca_.key_file()),
                                        .root = UnixName(root()),
                                        .http2 = http2_});
  WriteFile(d / "nginx.conf", conf);
  WriteFile(d / "supervise.sh", kSupervisor);

  std::wstring command =
      std::filesystem::path(
          fmt::format(R"(sh "{}" "{}" "{}")", UnixName(d / "supervise.sh"), dir, FindNginx()))
          .wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    throw std::runtime_error("nginx: cannot start the host's shell");
  }
  // Wine hands out no handles for a host program; close them should a later wine do so.
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  pid_ = 1;  // started: the destructor stops it

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AcceptsConnections(port_)) {
    const bool exited = Exists(d / "stopped");
    if (exited || std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error(exited ? "nginx exited at start: " +
                                            ReadFile(d / "logs" / "startup.log")
                                      : "nginx did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TestNginx::stop() {
  if (pid_ <= 0) return;
  pid_ = -1;
  const auto& d = dir_.path();
  WriteFile(d / "stop", "");
  // The folder goes with the TempDir; wait until nginx no longer uses it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Exists(d / "stopped") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(d / "stop");
}

TestNginx::~TestNginx() {
  stop();
}

std::string TestNginx::url() const {
  return "https://localhost:" + std::to_string(port_);
}

}  // namespace testing_support
