/*
 * Makes Ed25519 keys and signs with them through OpenSSL's EVP interface. Private keys come in and
 * go out as PEM text and are parsed anew on each call, so no state is kept between calls.
 * SignRelease has autoupdate build the statement from version, digest and size, then hands it to
 * Sign; public keys and signatures leave as Base64 of their raw bytes.
 */
#include "tools/signing/release_signing.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "autoupdate/signature.hpp"
#include "core/base64.hpp"

namespace signing {
namespace {

// These deleters are empty types, so each unique_ptr stays the size of a plain pointer and frees
// its OpenSSL object on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// `what` with OpenSSL's reason for the last failure.
core::Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Stands when the queue is empty, as it can be when PublicKeyBase64 fails only on the size.
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return core::Errorf("{}: {}", what, reason);
}

core::Result<Key> ReadPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return core::Fail(OpenSslError("cannot read the private key"));
  // PEM can hold other key types, such as RSA, which would parse just as well, so the type is
  // checked before the key is used.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return core::Fail("the private key is not an Ed25519 key");
  }
  return key;
}

core::Result<std::string> PublicKeyBase64(EVP_PKEY* key) {
  unsigned char raw[32];
  // In: the buffer's capacity. Out: the bytes written, which must be exactly 32.
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return core::Fail(OpenSslError("cannot read the public key"));
  }
  return core::base64::Encode(std::string_view(reinterpret_cast<char*>(raw), size));
}

}  // namespace

core::Result<KeyPair> MakeKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    return core::Fail(OpenSslError("cannot make an Ed25519 key"));
  }
  // Owned from here on, so the error returns below free it.
  Key key(made);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(OpenSslError("cannot write the private key"));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  // `data` belongs to the BIO, so the text is copied while `bio` is still alive.
  pair.private_key_pem.assign(data, static_cast<std::size_t>(length));
  ASSIGN_OR_RETURN(pair.public_key_base64, PublicKeyBase64(key.get()));
  return pair;
}

core::Result<std::string> PublicKeyOf(std::string_view private_key_pem) {
  ASSIGN_OR_RETURN(Key key, ReadPrivateKey(private_key_pem));
  return PublicKeyBase64(key.get());
}

// Ed25519 is deterministic: the same key and data give the same signature each time.
core::Result<std::string> Sign(std::string_view private_key_pem, std::string_view data) {
  ASSIGN_OR_RETURN(Key key, ReadPrivateKey(private_key_pem));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 hashes the message itself, so the digest argument must be null and the whole of `data`
  // goes through one EVP_DigestSign call, not through updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return core::Fail(OpenSslError("cannot sign"));
  }
  return core::base64::Encode(std::string_view(reinterpret_cast<char*>(signature), size));
}

core::Result<std::string> SignRelease(std::string_view private_key_pem, std::string_view version,
                                      std::string_view sha256_hex, std::int64_t size) {
  // A failure to build the statement is returned before the private key is parsed.
  ASSIGN_OR_RETURN(const std::string statement,
                   autoupdate::ReleaseStatement(version, sha256_hex, size));
  return Sign(private_key_pem, statement);
}

}  // namespace signing
