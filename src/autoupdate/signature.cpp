#include "autoupdate/signature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/base64.hpp"

namespace autoupdate {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

SignatureCheck::SignatureCheck(std::string_view public_key_base64)
    : enabled_(!public_key_base64.empty()) {
  if (auto raw = core::base64::Decode(public_key_base64); raw && raw->size() == kKeySize) {
    raw_key_ = std::move(*raw);
  }
}

core::Status SignatureCheck::Verify(std::string_view signature_base64,
                                    std::string_view data) const {
  if (raw_key_.empty()) {
    return core::Fail("the launcher's update public key is not a Base64 Ed25519 public key");
  }
  if (signature_base64.empty()) return core::Fail("installer signature missing");
  const auto signature = core::base64::Decode(signature_base64);
  if (!signature || signature->size() != kSignatureSize) {
    return core::Fail("installer signature invalid");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key_.data()),
      raw_key_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return core::Fail("cannot check the installer signature: OpenSSL has no Ed25519");
  }
  const int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (verified != 1) return core::Fail("installer signature invalid");
  return core::Ok();
}

}  // namespace autoupdate
