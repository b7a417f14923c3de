// Release signing: the Ed25519 key pair a release is signed with, and the signed release statement
// (version, installer SHA-256 and size; its form is in src/autoupdate/signature.hpp), for the
// kestrune-sign tool, the demo backend and the tests. The launcher itself only verifies and never
// links this.
//
// Private keys travel as PKCS#8 PEM text (what `openssl genpkey -algorithm ed25519` writes);
// public keys and signatures as Base64 of their raw bytes (32 and 64 bytes), the forms the build
// setting KESTRUNE_UPDATE_PUBLIC_KEY and the manifest's "signature" take.
//
// Thread-safety: free functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace signing {

struct KeyPair {
  std::string private_key_pem;
  std::string public_key_base64;
};

// A new random key pair.
[[nodiscard]] core::Result<KeyPair> MakeKeyPair();
// The Base64 public key of a PEM private key.
[[nodiscard]] core::Result<std::string> PublicKeyOf(std::string_view private_key_pem);
// The Base64 Ed25519 signature of `data`.
[[nodiscard]] core::Result<std::string> Sign(std::string_view private_key_pem,
                                             std::string_view data);
// The update manifest's "signature" for an installer released as `version`: the signature of the
// release statement of that version, digest and size.
[[nodiscard]] core::Result<std::string> SignRelease(std::string_view private_key_pem,
                                                    std::string_view version,
                                                    std::string_view sha256_hex, std::int64_t size);

}  // namespace signing
