/*
 * Builds the text that a release signature covers and checks Ed25519 signatures with OpenSSL.
 * ReleaseStatement refuses doubtful parts before it formats anything, because signer and launcher
 * must arrive at identical bytes. SignatureCheck decodes its key once, on construction, and keeps
 * it only at the right length; Verify takes an empty raw_key_ as an unusable key. The OpenSSL
 * objects are made anew in each Verify call, so calls share nothing but the constant key.
 */
#include "autoupdate/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/base64.hpp"

namespace autoupdate {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Deleters for unique_ptr, so that Verify's early returns free the OpenSSL objects too.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A signature that is not the key's over the data (kInvalidInput, unlike a missing key).
core::Error Invalid() {
  return core::Error("installer signature invalid", core::ErrorCode::kInvalidInput);
}

core::Error InvalidStatement(std::string message) {
  return core::Error(std::move(message), core::ErrorCode::kInvalidInput);
}

}  // namespace

core::Result<std::string> ReleaseStatement(std::string_view version, std::string_view sha256_hex,
                                           std::int64_t size) {
  if (version.empty()) return core::Fail(InvalidStatement("the release version is empty"));
  for (const char c : version) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
    // would be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return core::Fail(InvalidStatement("the release version holds a control character"));
    }
  }
  if (sha256_hex.size() != 64 || !std::all_of(sha256_hex.begin(), sha256_hex.end(), IsHexDigit)) {
    return core::Fail(InvalidStatement("the installer digest is not a SHA-256 in hexadecimal"));
  }
  if (size < 0) return core::Fail(InvalidStatement("the installer size is negative"));
  std::string digest(sha256_hex);
  // Both spellings of a digest must give the same signed bytes: 'F' - 'A' + 'a' is 'f', and digits
  // stay as they are.
  std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return fmt::format("kestrune-launcher-update\nversion={}\nsha256={}\nsize={}\n", version, digest,
                     size);
}

// enabled_ follows the text, not the decoding: a malformed key leaves it true with raw_key_ empty,
// so Verify fails instead of the check being taken as switched off.
SignatureCheck::SignatureCheck(std::string_view public_key_base64)
    : enabled_(!public_key_base64.empty()) {
  if (auto raw = core::base64::Decode(public_key_base64); raw && raw->size() == kKeySize) {
    raw_key_ = std::move(*raw);
  }
}

core::Status SignatureCheck::Verify(std::string_view signature_base64,
                                    std::string_view data) const {
  // Comes before the signature is looked at, so a bad key is reported as such even when the
  // signature is missing too.
  if (raw_key_.empty()) {
    return core::Fail("the launcher's update public key is not a Base64 Ed25519 public key");
  }
  if (signature_base64.empty()) return core::Fail("installer signature missing");
  const auto signature = core::base64::Decode(signature_base64);
  if (!signature || signature->size() != kSignatureSize) return core::Fail(Invalid());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key_.data()),
      raw_key_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named here. The null tests come first and keep
  // the call from getting a null key or context.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return core::Fail("cannot check the installer signature: OpenSSL has no Ed25519");
  }
  const int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL returns 1 only for a match; 0 and negative results both count as invalid.
  if (verified != 1) return core::Fail(Invalid());
  return core::Ok();
}

}  // namespace autoupdate
