#include "tools/devserver/backend.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "platform/files.hpp"
#include "tools/devserver/content.hpp"
#include "tools/devserver/demo_install.hpp"
#include "tools/devserver/demo_update_key.hpp"
#include "tools/devserver/game_tree.hpp"
#include "tools/devserver/token_store.hpp"
#include "tools/localca/local_ca.hpp"
#include "tools/signing/release_signing.hpp"

namespace devserver {
namespace {

namespace fs = std::filesystem;

// Ten years of 365 days, or 87,600 hours. Together with the limit below, a certificate is reused
// until its last 30 days.
constexpr std::chrono::seconds kCertValidity = std::chrono::hours(10 * 365 * 24);
// A certificate with less left than this is made anew at start-up.
constexpr std::chrono::seconds kCertMinRemaining = std::chrono::hours(30 * 24);

std::mutex g_print_mu;

void PrintLine(const std::string& line) {
  // Handlers of all servers print from their own threads, so the lock keeps each line whole. The
  // flush shows a line at once even when stdout is a pipe or a file.
  std::lock_guard lock(g_print_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r fills a local structure; plain gmtime shares one buffer between threads, and handlers
  // run in parallel. The text has whole seconds, as in 1970-01-01T00:00:00Z, whose 20 characters
  // and terminator fit in the array.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void SendJson(httplib::Response& res, int status, const core::json::Value& body) {
  res.status = status;
  res.set_content(core::json::WriteCompact(body), "application/json");
}

void SendMessage(httplib::Response& res, int status, std::string_view message) {
  SendJson(res, status, {{"message", message}});
}

// The body as a JSON object with the text members `keys`, or none (a 400 has been set).
std::optional<std::vector<std::string>> ReadTexts(const httplib::Request& req,
                                                  httplib::Response& res,
                                                  std::initializer_list<const char*> keys) {
  auto doc = core::json::Parse(req.body);
  if (!doc || !doc->is_object()) {
    SendMessage(res, 400, "invalid request data");
    return std::nullopt;
  }
  std::vector<std::string> values;
  core::json::ObjectReader reader(*doc, "request");
  // Values are stored in the order of the keys, so callers pick them by index. The reader's status
  // is checked once, after all the keys have been read.
  for (const char* key : keys) reader.Read(key, values.emplace_back());
  if (!reader.status()) {
    SendMessage(res, 400, "invalid request data");
    return std::nullopt;
  }
  return values;
}

bool IsDemoLogin(const std::string& username, const std::string& password) {
  for (const char* account : kDemoAccounts) {
    // An unknown name and a wrong password both give false, so the sign-in handler answers them
    // alike.
    if (username == account) return password == kDemoPassword;
  }
  return false;
}

// The one stall of a run (see Options::stall_after_bytes), shared by both game file hosts.
class Stall {
 public:
  Stall(std::int64_t after_bytes, int seconds) : after_bytes_(after_bytes), seconds_(seconds) {}

  // Counts `n` bytes about to be sent, and waits while the stall lasts. False when the download
  // went away meanwhile.
  bool Pass(std::size_t n, httplib::DataSink& sink) {
    // A limit of zero or less turns the stall off, and nothing is counted.
    if (after_bytes_ <= 0) return true;
    std::chrono::steady_clock::time_point until;
    {
      core::MutexLock lock(mu_);
      // The bytes of all downloads are added up before they are sent. With a limit of 1,000,000
      // and pieces of 65,536, the fifteenth piece brings the sum to 983,040 and the sixteenth to
      // 1,048,576, so the sixteenth begins the stall and is itself held back.
      sent_ += static_cast<std::int64_t>(n);
      if (sent_ >= after_bytes_ && !began_) {
        // This is never reset, so there is one stall in a run. Later pieces still take until_, but
        // find it in the past and go on without waiting.
        began_ = true;
        until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        PrintLine(fmt::format("files stalled for {} s", seconds_));
      }
      if (!began_) return true;
      until = until_;
    }
    // The wait happens outside the lock, so other downloads can come in and wait for the same end
    // time. Checking every 100 ms lets a download whose client has left give up early.
    while (std::chrono::steady_clock::now() < until) {
      if (!sink.is_writable()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  const std::int64_t after_bytes_;
  const int seconds_;
  core::Mutex mu_;
  std::int64_t sent_ GUARDED_BY(mu_) = 0;
  bool began_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point until_ GUARDED_BY(mu_);
};

// The pace of the game files: every download of both hosts shares the one rate, so that the
// launcher's many downloads at once still take as long as one at that rate would.
class Pacer {
 public:
  explicit Pacer(std::int64_t bytes_per_second) : rate_(bytes_per_second) {}

  std::int64_t rate() const { return rate_; }
  // Waits until `n` more bytes may have left.
  void Take(std::size_t n) {
    // A rate of zero or less means no limit.
    if (rate_ <= 0) return;
    // Multiplying before dividing keeps the precision of the whole-number result. At 1,000,000
    // bytes per second, 50,000 bytes cost 50,000 microseconds, or 50 ms.
    const std::chrono::microseconds cost(static_cast<std::int64_t>(n) * 1'000'000 / rate_);
    std::chrono::steady_clock::time_point due;
    {
      core::MutexLock lock(mu_);
      // An idle moment is not saved up for a burst later.
      next_ = std::max(next_, std::chrono::steady_clock::now()) + cost;
      due = next_;
    }
    // Sleeping without the lock lets other downloads book their turns meanwhile.
    std::this_thread::sleep_until(due);
  }

 private:
  const std::int64_t rate_;
  core::Mutex mu_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_);
};

}  // namespace

// Holds everything the handlers need. Route handlers capture its address, so it stays in one place
// on the heap and may be destroyed only after the server threads have been joined.
struct Backend::State {
  Options options;
  Addresses addresses;
  localca::Files tls;
  std::unique_ptr<TokenStore> tokens;
  std::string official_list;  // JSON texts, computed once from the game tree
  std::string private_list;
  // "/update.json" is made for each request (see RouteCdn) from these.
  std::string update_version;
  std::string update_signature;
  Installer installer;
  std::string news;
  std::shared_ptr<Stall> stall;
  std::shared_ptr<Pacer> pacer;

  std::unique_ptr<httplib::SSLServer> api, cdn, patch_api;
  std::unique_ptr<httplib::Server> patch_files, images;
  std::vector<std::thread> threads;
  bool stopped = false;

  // The pointers remain owned by the members above and are null until Start has made the servers.
  // Start and Stop both go through this list, so a new server has to be added here to be run and
  // stopped.
  std::vector<httplib::Server*> servers() const {
    return {api.get(), cdn.get(), patch_api.get(), patch_files.get(), images.get()};
  }

  void RouteApi();
  void RouteCdn(const GameTree& tree);
  void RoutePatchApi();
  void RoutePatchFiles(const GameTree& tree);
  void RouteImages();
};

namespace {

// Common set-up of every server: a small pool, an access log without secrets (no bodies, no
// headers, no query), JSON 404s.
void Prepare(httplib::Server& server, const char* name) {
  // A connection occupies one of the four workers for as long as it is kept alive, so further
  // connections to the same server wait for a free one.
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The library's default also sets SO_REUSEPORT, which lets a second server share a port that is
  // taken and split the requests between the two; a taken port must fail to bind instead.
  server.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR lets a restarted backend bind a port again while old connections on it are
    // still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library refuses request bodies larger than 65,536 bytes before a handler sees them.
  server.set_payload_max_length(64 * 1024);
  // Connections are kept for the next file, but an idle one holds up a stop only briefly.
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(1);
  // The logger keeps the pointer and not a copy of the text, so name must live as long as the
  // server. Start passes string literals.
  server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
    PrintLine(fmt::format("{} {} {} {}", name, req.method, req.path, res.status));
  });
}

// Hands each static file out in pieces of a twentieth of a second at the pacer's rate (as fast as
// it goes without one), waiting out a stall. The file handler has the whole file in the body by
// then; it becomes a provider that waits between pieces.
httplib::Server::Handler PacedFiles(std::shared_ptr<Pacer> pacer, std::shared_ptr<Stall> stall) {
  const auto rate = static_cast<std::size_t>(pacer->rate());
  // A rate of 1,000,000 gives pieces of 50,000 bytes. A rate of 10,000 would give 500, which is
  // raised to 1024 to avoid tiny writes. Without a rate the pieces are 64 KiB, so that a stall can
  // still begin in the middle of a file.
  const std::size_t piece = rate > 0 ? std::max<std::size_t>(1024, rate / 20) : 64 * 1024;
  return [pacer, piece, stall](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) return;
    // The provider runs after this handler has returned, and the library stores it in a copyable
    // function object. Shared ownership keeps the bytes alive until the last copy is gone.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");  // the provider sets it again
    // The library calls the provider again with the new offset and the remaining length until the
    // whole body is out. With pieces of 50,000, a file of 120,000 bytes goes out as 50,000, 50,000
    // and 20,000. Returning false breaks the download off.
    res.set_content_provider(body->size(), type,
                             [body, pacer, piece, stall](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                               const std::size_t n = std::min(piece, length);
                               // The stall is checked before the write, so a held piece has not
                               // left yet. The pace is charged after it, so the first piece goes
                               // out at once and its cost delays the next one.
                               if (!stall->Pass(n, sink)) return false;
                               if (!sink.write(body->data() + offset, n)) return false;
                               pacer->Take(n);
                               return true;
                             });
  };
}

core::Result<int> Bind(httplib::Server& server, int port, const char* name) {
  // Port 0 lets the system pick a free port. The number actually bound is returned, because the
  // published addresses are built from it.
  if (port == 0) {
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound > 0) return bound;
    return core::Fail("{}: cannot bind a port on 127.0.0.1", name);
  }
  if (server.bind_to_port("127.0.0.1", port)) return port;
  return core::Fail("{}: cannot bind 127.0.0.1:{} (is it taken?)", name, port);
}

}  // namespace

