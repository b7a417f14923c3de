// kestrune-sign: signs launcher releases.
//
//   kestrune-sign keygen PRIVATE-KEY-FILE                  a new key pair; prints the public key
//   kestrune-sign sign PRIVATE-KEY-FILE INSTALLER VERSION  prints what update.json needs
//   kestrune-sign public-key PRIVATE-KEY-FILE              prints the public key of a private key
//
// The public key is what a launcher build takes as KESTRUNE_UPDATE_PUBLIC_KEY. The signature
// covers the version together with the installer's SHA-256 and size, so it goes into update.json
// as "signature" beside exactly that "version", "checksum" and "size": a launcher refuses the
// installer under any other version. Keep the private key off the build machines and out of the
// repository.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/models.hpp"
#include "core/digest.hpp"
#include "platform/files.hpp"
#include "tools/signing/release_signing.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: kestrune-sign keygen PRIVATE-KEY-FILE\n"
    "       kestrune-sign sign PRIVATE-KEY-FILE INSTALLER VERSION\n"
    "       kestrune-sign public-key PRIVATE-KEY-FILE\n"
    "\n"
    "  keygen      make a new Ed25519 key pair: the private key is written to PRIVATE-KEY-FILE\n"
    "              (PEM, mode 0600; an existing file is never replaced) and the public key is\n"
    "              printed, to be built into the launcher as KESTRUNE_UPDATE_PUBLIC_KEY\n"
    "  sign        print the public key and the update.json values for INSTALLER released as\n"
    "              VERSION: version, checksum, size and signature (which signs all three)\n"
    "  public-key  print the public key of PRIVATE-KEY-FILE\n";

core::Status Keygen(const std::string& key_path) {
  ASSIGN_OR_RETURN(const signing::KeyPair pair, signing::MakeKeyPair());
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Create(key_path, platform::File::Create::kExclusive,
                                          platform::NewFileMode::kOwnerOnly),
                   "cannot create " + key_path);
  RETURN_IF_ERROR(file.WriteAll(pair.private_key_pem), "cannot write " + key_path);
  RETURN_IF_ERROR(file.Sync(), "cannot write " + key_path);
  RETURN_IF_ERROR(file.Close(), "cannot write " + key_path);
  std::printf("public_key: %s\n", pair.public_key_base64.c_str());
  return core::Ok();
}

core::Status PrintPublicKey(const std::string& key_path) {
  ASSIGN_OR_RETURN(const std::string pem, platform::ReadFile(key_path, 64 * 1024),
                   "cannot read " + key_path);
  ASSIGN_OR_RETURN(const std::string public_key, signing::PublicKeyOf(pem));
  std::printf("public_key: %s\n", public_key.c_str());
  return core::Ok();
}

struct Installer {
  std::string sha256_hex;
  std::int64_t size = 0;
};

// The installer's SHA-256 and size, read in pieces.
core::Result<Installer> DigestInstaller(const std::string& path) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::OpenForReading(path),
                   "cannot read " + path);
  core::Digest digest(core::Digest::kSha256);
  Installer installer;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, file.Read(buffer), "cannot read " + path);
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), n));
    installer.size += static_cast<std::int64_t>(n);
  }
  installer.sha256_hex = digest.HexDigest();
  return installer;
}

core::Status SignInstaller(const std::string& key_path, const std::string& installer_path,
                           const std::string& version) {
  ASSIGN_OR_RETURN(const std::string pem, platform::ReadFile(key_path, 64 * 1024),
                   "cannot read " + key_path);
  ASSIGN_OR_RETURN(const Installer installer, DigestInstaller(installer_path));
  if (installer.size > autoupdate::kMaxInstallerSize) {
    return core::Fail("{} is larger than the {} bytes a launcher accepts", installer_path,
                      autoupdate::kMaxInstallerSize);
  }
  ASSIGN_OR_RETURN(const std::string public_key, signing::PublicKeyOf(pem));
  ASSIGN_OR_RETURN(const std::string signature,
                   signing::SignRelease(pem, version, installer.sha256_hex, installer.size));
  std::printf("public_key: %s\nversion: %s\nchecksum: sha256:%s\nsize: %lld\nsignature: %s\n",
              public_key.c_str(), version.c_str(), installer.sha256_hex.c_str(),
              static_cast<long long>(installer.size), signature.c_str());
  return core::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  core::Status done = core::Fail("");
  if (args.size() == 2 && args[0] == "keygen") {
    done = Keygen(args[1]);
  } else if (args.size() == 4 && args[0] == "sign") {
    done = SignInstaller(args[1], args[2], args[3]);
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
