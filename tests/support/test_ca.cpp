/*
 * Makes certificate files through localca and keeps their paths, turning a failure into an
 * exception. The shared CA is built on the first call and reused by later ones.
 */
#include "tests/support/test_ca.hpp"

#include <chrono>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"
#include "tools/localca/local_ca.hpp"

namespace testing_support {

TestCA::TestCA(const std::filesystem::path& dir, const std::string& name) {
  // Valid for 7 * 24 = 168 hours.
  auto files = localca::Create(dir, name, std::chrono::hours(7 * 24));
  if (!files) throw std::runtime_error("test CA: " + files.error().message());
  ca_file_ = files->ca_file;
  cert_file_ = files->cert_file;
  key_file_ = files->key_file;
}

const TestCA& SharedTestCA() {
  static TempDir* dir = new TempDir();  // lives as long as the test program
  static const TestCA kCa(dir->path(), "shared");
  return kCa;
}

}  // namespace testing_support