void Backend::State::RouteApi() {
  api->Post("/api/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto fields = ReadTexts(req, res, {"username", "password"});
    if (!fields) return;
    const std::string& username = (*fields)[0];
    if (!IsDemoLogin(username, (*fields)[1])) {
      // Writing the name as JSON escapes quotes and line breaks, so a name sent by a client cannot
      // split or fake a log line.
      PrintLine(fmt::format("api sign-in refused for {}", core::json::WriteCompact(username)));
      SendMessage(res, 401, "invalid username or password");
      return;
    }
    auto issued = tokens->Issue(username);
    // The reason for the failure goes to the console only; the client gets a general message.
    if (!issued) {
      PrintLine(fmt::format("api {}", issued.error()));
      SendMessage(res, 500, "server error, please try again later");
      return;
    }
    PrintLine(fmt::format("api signed in {}", core::json::WriteCompact(username)));
    SendJson(res, 200,
             {{"accessToken", issued->AccessToken},
              {"refreshToken", issued->RefreshToken},
              {"expiresAt", Rfc3339Utc(issued->AccessExpiresAt)}});
  });

  api->Post("/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    auto fields = ReadTexts(req, res, {"refreshToken"});
    if (!fields) return;
    // An empty token counts as a malformed request and gets 400, while a token that is not
    // accepted gets 401 below.
    if ((*fields)[0].empty()) {
      SendMessage(res, 400, "invalid request data");
      return;
    }
    auto rotated = tokens->Rotate((*fields)[0]);
    // The result has two levels. An error means the store failed and gives 500; a result without a
    // value means the token was not accepted and gives 401; a value holds the new pair of tokens.
    if (!rotated) {
      PrintLine(fmt::format("api {}", rotated.error()));
      SendMessage(res, 500, "server error, please try again later");
      return;
    }
    if (!*rotated) {
      SendMessage(res, 401, "invalid or expired refresh token");
      return;
    }
    SendJson(res, 200,
             {{"accessToken", (*rotated)->AccessToken},
              {"refreshToken", (*rotated)->RefreshToken},
              {"expiresAt", Rfc3339Utc((*rotated)->AccessExpiresAt)}});
  });

  api->Post("/api/v1/game/play", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<std::string> user;
    // user stays empty when the header lacks the exact prefix "Bearer " and also when the token is
    // not recognised, so both cases get the same 401.
    if (header.starts_with(kBearer)) user = tokens->UserOf(header.substr(kBearer.size()));
    if (!user) {
      SendMessage(res, 401, "invalid or expired access token");
      return;
    }
    const std::string game_token = TokenStore::RandomToken();
    // The digest, never the token: the stand-in client records the same digest of what it got.
    PrintLine(fmt::format("api game token for {} (sha256 {})", core::json::WriteCompact(*user),
                          core::Sha256Hex(game_token)));
    SendJson(res, 200, {{"gameToken", game_token}});
  });

  // The library also calls this handler for the 400, 401 and 500 answers. Touching only 404 keeps
  // the messages those handlers have set.
  api->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) SendMessage(res, 404, "not found");
  });
}

