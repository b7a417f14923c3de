/*
 * Builds a two-certificate chain with OpenSSL and keeps it on disk as PEM. LoadOrCreate works out
 * the file names and lets Usable judge the set found there. If that set fails, Create makes two
 * fresh keys, has MakeCert build the self-signed CA and then the server certificate signed with
 * the CA's key, and writes the results. Reasons for failures come from OpenSSL's per-thread error
 * queue, so the helpers that tolerate a failure empty that queue before they return.
 */
#include "tools/localca/local_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <system_error>

#include "platform/files.hpp"

namespace localca {
namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The failure with OpenSSL's own reason, when it left one.
core::Error OpensslError(std::string_view what) {
  // ERR_get_error takes the oldest queued entry; the rest is dropped so that a later failure is
  // not reported with a reason left over from this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return core::Error(fmt::format("{}: {}", what, reason));
}

core::Result<Key> MakeKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (key == nullptr) return core::Fail(OpensslError("failed to make a key"));
  return key;
}

core::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the public key of `cert`, so that key must be set
  // before this is called for it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return core::Fail(OpensslError("failed to make a certificate extension"));
  // X509_add_ext stores a copy (-1 appends it), so `ext` is still ours and is freed whether or not
  // the call worked.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!added) return core::Fail(OpensslError("failed to add a certificate extension"));
  return {};
}

// A random positive 64-bit serial, so that a new CA never repeats an old one's numbers.
core::Status SetRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::Fail(OpensslError("no random serial"));
  // The bytes are read big-endian, so this clears the number's top bit: a first byte of 0xff
  // becomes 0x7f. The serial stays below 2^63 and its DER form needs no extra leading zero byte.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // Writes into the serial the certificate already owns, so the returned pointer must not be
  // freed. BN_free accepts null, which covers a failed BN_bin2bn.
  const bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return core::Fail(OpensslError("failed to set a serial number"));
  return {};
}

// A null `issuer` makes a self-signed certificate, and `issuer_key` must then be the private half
// of `key` itself. Otherwise `issuer_key` must belong to `issuer`, or the signature will not
// verify against it.
core::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                            EVP_PKEY* issuer_key, std::chrono::seconds validity, bool is_ca) {
  Cert cert(X509_new(), &X509_free);
  if (cert == nullptr) return core::Fail(OpensslError("failed to make a certificate"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  RETURN_IF_ERROR(SetRandomSerial(cert.get()));
  // An hour of slack for clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore: a validity of 86400 s gives a window of 90000 s in all.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, so the CN has to be in place by
  // now.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    RETURN_IF_ERROR(AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
    RETURN_IF_ERROR(
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    RETURN_IF_ERROR(AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
    RETURN_IF_ERROR(
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
    RETURN_IF_ERROR(AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth"));
  }
  RETURN_IF_ERROR(AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash"));
  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // length, hence the test against zero rather than for 1.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    return core::Fail(OpensslError("failed to sign a certificate"));
  }
  return cert;
}

// Encodes `cert` when it is non-null and `key` otherwise, so callers pass null for the one they
// don't want. The key is written unencrypted, as no cipher or passphrase is given.
core::Result<std::string> PemOf(X509* cert, EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (bio == nullptr) return core::Fail(OpensslError("failed to write PEM"));
  const bool ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) == 1
                                  : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  if (!ok) return core::Fail(OpensslError("failed to write PEM"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before `bio` is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Files FilesIn(const fs::path& dir, std::string_view name) {
  const std::string prefix(name);
  return Files{(dir / (prefix + "-ca.pem")).string(), (dir / (prefix + "-server.pem")).string(),
               (dir / (prefix + "-server-key.pem")).string()};
}

// A file that cannot be read or parsed gives null instead of an error, because Usable only needs
// to know that the set is no good.
Cert ReadCert(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Cert(nullptr, &X509_free);
  // The BIO reads `text` in place without copying it, so `text` has to outlive it.
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  ERR_clear_error();
  return cert;
}

Key ReadKey(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Key(nullptr, &EVP_PKEY_free);
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
          &EVP_PKEY_free);
  ERR_clear_error();
  return key;
}

// Whether the files of an earlier Create still serve.
bool Usable(const Files& files, std::chrono::seconds min_remaining) {
  Cert ca = ReadCert(files.ca_file);
  Cert server = ReadCert(files.cert_file);
  Key key = ReadKey(files.key_file);
  if (ca == nullptr || server == nullptr || key == nullptr) return false;
  std::time_t now = std::time(nullptr);
  std::time_t until = now + static_cast<std::time_t>(min_remaining.count());
  // X509_verify checks only the signature, so the dates are compared separately. X509_cmp_time
  // returns 0 for a time it cannot read, and the strict comparisons count that as unusable too.
  const bool ok = X509_check_private_key(server.get(), key.get()) == 1 &&
                  X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 &&
                  X509_check_ip_asc(server.get(), "127.0.0.1", 0) == 1 &&
                  X509_cmp_time(X509_get0_notBefore(server.get()), &now) < 0 &&
                  X509_cmp_time(X509_get0_notAfter(server.get()), &until) > 0 &&
                  X509_cmp_time(X509_get0_notAfter(ca.get()), &until) > 0;
  ERR_clear_error();
  return ok;
}

}  // namespace

core::Result<Files> Create(const fs::path& dir, std::string_view name,
                           std::chrono::seconds validity) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::FailWrap("failed to create certificate directory", platform::ErrorFrom(ec));

  ASSIGN_OR_RETURN(Key ca_key, MakeKey());
  // No issuer and the CA's own key as signing key: this is the self-signed root.
  ASSIGN_OR_RETURN(Cert ca, MakeCert(ca_key.get(), fmt::format("Kestrune Local CA {}", name),
                                     nullptr, ca_key.get(), validity, true));
  ASSIGN_OR_RETURN(Key server_key, MakeKey());
  ASSIGN_OR_RETURN(Cert server, MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                                         validity, false));

  const Files files = FilesIn(dir, name);
  // All three texts are made before the first write, so a failed encoding leaves the earlier files
  // untouched.
  ASSIGN_OR_RETURN(std::string key_pem, PemOf(nullptr, server_key.get()));
  ASSIGN_OR_RETURN(std::string server_pem, PemOf(server.get(), nullptr));
  ASSIGN_OR_RETURN(std::string ca_pem, PemOf(ca.get(), nullptr));
  // The three writes are not one atomic step. If a later one fails, new and old files are mixed,
  // and Usable turns that set down because the key, certificate and CA no longer match.
  RETURN_IF_ERROR(
      platform::WriteFileAtomic(files.key_file, key_pem, platform::NewFileMode::kOwnerOnly),
      "failed to write server key");
  RETURN_IF_ERROR(platform::WriteFileAtomic(files.cert_file, server_pem),
                  "failed to write server certificate");
  RETURN_IF_ERROR(platform::WriteFileAtomic(files.ca_file, ca_pem),
                  "failed to write CA certificate");
  return files;
}

core::Result<Files> LoadOrCreate(const fs::path& dir, std::string_view name,
                                 std::chrono::seconds validity,
                                 std::chrono::seconds min_remaining) {
  const Files files = FilesIn(dir, name);
  // A `min_remaining` longer than `validity` can never be met, so every call would then make a new
  // set.
  if (Usable(files, min_remaining)) return files;
  return Create(dir, name, validity);
}

}  // namespace localca
