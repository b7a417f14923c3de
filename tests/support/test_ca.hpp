// A certificate authority made at test time (localca::Create), and a server certificate it signs
// for 127.0.0.1 and localhost, written as PEM files into a directory of the test's. Tests point the
// launcher's HTTP clients at ca_file() (KESTRUNE_CA_FILE) and their local servers at
// cert_file()/key_file().
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TestCA {
 public:
  // Makes a CA and a server certificate under `dir`, with file names prefixed by `name`.
  explicit TestCA(const std::filesystem::path& dir, const std::string& name = "test");

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

// One CA shared by the whole test program, made on first use in a temporary directory.
const TestCA& SharedTestCA();

}  // namespace testing_support
