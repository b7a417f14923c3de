#include "core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace core {

struct Digest::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Each algorithm is looked up once: the implicit lookup of every initialisation costs more than
// hashing a small file, and a download makes digests by the thousand.
const EVP_MD* Implementation(Digest::Algorithm algorithm) {
  static const EVP_MD* const kFetchedSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const kFetchedSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == Digest::kSha1) return kFetchedSha1 != nullptr ? kFetchedSha1 : EVP_sha1();
  return kFetchedSha256 != nullptr ? kFetchedSha256 : EVP_sha256();
}

}  // namespace

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
  const EVP_MD* md = Implementation(algorithm);
  // Only allocation can fail here, and the launcher cannot go on without digests.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    throw std::runtime_error("digest initialisation failed");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Digest::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Digest::HexDigest() {
  return ToHex(Finish());
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Digest d(Digest::kSha256);
  d.Update(bytes);
  return d.HexDigest();
}

std::string Sha1Hex(std::string_view bytes) {
  Digest d(Digest::kSha1);
  d.Update(bytes);
  return d.HexDigest();
}

}  // namespace core
