// Checks that an installer was signed with the release key. The launcher carries only the public
// key (set at build time); the signing tool (tools/signing) holds the private one.
//
// What is signed is not the installer's bytes but a release statement naming the version together
// with the installer's SHA-256 and size, so that a signed installer cannot be offered as another
// version than the one it was released as (an old release replayed as "9.9.9" fails), and so that
// checking it needs only the file's streamed digest, never the file in memory. The statement is
// exactly these bytes, each line ended by one "\n", nothing before or after:
//
//   kestrune-launcher-update
//   version=<the update manifest's "version", byte for byte>
//   sha256=<the installer's SHA-256, 64 lower-case hexadecimal digits>
//   size=<the installer's size in bytes, decimal, no sign or leading zeros>
//
// The version holds no control characters (so no line break), the digest and size have fixed
// forms, so every statement reads one way only. The manifest's "signature" is the Base64 of the
// 64-byte Ed25519 signature of that statement.
//
// Thread-safety: an immutable value after construction; Verify may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace autoupdate {

// The release statement above. Fails with kInvalidInput for an empty version or one with a
// control character, a digest that is not 64 hexadecimal digits (upper case is lowered), or a
// negative size.
[[nodiscard]] core::Result<std::string> ReleaseStatement(std::string_view version,
                                                         std::string_view sha256_hex,
                                                         std::int64_t size);

class SignatureCheck {
 public:
  // `public_key_base64`: Base64 of the raw 32-byte Ed25519 public key, or "" for none.
  explicit SignatureCheck(std::string_view public_key_base64);

  // Whether a key was configured at all (a malformed one counts: it refuses every installer).
  bool enabled() const { return enabled_; }

  // Succeeds when `signature_base64` is a valid signature of `data` (a release statement) by the
  // key. Errors: "installer signature missing", "installer signature invalid" (kInvalidInput), or
  // a message naming a key that is not a Base64 Ed25519 public key.
  [[nodiscard]] core::Status Verify(std::string_view signature_base64, std::string_view data) const;

 private:
  bool enabled_ = false;
  std::string raw_key_;  // 32 bytes when the configured key is usable
};

}  // namespace autoupdate
