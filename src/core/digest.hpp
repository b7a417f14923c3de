// SHA-1 and SHA-256 over OpenSSL's hardware-accelerated implementations, fed piece by piece.
//
//   core::Digest sha1(core::Digest::kSha1);
//   sha1.Update(chunk);            // as bytes arrive
//   std::string hex = sha1.HexDigest();   // lower-case hexadecimal
//
// Thread-safety: one Digest per thread; the free functions may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace core {

class Digest {
 public:
  enum Algorithm { kSha1, kSha256 };
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void Update(std::string_view bytes);
  // The raw digest; the Digest must not be updated afterwards.
  std::string Finish();
  // Finish() as lower-case hexadecimal.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string ToHex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
std::string Sha1Hex(std::string_view bytes);

}  // namespace core
