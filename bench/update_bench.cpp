// kestrune-bench: the launcher's side of bench/run.sh, which compares the game file update with
// standard tools.
//
//   kestrune-bench generate <www> <base-url> <small-count> <large-count> <large-MiB>
//       writes a game-like tree under <www>/game (small files of 4-64 KiB in nested folders
//       under small/, large ones under large/), and for each set a patchlist (<www>/<set>.json,
//       entries with their download address), a curl config (<set>.curl) and an aria2c input
//       file (<set>.aria2).
//   kestrune-bench scan <folder> [threads]      the manifest scan, as the launcher runs it
//   kestrune-bench update <list.json> <game-folder> <work-dir> <ca-file>
//       the download engine over the list into the folder, manifest.json kept in <work-dir>;
//       prints the seconds until the downloads were done ("finalizing"), the peak resident
//       memory in KiB, the CPU seconds until then, and the seconds until the run completed
//       (after the final rescan)
//   kestrune-bench resume <list.json> <game-folder> <work-dir> <ca-file> <access-log>
//       the engine over the list's first entry, killed (SIGKILL) at half of the file and started
//       again; prints the file's size, the bytes kept after the kill and the bytes the server
//       sent for the restart (from its access log)
//   kestrune-bench measure <command> [args...]   runs a command (its output discarded); prints its
//       wall time in seconds, its peak resident memory in KiB, its CPU seconds (user and
//       system) and its exit status
//   kestrune-bench free-port
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "manifest/manifest.hpp"
#include "patchlist/patchlist.hpp"
#include "platform/files.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double CpuSeconds(const rusage& usage) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A small, fast pseudo-random source, so that the tree is the same on every run.
struct XorShift {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

void WriteRandomFile(const fs::path& path, std::int64_t size, XorShift& rng,
                     patchlist::Entry& entry) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  core::Digest sha(core::Digest::kSha1);
  std::vector<std::uint64_t> block(8192);
  std::int64_t left = size;
  while (left > 0) {
    for (auto& word : block) word = rng.next();
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() * 8)));
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    sha.Update(bytes);
    left -= static_cast<std::int64_t>(n);
  }
  entry.SHA1 = sha.HexDigest();
  entry.Size = size;
}

int Generate(const fs::path& www, const std::string& base, int small, int large, int large_mi_b) {
  XorShift rng{0x9E3779B97F4A7C15ULL};
  struct Set {
    std::string name;
    patchlist::Patchlist list;
  };
  Set sets[2] = {{"small", {}}, {"large", {}}};
  auto add = [&](Set& set, const std::string& rel, std::int64_t size) {
    patchlist::Entry e;
    e.Path = rel;
    e.File = rel.substr(rel.rfind('/') + 1);
    e.Flags = 1;
    e.LocalPath = rel;
    e.FullPath = base + "/game/" + rel;
    WriteRandomFile(www / "game" / rel, size, rng, e);
    set.list.TotalSize += e.Size;
    set.list.Entries.push_back(std::move(e));
  };
  for (int i = 0; i < small; ++i) {
    const std::int64_t size = 4096 + static_cast<std::int64_t>(rng.next() % (60 * 1024 + 1));
    add(sets[0], fmt::format("small/d{:02}/e{:02}/file{:05}.nos", i % 17, (i / 17) % 13, i), size);
  }
  for (int i = 0; i < large; ++i) {
    add(sets[1], fmt::format("large/pack{:02}.nos", i), std::int64_t{large_mi_b} << 20);
  }
  for (Set& set : sets) {
    set.list.Build = 1;
    std::ofstream(www / (set.name + ".json")) << core::json::WriteIndented(ToJson(set.list));
    std::ofstream curl(www / (set.name + ".curl"));
    std::ofstream aria(www / (set.name + ".aria2"));
    for (const auto& e : set.list.Entries) {
      curl << "url = \"" << e.FullPath << "\"\noutput = \"" << e.LocalPath << "\"\n";
      aria << e.FullPath << "\n  out=" << e.LocalPath << "\n";
    }
    std::int64_t mib = set.list.TotalSize >> 20;
    std::printf("%s %zu %lld\n", set.name.c_str(), set.list.Entries.size(),
                static_cast<long long>(mib));
  }
  return 0;
}

int Scan(const std::string& folder, unsigned threads) {
  manifest::Service service({.scan_threads = threads});
  const auto start = Clock::now();
  auto list = service.ScanAndCreateManifest(folder);
  const double elapsed = SecondsSince(start);
  if (!list) {
    std::fprintf(stderr, "scan failed: %s\n", list.error().message().c_str());
    return 1;
  }
  std::printf("%.3f %zu %lld %ld\n", elapsed, list->Entries.size(),
              static_cast<long long>(list->TotalSize), PeakRssKib());
  return 0;
}

class WaitingEmitter : public core::Emitter {
 public:
  void Emit(std::string_view name, const core::json::Value& payload) override {
    std::lock_guard lock(mu_);
    if (name == "download_progress") {
      ++progress_;
      return;
    }
    const auto status = payload.get<std::string>();
    if (status == "finalizing") {
      finalizing_ = Clock::now();
      finalizing_cpu_ = ProcessCpuSeconds();
    }
    if (status == "completed" || status == "error") {
      end_ = status;
      cv_.notify_all();
    }
  }
  std::string Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !end_.empty(); });
    return end_;
  }
  Clock::time_point finalizing() const { return finalizing_; }
  double FinalizingCpu() const { return finalizing_cpu_; }
  int progress() const { return progress_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string end_;
  Clock::time_point finalizing_{};
  double finalizing_cpu_ = 0;
  int progress_ = 0;
};

