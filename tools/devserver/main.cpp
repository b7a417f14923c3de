// kestrune-devserver: the local demo backend of the launcher (see backend.hpp for what it serves).
//
//   kestrune-devserver [--state-dir DIR] [--env-file FILE] [--api-port N] [--cdn-port N]
//                      [--patch-api-port N] [--patch-files-port N] [--images-port N]
//                      [--latest-version V | --release UPDATE-JSON] [--game-client PATH]
//                      [--game-folder DIR]
//                      [--config-tool FILE] [--rate BYTES] [--stall-after BYTES]
//                      [--stall-for SECONDS] [--watch-pid PID]
//
// Once every server answers it writes the launcher's settings for it to the env file (replaced
// whole, so a reader sees all of it or nothing) and prints them. It runs until SIGINT or SIGTERM,
// or until the process --watch-pid names has ended, then stops its servers and removes the env
// file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "tools/devserver/backend.hpp"

namespace {

namespace fs = std::filesystem;

// Printed on stdout for --help and on stderr after a command line error, both times as data and
// not as a format string, so a percent sign in it would need no escaping. Nothing ties it to the
// code: an option or default changed in Parse() has to be changed here by hand.
constexpr const char* kUsage =
    "Usage: kestrune-devserver [options]\n"
    "\n"
    "The launcher's local demo backend: the server's API and CDN, the publisher's patch service\n"
    "and patch file host, and a news image host, all on 127.0.0.1.\n"
    "\n"
    "  --state-dir DIR         certificates, sign-ins and the game tree (default: demo-backend)\n"
    "  --env-file FILE         where to write the launcher's settings (default: DIR/env)\n"
    "  --api-port N            port of the API (HTTPS; default: a free one)\n"
    "  --cdn-port N            port of the CDN (HTTPS)\n"
    "  --patch-api-port N      port of the patch service (HTTPS)\n"
    "  --patch-files-port N    port of the patch file host (plain HTTP)\n"
    "  --images-port N         port of the news image host (plain HTTP)\n"
    "  --latest-version V      launcher version announced in /update.json (default: 1.1.0)\n"
    "  --release UPDATE-JSON   announce a real launcher release instead: the update.json that\n"
    "                          scripts/windows/release.sh wrote, with its installer beside it\n"
    "  --game-client PATH      the game's NostaleClientX.exe and the launcher's runner for it\n"
    "                          (default: the stand-in game client built with this program)\n"
    "  --game-folder DIR       the demo's installed game folder, named by the registry entry\n"
    "                          and holding the configuration tool (default: DIR/NosTale)\n"
    "  --config-tool FILE      the program placed there as NtConfig.exe (default: the stand-in\n"
    "                          built with the launcher)\n"
    "  --rate BYTES            send game files at this many bytes per second, all downloads "
    "together\n"
    "                          (K and M suffixes: 2M is 2 MiB/s; default 0: unpaced)\n"
    "  --stall-after BYTES     once the game files sent come to BYTES (K, M), send nothing for\n"
    "                          --stall-for seconds (default 30), then go on: a server that stops\n"
    "                          answering in the middle of an update\n"
    "  --watch-pid PID         end when that process has ended\n"
    "  --help                  print this text\n"
    "\n"
    "Demo accounts: demo, demo2 and demo3, password demo.\n";

// A rate such as "2M", "512K" or "1000000" in bytes per second (K and M count 1024s).
std::optional<std::int64_t> Rate(std::string_view text) {
  // At most one of the next two tests can match, since both look at the same last character.
  // Without a suffix the unit stays 1 and the text is left whole.
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) text.remove_suffix(1);
  // from_chars takes a minus sign but no leading spaces or plus sign, and stops at the first
  // character that is no digit. Hence the checks for a negative value and for an end before the
  // end of the text: "2MB" and "1.5M" are refused. A lone "K" is empty once its suffix is gone.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The limit is divided by the unit, so the product below cannot overflow and never passes 2^30.
  // With M the limit is 1024: "1024M" is accepted as 1073741824, "1025M" is refused, and "2M"
  // gives 2097152.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > (std::int64_t{1} << 30) / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// What Parse() makes of the arguments. After a successful parse env_file is never empty, and a
// watch_pid of 0 means that no process is watched.
struct CommandLine {
  devserver::Options options;
  fs::path env_file;
  pid_t watch_pid = 0;
  bool help = false;
};

// A whole decimal number from min to max, both included. Trailing characters make it fail, so
// "80x" is refused and not read as 80; a number too large for long fails through ec.
std::optional<long> Number(std::string_view text, long min, long max) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Returns nullopt with `error` set at the first bad argument. Options may come in any order, and a
// repeated one overwrites its earlier value.
std::optional<CommandLine> Parse(int argc, char** argv, std::string& error) {
  CommandLine line;
  line.options.state_dir = "demo-backend";
  line.options.game_client = KESTRUNE_DEFAULT_GAME_CLIENT;
  line.options.config_tool = KESTRUNE_NTCONFIG_STANDIN;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Parsing goes on after --help, so a bad argument later on the line still ends in an error and
    // not in the help text.
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    // Every option from here on takes a value. The name has not been looked up yet, so the message
    // has to cover both an unknown last argument and a known one without its value.
    if (i + 1 >= argc) {
      error = fmt::format("unknown argument \"{}\", or it needs a value", arg);
      return std::nullopt;
    }
    // Advances `i` past the value, whatever it looks like: a value that starts with dashes is not
    // taken for an option.
    const std::string_view value = argv[++i];
    // Shared by the five port options. On failure it sets `error` and stores 0, which nobody sees
    // because the whole result is dropped below.
    auto port = [&](int& out) {
      auto n = Number(value, 0, 65535);
      if (!n) error = fmt::format("{} needs a port from 0 to 65535, not \"{}\"", arg, value);
      out = static_cast<int>(n.value_or(0));
      return n.has_value();
    };
    devserver::Ports& ports = line.options.ports;
    bool ok = true;
    if (arg == "--state-dir") {
      line.options.state_dir = std::string(value);
    } else if (arg == "--env-file") {
      line.env_file = std::string(value);
    } else if (arg == "--api-port") {
      ok = port(ports.api);
    } else if (arg == "--cdn-port") {
      ok = port(ports.cdn);
    } else if (arg == "--patch-api-port") {
      ok = port(ports.patch_api);
    } else if (arg == "--patch-files-port") {
      ok = port(ports.patch_files);
    } else if (arg == "--images-port") {
      ok = port(ports.images);
    } else if (arg == "--latest-version") {
      line.options.latest_version = std::string(value);
      ok = !value.empty();
      if (!ok) error = "--latest-version needs a version";
    } else if (arg == "--release") {
      line.options.release_manifest = std::string(value);
      ok = !value.empty();
      if (!ok) error = "--release needs an update.json";
    } else if (arg == "--game-client") {
      line.options.game_client = std::string(value);
      ok = !value.empty();
      if (!ok) error = "--game-client needs a program";
    } else if (arg == "--game-folder") {
      line.options.game_folder = std::string(value);
    } else if (arg == "--config-tool") {
      line.options.config_tool = std::string(value);
    } else if (arg == "--rate") {
      auto n = Rate(value);
      ok = n.has_value();
      if (!ok) error = fmt::format("--rate needs bytes per second such as 2M, not \"{}\"", value);
      line.options.bytes_per_second = n.value_or(0);
    } else if (arg == "--stall-after") {
      auto n = Rate(value);
      // Unlike --rate, where 0 means unpaced, a count of 0 is refused here. The K and M suffixes
      // and the upper limit are the same.
      ok = n.has_value() && *n > 0;
      if (!ok)
        error = fmt::format("--stall-after needs a number of bytes such as 1M, not \"{}\"", value);
      line.options.stall_after_bytes = n.value_or(0);
    } else if (arg == "--stall-for") {
      auto n = Number(value, 1, 3600);
      ok = n.has_value();
      if (!ok) error = fmt::format("--stall-for needs seconds from 1 to 3600, not \"{}\"", value);
      line.options.stall_seconds = static_cast<int>(n.value_or(30));
    } else if (arg == "--watch-pid") {
      auto n = Number(value, 1, 1L << 30);
      ok = n.has_value();
      if (!ok) error = fmt::format("--watch-pid needs a process id, not \"{}\"", value);
      line.watch_pid = static_cast<pid_t>(n.value_or(0));
    } else {
      error = fmt::format("unknown argument \"{}\"", arg);
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // Worked out only after the loop, so that it follows --state-dir wherever that stood on the
  // line: "--state-dir /tmp/d" gives /tmp/d/env.
  if (line.env_file.empty()) line.env_file = line.options.state_dir / "env";
  return line;
}

// Whether the watched process has ended. Our parent is known gone once we have been handed to
// another parent; any other process once it no longer exists or is a zombie.
class Watch {
 public:
  // Whether the process is our parent is settled once, here. Asked later, a parent that had
  // already ended would no longer match getppid().
  explicit Watch(pid_t pid) : pid_(pid), is_parent_(pid != 0 && pid == ::getppid()) {}
  bool ended() const {
    if (pid_ == 0) return false;
    // An orphan is handed to another parent, so a changed parent id is enough, even if the old id
    // has been given to a new process since.
    if (is_parent_) return ::getppid() != pid_;
    // Signal 0 delivers nothing and only tests for the process. Only ESRCH means gone: EPERM comes
    // from a live process of another user.
    if (::kill(pid_, 0) != 0 && errno == ESRCH) return true;
    // A zombie still answers kill() until its parent reaps it, so its state is read as well. If
    // the file can't be read, the process counts as running.
    auto stat = platform::ReadFile(fmt::format("/proc/{}/stat", pid_));
    if (!stat) return false;
    // The state letter follows the program name, which is in parentheses and may itself hold
    // spaces and parentheses. Searching from the right finds the real end: in "42 (a (b) c) Z 1"
    // the letter is two characters after the last ')'.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  }

 private:
  pid_t pid_;
  bool is_parent_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<CommandLine> line = Parse(argc, argv, error);
  if (!line) {
    std::fprintf(stderr, "kestrune-devserver: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (line->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // The signals that end the server are taken synchronously by the main thread below; every
  // server thread inherits the blocked mask. A shell may have started us with SIGINT ignored.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGHUP is waited for too, so closing the terminal ends in the same orderly stop.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Made before the servers start, so a parent that ends during startup is noticed at the first
  // tick of the loop below.
  const Watch watch(line->watch_pid);
  std::error_code ec;
  fs::remove(line->env_file, ec);  // a stale file would announce ports that are gone

  auto backend = devserver::Backend::Start(line->options);
  if (!backend) {
    std::fprintf(stderr, "kestrune-devserver: %s\n", backend.error().message().c_str());
    return 1;
  }
  const std::string env = devserver::EnvFileText((*backend)->addresses());
  // A bare file name has no parent path and needs no folder. An error here is not checked, because
  // the write that follows would fail and report it.
  if (line->env_file.has_parent_path()) fs::create_directories(line->env_file.parent_path(), ec);
  if (auto written = platform::WriteFileAtomic(line->env_file, env); !written) {
    std::fprintf(stderr, "kestrune-devserver: failed to write %s: %s\n",
                 line->env_file.string().c_str(), written.error().message().c_str());
    return 1;
  }
  std::printf(
      "%sKestrune demo backend ready (state in %s); accounts demo, demo2, demo3 with "
      "password demo\n",
      env.c_str(), fs::absolute(line->options.state_dir).string().c_str());
  // Into a pipe or a file stdout is fully buffered, and without the flush a reader would not see
  // the ready message while the server runs.
  std::fflush(stdout);

  int signal_number = 0;
  while (signal_number <= 0) {
    const timespec tick{0, 250'000'000};
    // Returns the signal's number, or -1 when the 250 ms pass or the wait is interrupted, which
    // keeps the loop going. A signal thus ends the wait at once, while the end of the watched
    // process is noticed at the next tick.
    signal_number = ::sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal_number <= 0 && watch.ended()) {
      std::printf("The watched process %d has ended\n", static_cast<int>(line->watch_pid));
      break;
    }
  }
  if (signal_number > 0) std::printf("Stopping on %s\n", ::strsignal(signal_number));
  std::fflush(stdout);
  (*backend)->Stop();
  // A failed removal is ignored: the exit code is 0 after a signal and after the watched process
  // has ended alike.
  fs::remove(line->env_file, ec);
  std::printf("Kestrune demo backend stopped\n");
  return 0;
}
