// A certificate authority for local servers: a CA certificate and a server certificate it signs for
// 127.0.0.1 and localhost, written as PEM files into a directory. The tests' HTTPS servers and the
// demo backend serve with the server certificate, and point the launcher's clients at the CA file
// (KESTRUNE_CA_FILE), so certificates are checked for real without trusting anything system-wide.
//
// The CA's private key is never written anywhere: once the server certificate is signed, nothing
// else can ever be signed by that CA.
//
// Thread-safety: free functions; two callers must not work on the same directory and name at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace localca {

struct Files {
  std::string ca_file;    // <dir>/<name>-ca.pem: the CA certificate, the one to trust
  std::string cert_file;  // <dir>/<name>-server.pem: the server certificate
  std::string key_file;   // <dir>/<name>-server-key.pem: the server's private key (mode 0600)
};

// Makes a new CA and server certificate valid from an hour ago for `validity`, and writes them into
// `dir` (made when missing), replacing earlier files of that name.
[[nodiscard]] core::Result<Files> Create(const std::filesystem::path& dir, std::string_view name,
                                         std::chrono::seconds validity);

// Keeps the files of an earlier Create when they are all there, fit together (the key is the
// certificate's, the CA signed the certificate, which names 127.0.0.1) and stay valid for at least
// `min_remaining`; otherwise makes new ones with Create.
[[nodiscard]] core::Result<Files> LoadOrCreate(const std::filesystem::path& dir,
                                               std::string_view name, std::chrono::seconds validity,
                                               std::chrono::seconds min_remaining);

}  // namespace localca
