/*
 * Runs an HTTPS server on a thread of its own, with the port bound before that thread starts.
 */
#include "tests/support/https_server.hpp"

#include <chrono>
#include <stdexcept>

#include "tests/support/system.hpp"

namespace testing_support {

TestHttpsServer::TestHttpsServer(const TestCA& ca)
    : ca_(ca), server_(ca.cert_file().c_str(), ca.key_file().c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
}

TestHttpsServer::~TestHttpsServer() {
  Stop();
}

void TestHttpsServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
  // Start returns only once the server reports that it is running, so a client or Stop may follow
  // directly.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestHttpsServer::Stop() {
  // A server never started or already stopped has no joinable thread, so repeated calls do
  // nothing.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string TestHttpsServer::url() const {
  return "https://" + LoopbackHost() + ":" + std::to_string(port_);
}

}  // namespace testing_support