// `limit`: the download speed limit in bytes per second, 0 for none.
int Update(const std::string& list_path, const std::string& game_folder, const std::string& work,
           const std::string& ca_file, std::int64_t limit = 0) {
  auto text = platform::ReadFile(list_path);
  if (!text) return 1;
  auto list = patchlist::Decode(*text);
  if (!list) {
    std::fprintf(stderr, "bad list: %s\n", list.error().message().c_str());
    return 1;
  }
  fs::current_path(work);
  manifest::Service manifest_service;
  manifest::Store store(manifest_service.GetManifestPath());
  updater::Options options;
  options.client.ca_file = ca_file;
  updater::Service engine(manifest_service, store, options);
  engine.SetSpeedLimit(limit);
  WaitingEmitter events;
  engine.SetContext(&events);
  const auto start = Clock::now();
  const double start_cpu = ProcessCpuSeconds();
  if (auto started = engine.StartUpdate(list->Entries, game_folder); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return 1;
  }
  const std::string end = events.Wait();
  const double total = SecondsSince(start);
  if (end != "completed") {
    std::fprintf(stderr, "run ended in %s: %s\n", end.c_str(),
                 engine.SessionSnapshot()->ErrorMessage.c_str());
    return 1;
  }
  const double downloads = std::chrono::duration<double>(events.finalizing() - start).count();
  std::printf("%.3f %ld %.3f %.3f %d\n", downloads, PeakRssKib(),
              events.FinalizingCpu() - start_cpu, total, events.progress());
  return 0;
}

// The engine over one entry of the list in a process of its own, killed with SIGKILL once the
// entry's ".tmp" file holds half of it; then the same update again in this process, to its end.
// The server's access log (`access_log`, lines "<status> <body bytes> ...") says how much the
// restart downloaded. Prints "<file bytes> <bytes kept after the kill> <bytes sent for the
// restart>".
int Resume(const std::string& list_path, const std::string& game_folder, const std::string& work,
           const std::string& ca_file, const std::string& access_log) {
  auto text = platform::ReadFile(list_path);
  if (!text) return 1;
  auto list = patchlist::Decode(*text);
  if (!list || list->Entries.empty()) return 1;
  const patchlist::Entry entry = list->Entries.front();
  const fs::path temp = fs::path(game_folder) / (entry.LocalPath + ".tmp");
  fs::current_path(work);
  auto run_engine = [&] {
    manifest::Service manifest_service;
    manifest::Store store(manifest_service.GetManifestPath());
    updater::Options options;
    options.client.ca_file = ca_file;
    updater::Service engine(manifest_service, store, options);
    WaitingEmitter events;
    engine.SetContext(&events);
    if (!engine.StartUpdate({entry}, game_folder)) return std::string("start failed");
    return events.Wait();
  };
  const pid_t child = fork();
  if (child == 0) {
    run_engine();
    _exit(0);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (Clock::now() < deadline) {
    const auto size = fs::file_size(temp, ec);
    if (!ec && static_cast<std::int64_t>(size) >= entry.Size / 2) break;
    usleep(200);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto kept = static_cast<std::int64_t>(fs::file_size(temp, ec));
  usleep(300'000);  // the server logs the cut connection once it notices it
  const auto log_start = fs::file_size(access_log, ec);
  if (const std::string end = run_engine(); end != "completed") {
    std::fprintf(stderr, "restart ended in %s\n", end.c_str());
    return 1;
  }
  usleep(300'000);
  std::ifstream log(access_log);
  log.seekg(static_cast<std::streamoff>(log_start));
  std::int64_t sent = 0;
  int status = 0;
  long long bytes = 0;
  std::string line;
  while (std::getline(log, line)) {
    if (std::sscanf(line.c_str(), "%d %lld", &status, &bytes) == 2) sent += bytes;
  }
  std::printf("%lld %lld %lld\n", static_cast<long long>(entry.Size),
              static_cast<long long>(ec ? 0 : kept), static_cast<long long>(sent));
  return 0;
}

int Measure(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The figures are this tool's only output; the command's own goes nowhere.
    if (FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) _exit(127);
    execvp(argv[0], argv);
    std::perror("execvp");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double elapsed = SecondsSince(start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  std::printf("%.3f %ld %.3f %d\n", elapsed, usage.ru_maxrss, CpuSeconds(usage), code);
  return code;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  close(fd);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: kestrune-bench generate <www> <base-url> <small> <large> <large-MiB>\n"
      "       kestrune-bench scan <folder> [threads]\n"
      "       kestrune-bench update <list.json> <game-folder> <work-dir> <ca-file> "
      "[limit-bytes-per-second]\n"
      "       kestrune-bench resume <list.json> <game-folder> <work-dir> <ca-file> <access-log>\n"
      "       kestrune-bench measure <command> [args...]\n"
      "       kestrune-bench free-port\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "generate" && argc == 7) {
    return Generate(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (command == "scan" && (argc == 3 || argc == 4)) {
    return Scan(argv[2], argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0);
  }
  if (command == "update" && (argc == 6 || argc == 7)) {
    return Update(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::atoll(argv[6]) : 0);
  }
  if (command == "resume" && argc == 7) return Resume(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (command == "measure" && argc >= 3) return Measure(argv + 2);
  if (command == "free-port" && argc == 2) return FreePort();
  return Usage();
}