void Backend::State::RouteCdn(const GameTree& tree) {
  cdn->set_mount_point("/files", tree.priv.string());
  // The paced handler is installed only when a rate or a stall is asked for. Otherwise the library
  // sends the files unaltered.
  if (options.bytes_per_second > 0 || options.stall_after_bytes > 0)
    cdn->set_file_request_handler(PacedFiles(pacer, stall));
  cdn->Get("/patchlist.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(private_list, "application/json");
  });
  cdn->Get("/update.json", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    // The installer's address names the CDN as the launcher did: a Windows launcher under wine
    // reaches it as localhost, the name its certificate check matches (the address it does not).
    std::string base = addresses.cdn;
    const std::string port = addresses.cdn.substr(addresses.cdn.rfind(':') + 1);
    if (req.get_header_value("Host") == "localhost:" + port) base = "https://localhost:" + port;
    // The demo signature is made from the version, digest and size, not from an address, so the
    // same signature holds for either base.
    res.set_content(UpdateManifestJson(update_version, base, installer, update_signature),
                    "application/json");
  });
  cdn->Get("/downloads/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the installer's exact name is answered, and its bytes come from memory, so no part of
    // the request is used as a path on disk.
    if (req.matches[1] != installer.name) {
      res.status = 404;
      return;
    }
    res.set_content(installer.bytes, "application/octet-stream");
  });
  cdn->Get("/news.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(news, "application/json");
  });
  cdn->Get("/images/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    auto image = NewsImage(req.matches[1].str());
    if (!image) {
      res.status = 404;
      return;
    }
    res.set_content(*image, "image/svg+xml");
  });
}

