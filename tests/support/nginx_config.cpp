/*
 * Builds the nginx configuration text and holds the constructor shared by the POSIX and Windows
 * builds. The constructor lays out the temporary folder and then calls start(), which passes its
 * paths and port to NginxConfig.
 */
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/nginx.hpp"

namespace testing_support {

std::string NginxConfig(const NginxPaths& p) {
  return fmt::format(
      R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {dir}/temp/body;
  proxy_temp_path {dir}/temp/proxy;
  fastcgi_temp_path {dir}/temp/fastcgi;
  uwsgi_temp_path {dir}/temp/uwsgi;
  scgi_temp_path {dir}/temp/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  gzip on;
  gzip_types application/json;
  gzip_min_length 64;
  server {{
    listen 127.0.0.1:{port} ssl{http2};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    location / {{ }}
  }}
}}
)",
      fmt::arg("dir", p.dir), fmt::arg("port", p.port), fmt::arg("cert", p.cert),
      fmt::arg("key", p.key), fmt::arg("root", p.root), fmt::arg("http2", p.http2 ? " http2" : ""));
}

TestNginx::TestNginx(const TestCA& ca, Protocol protocol)
    : ca_(ca), http2_(protocol == Protocol::kHttp2) {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(dir_.path() / "temp");
  // nginx creates neither the logs folder nor the parent of its temp paths, so both must exist
  // before it starts.
  std::filesystem::create_directories(dir_.path() / "logs");
  // A port taken between our probe and nginx's bind makes nginx exit; try a few.
  for (int attempt = 0;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::exception&) {
      // Attempts run from 0 to 4, so the fifth failure reaches the caller.
      if (attempt == 4) throw;
    }
  }
}

}  // namespace testing_support
