// kestrune-patchlist-memory: the memory a large patchlist costs, for /usr/bin/time -v.
//
//   kestrune-patchlist-memory fetch <MiB>   writes an official list of about <MiB> MiB and a small
//       private list to a local nginx (HTTPS, gzip as it serves it) and runs the launcher's
//       fetch and merge over them
//   kestrune-patchlist-memory decode <MiB>  writes a list of about <MiB> MiB to a file and reads
//       it the way manifest.json is read
//
// Each prints the document's size, the entries read and the seconds taken; the peak resident
// memory is what /usr/bin/time -v reports as "Maximum resident set size".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "patchlist/patchlist.hpp"
#include "platform/files.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An official list of entries shaped like the publisher's, of about `mib` MiB of JSON text.
std::string OfficialList(std::size_t mib) {
  std::string text = R"({"build": 1234, "entries": [)";
  const std::size_t target = mib << 20;
  for (std::size_t i = 0; text.size() < target; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"path": "/patches/1234/data/folder{0:03}/file_{1:07}.NOS", "sha1": "{2:040x}", )"
        R"("file": "data\\folder{0:03}\\file_{1:07}.NOS", "flags": 1, "size": {3}, )"
        R"("folder": false}})",
        i % 997, i, i * 2654435761u, 1000 + i % 100000);
  }
  text += R"(], "totalSize": 0})";
  return text;
}

int Fetch(std::size_t mib) {
  testing_support::TestNginx nginx;
  std::size_t size = 0;
  {
    const std::string text = OfficialList(mib);
    size = text.size();
    testing_support::WriteFile(nginx.root() / "api/v1/patching/download/latest/nostale/default",
                               text);
  }
  testing_support::WriteFile(nginx.root() / "patchlist.json",
                             R"({"build": 7, "entries": [{"path": "data/extra.NOS", "sha1": ")" +
                                 std::string(40, 'a') + R"(", "size": 5}]})");

  net::ClientOptions options;
  options.ca_file = nginx.ca().ca_file();
  options.timeout = std::chrono::minutes(10);
  // The list is larger than the launcher accepts, on purpose.
  patchlist::Service service(std::make_shared<net::HttpClient>(options),
                             {nginx.url(), "http://files.test", nginx.url()},
                             std::int64_t{1} << 40);
  const auto start = Clock::now();
  auto merged = service.FetchAndMerge();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!merged) {
    std::fprintf(stderr, "%s\n", merged.error().message().c_str());
    return 1;
  }
  fmt::print("document {} bytes, {} merged entries, {:.2f} s\n", size, merged->list.Entries.size(),
             secs);
  return 0;
}

int Decode(std::size_t mib) {
  testing_support::TempDir dir;
  const std::string path = (dir / "manifest.json").string();
  std::size_t size = 0;
  {
    const std::string text = OfficialList(mib);
    size = text.size();
    testing_support::WriteFile(path, text);
  }
  const auto start = Clock::now();
  auto text = platform::ReadFile(path);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  auto list = patchlist::Decode(*text);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().message().c_str());
    return 1;
  }
  fmt::print("document {} bytes, {} entries, {:.2f} s\n", size, list->Entries.size(), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s fetch|decode <MiB>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t mib = std::strtoul(argv[2], nullptr, 10);
  if (mode == "fetch") return Fetch(mib);
  if (mode == "decode") return Decode(mib);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