void Backend::State::RoutePatchApi() {
  patch_api->Get("/api/v1/patching/download/latest/nostale/default",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // Both parameters must be present, but their values are not looked at: every
                   // complete request gets the same list.
                   if (!req.has_param("locale") || !req.has_param("architecture")) {
                     SendMessage(res, 400, "locale and architecture are required");
                     return;
                   }
                   res.set_content(official_list, "application/json");
                 });
}

void Backend::State::RoutePatchFiles(const GameTree& tree) {
  std::string prefix(kPatchFilesPrefix);
  // The last character is dropped because the mount point is given without its closing slash.
  prefix.pop_back();  // "/patches"
  patch_files->set_mount_point(prefix, tree.official.string());
  if (options.bytes_per_second > 0 || options.stall_after_bytes > 0) {
    patch_files->set_file_request_handler(PacedFiles(pacer, stall));
  }
}

void Backend::State::RouteImages() {
  // Serves the same pictures as the CDN, but over plain HTTP on a host of its own. The news is
  // built with both addresses.
  images->Get("/images/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    auto image = NewsImage(req.matches[1].str());
    if (!image) {
      res.status = 404;
      return;
    }
    res.set_content(*image, "image/svg+xml");
  });
}

// Every failure returns before the first thread is started, so an unfinished State can simply be
// destroyed. The order of the steps matters: later ones use the folder, certificate, trees and
// bound ports of earlier ones.
core::Result<std::unique_ptr<Backend>> Backend::Start(Options options) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.options = std::move(options);
  // Both objects are made even when their options are zero; Pass and Take then return at once.
  // They are shared because the handlers of both file hosts keep a reference.
  s.stall = std::make_shared<Stall>(s.options.stall_after_bytes, s.options.stall_seconds);
  s.pacer = std::make_shared<Pacer>(s.options.bytes_per_second);
  const fs::path& dir = s.options.state_dir;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::FailWrap("failed to create " + dir.string(), platform::ErrorFrom(ec));
  ::chmod(dir.c_str(), 0700);  // tokens and the server key live here

  ASSIGN_OR_RETURN(s.tls,
                   localca::LoadOrCreate(dir / "tls", "demo", kCertValidity, kCertMinRemaining),
                   "failed to prepare the certificates");
  s.tokens = std::make_unique<TokenStore>(dir / "tokens.json");
  // A token file that cannot be loaded is reported but does not prevent the start.
  if (auto loaded = s.tokens->Load(); !loaded) PrintLine(fmt::format("{}", loaded.error()));

  ASSIGN_OR_RETURN(const DemoInstall install,
                   PrepareDemoInstall(dir, s.options.game_folder, s.options.config_tool));
  s.addresses.registry_dir = install.registry_dir.string();

  ASSIGN_OR_RETURN(GameTree tree, EnsureGameTree(dir));
  // The client is put into the tree before the lists are made from it, so that the lists can take
  // the placed file into account.
  if (!s.options.game_client.empty()) {
    RETURN_IF_ERROR(PlaceGameClient(tree, s.options.game_client));
    s.addresses.game_runner = fs::absolute(s.options.game_client).string();
  }
  ASSIGN_OR_RETURN(patchlist::Patchlist official, OfficialList(tree));
  ASSIGN_OR_RETURN(patchlist::Patchlist priv, PrivateList(tree));
  s.official_list = core::json::WriteIndented(patchlist::ToJson(official));
  s.private_list = core::json::WriteIndented(patchlist::ToJson(priv));

  s.api = std::make_unique<httplib::SSLServer>(s.tls.cert_file.c_str(), s.tls.key_file.c_str());
  s.cdn = std::make_unique<httplib::SSLServer>(s.tls.cert_file.c_str(), s.tls.key_file.c_str());
  s.patch_api =
      std::make_unique<httplib::SSLServer>(s.tls.cert_file.c_str(), s.tls.key_file.c_str());
  s.patch_files = std::make_unique<httplib::Server>();
  s.images = std::make_unique<httplib::Server>();
  // The constructors do not report a bad certificate or key, so each TLS server has to be asked
  // before use.
  if (!s.api->is_valid() || !s.cdn->is_valid() || !s.patch_api->is_valid()) {
    return core::Fail("the server certificate in {} cannot be used", (dir / "tls").string());
  }
  // This has to come before Bind, because the library applies the socket options when it creates
  // the socket.
  Prepare(*s.api, "api");
  Prepare(*s.cdn, "cdn");
  Prepare(*s.patch_api, "patch-api");
  Prepare(*s.patch_files, "patch-files");
  Prepare(*s.images, "images");

  const Ports& p = s.options.ports;
  ASSIGN_OR_RETURN(const int apiPort, Bind(*s.api, p.api, "api"));
  ASSIGN_OR_RETURN(const int cdnPort, Bind(*s.cdn, p.cdn, "cdn"));
  ASSIGN_OR_RETURN(const int patchApiPort, Bind(*s.patch_api, p.patch_api, "patch-api"));
  ASSIGN_OR_RETURN(const int patchFilesPort, Bind(*s.patch_files, p.patch_files, "patch-files"));
  ASSIGN_OR_RETURN(const int imagesPort, Bind(*s.images, p.images, "images"));
  // These use the ports that were bound, not the ones requested, so a request for port 0 still
  // yields a usable address.
  s.addresses.api = fmt::format("https://127.0.0.1:{}", apiPort);
  s.addresses.cdn = fmt::format("https://127.0.0.1:{}", cdnPort);
  s.addresses.patch_api = fmt::format("https://127.0.0.1:{}", patchApiPort);
  s.addresses.patch_files = fmt::format("http://127.0.0.1:{}", patchFilesPort);
  s.addresses.image_host = fmt::format("127.0.0.1:{}", imagesPort);
  s.addresses.ca_file = fs::absolute(s.tls.ca_file).string();

  // A given release manifest supplies installer, version and signature together, and
  // latest_version is then ignored. Otherwise a demo installer is made for latest_version and
  // signed here.
  if (!s.options.release_manifest.empty()) {
    ASSIGN_OR_RETURN(Release release, LoadRelease(s.options.release_manifest));
    s.installer = std::move(release.installer);
    s.update_version = release.version;
    s.update_signature = release.signature;
  } else {
    s.installer = DemoInstaller(s.options.latest_version);
    // The digest and size are taken from the same bytes that "/downloads" serves, so the installer
    // has to be set before this call.
    ASSIGN_OR_RETURN(s.update_signature,
                     signing::SignRelease(kDemoUpdatePrivateKey, s.options.latest_version,
                                          core::Sha256Hex(s.installer.bytes),
                                          static_cast<std::int64_t>(s.installer.bytes.size())),
                     "failed to sign the demo installer");
    s.update_version = s.options.latest_version;
  }
  s.addresses.installer_log = fs::absolute(dir / "installer-ran.log").string();
  s.news = NewsJson(s.addresses.cdn, "http://" + s.addresses.image_host);

  // All routes are added before any server listens, because the library reads its route tables
  // without a lock.
  s.RouteApi();
  s.RouteCdn(tree);
  s.RoutePatchApi();
  s.RoutePatchFiles(tree);
  s.RouteImages();

  // Only the pointer moves, not the State behind it, so the addresses captured by the routes stay
  // valid.
  std::unique_ptr<Backend> backend(new Backend(std::move(state)));
  for (httplib::Server* server : backend->state_->servers()) {
    // listen_after_bind blocks until the server is stopped, so each server needs a thread of its
    // own.
    backend->state_->threads.emplace_back([server] { server->listen_after_bind(); });
  }
  // The library's stop has no effect on a server that is not running yet. Without this wait, a
  // Stop right after Start could miss a server and then hang in join.
  for (httplib::Server* server : backend->state_->servers()) {
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return backend;
}

