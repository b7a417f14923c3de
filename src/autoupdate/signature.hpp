// Checks that an installer was signed with the release key: Ed25519 over the installer's bytes,
// verified with OpenSSL. The launcher carries only the public key (set at build time).
//
// Thread-safety: an immutable value after construction; Verify may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace autoupdate {

class SignatureCheck {
 public:
  // `public_key_base64`: Base64 of the raw 32-byte Ed25519 public key, or "" for none.
  explicit SignatureCheck(std::string_view public_key_base64);

  // Whether a key was configured at all (a malformed one counts: it refuses every installer).
  bool enabled() const { return enabled_; }

  // Succeeds when `signature_base64` is a valid signature of `data` by the key. Errors:
  // "installer signature missing", "installer signature invalid", or a message naming a key that
  // is not a Base64 Ed25519 public key.
  [[nodiscard]] core::Status Verify(std::string_view signature_base64, std::string_view data) const;

 private:
  bool enabled_ = false;
  std::string raw_key_;  // 32 bytes when the configured key is usable
};

}  // namespace autoupdate
