// A local HTTPS server for tests: cpp-httplib on 127.0.0.1 with a port of its own, its certificate
// signed by the shared test CA. Register routes on raw() before Start(); handlers run on the
// server's threads.
//
//   TestHttpsServer server;
//   server.raw().Post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res)
//   {...}); server.Start(); client.Send({.method = "POST", .url = server.url() +
//   "/api/v1/auth/login"});
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "tests/support/test_ca.hpp"

namespace testing_support {

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestCA& ca = SharedTestCA());
  ~TestHttpsServer();

  httplib::SSLServer& raw() { return server_; }
  // Binds a free port on 127.0.0.1 and serves on a thread of its own until Stop.
  void Start();
  void Stop();

  int port() const { return port_; }
  // "https://<LoopbackHost()>:<port>"
  std::string url() const;
  const TestCA& ca() const { return ca_; }

 private:
  const TestCA& ca_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
