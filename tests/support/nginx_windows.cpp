#include <stdexcept>

#include "tests/support/nginx.hpp"

namespace testing_support {

// The test web server is the system's nginx, a POSIX program the Windows test programs cannot
// start; the tests that need it fail at once with this reason instead of hanging.
TestNginx::TestNginx(const TestCA& ca) : ca_(ca) {
  throw std::runtime_error("nginx is not available to the Windows tests");
}

TestNginx::~TestNginx() = default;

std::string TestNginx::url() const {
  return "https://localhost:" + std::to_string(port_);
}

}  // namespace testing_support
