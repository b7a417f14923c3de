// kestrune-sign: signs launcher releases.
//
//   kestrune-sign keygen PRIVATE-KEY-FILE        a new key pair; prints the public key
//   kestrune-sign sign PRIVATE-KEY-FILE FILE     prints what update.json needs for FILE
//   kestrune-sign public-key PRIVATE-KEY-FILE    prints the public key of a private key
//
// The public key is what a launcher build takes as KESTRUNE_UPDATE_PUBLIC_KEY; the signature goes
// into update.json as "signature" beside "checksum" and "size". Keep the private key off the build
// machines and out of the repository.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "platform/files.hpp"
#include "tools/signing/release_signing.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: kestrune-sign keygen PRIVATE-KEY-FILE\n"
    "       kestrune-sign sign PRIVATE-KEY-FILE FILE\n"
    "       kestrune-sign public-key PRIVATE-KEY-FILE\n"
    "\n"
    "  keygen      make a new Ed25519 key pair: the private key is written to PRIVATE-KEY-FILE\n"
    "              (PEM, mode 0600; an existing file is never replaced) and the public key is\n"
    "              printed, to be built into the launcher as KESTRUNE_UPDATE_PUBLIC_KEY\n"
    "  sign        print the public key and, for FILE (the installer), the update.json values\n"
    "              checksum, size and signature\n"
    "  public-key  print the public key of PRIVATE-KEY-FILE\n";

core::Status Keygen(const std::string& KeyPath) {
  ASSIGN_OR_RETURN(const signing::KeyPair pair, signing::MakeKeyPair());
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Create(KeyPath, platform::File::Create::kExclusive,
                                          platform::NewFileMode::kOwnerOnly),
                   "cannot create " + KeyPath);
  RETURN_IF_ERROR(file.WriteAll(pair.private_key_pem), "cannot write " + KeyPath);
  RETURN_IF_ERROR(file.Sync(), "cannot write " + KeyPath);
  RETURN_IF_ERROR(file.Close(), "cannot write " + KeyPath);
  std::printf("public_key: %s\n", pair.public_key_base64.c_str());
  return core::Ok();
}

core::Status PrintPublicKey(const std::string& KeyPath) {
  ASSIGN_OR_RETURN(const std::string pem, platform::ReadFile(KeyPath, 64 * 1024),
                   "cannot read " + KeyPath);
  ASSIGN_OR_RETURN(const std::string public_key, signing::PublicKeyOf(pem));
  std::printf("public_key: %s\n", public_key.c_str());
  return core::Ok();
}

core::Status SignFile(const std::string& KeyPath, const std::string& file_path) {
  ASSIGN_OR_RETURN(const std::string pem, platform::ReadFile(KeyPath, 64 * 1024),
                   "cannot read " + KeyPath);
  ASSIGN_OR_RETURN(const std::string bytes, platform::ReadFile(file_path),
                   "cannot read " + file_path);
  ASSIGN_OR_RETURN(const std::string public_key, signing::PublicKeyOf(pem));
  ASSIGN_OR_RETURN(const std::string signature, signing::Sign(pem, bytes));
  std::printf("public_key: %s\nchecksum: sha256:%s\nsize: %zu\nsignature: %s\n", public_key.c_str(),
              core::Sha256Hex(bytes).c_str(), bytes.size(), signature.c_str());
  return core::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  core::Status done = core::Fail("");
  if (args.size() == 2 && args[0] == "keygen") {
    done = Keygen(args[1]);
  } else if (args.size() == 3 && args[0] == "sign") {
    done = SignFile(args[1], args[2]);
  } else if (args.size() == 2 && args[0] == "public-key") {
    done = PrintPublicKey(args[1]);
  } else if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "kestrune-sign: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