Backend::Backend(std::unique_ptr<State> state) : state_(std::move(state)) {}

Backend::~Backend() {
  // The threads must be joined before they are destroyed, because destroying a joinable
  // std::thread ends the program.
  Stop();
}

const Addresses& Backend::addresses() const {
  return state_->addresses;
}

void Backend::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop. The flag has no
  // lock, so calls must not overlap.
  if (state_->stopped) return;
  state_->stopped = true;
  // All servers are told to stop before the first join, so they wind down at the same time instead
  // of one after another.
  for (httplib::Server* server : state_->servers()) server->stop();
  for (std::thread& t : state_->threads) t.join();
  state_->threads.clear();
}

std::string EnvFileText(const Addresses& a) {
  // Single quotes keep every character; a quote inside becomes '\''.
  auto quoted = [](const std::string& value) {
    std::string out = "'";
    // For example, it's becomes 'it'\''s': the quoting is closed, an escaped quote is added, and
    // the quoting is opened again.
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string text = "# The Kestrune demo backend (kestrune-devserver); source this file.\n";
  const std::pair<const char*, const std::string*> vars[] = {
      {"KESTRUNE_API_URL", &a.api},
      {"KESTRUNE_CDN_URL", &a.cdn},
      {"KESTRUNE_PATCH_API_URL", &a.patch_api},
      {"KESTRUNE_PATCH_FILES_URL", &a.patch_files},
      {"KESTRUNE_IMAGE_HOST", &a.image_host},
      {"KESTRUNE_CA_FILE", &a.ca_file},
      {"KESTRUNE_DEMO_INSTALLER_LOG", &a.installer_log},
      {"KESTRUNE_REGISTRY_DIR", &a.registry_dir},
  };
  for (const auto& [name, value] : vars) {
    text += fmt::format("export {}={}\n", name, quoted(*value));
  }
  // The game's client is a plain file once downloaded; the stand-in starts it under its name.
  if (!a.game_runner.empty()) {
    text += fmt::format("export KESTRUNE_GAME_RUNNER={}\n", quoted(a.game_runner));
  }
  return text;
}

}  // namespace devserver
