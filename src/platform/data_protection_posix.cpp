#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/mutex.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/user_dirs.hpp"

namespace platform {
namespace {

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The key lives in the user's own data folder only; without one there is no key (never a shared,
// predictable place such as /tmp).
core::Result<std::filesystem::path> KeyPath() {
  ASSIGN_OR_RETURN(std::filesystem::path base, UserDataDir(),
                   "cannot find a place for the data protection key");
  return base / "kestrune" / "data-protection.key";
}

core::Result<std::string> ReadKey(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string key, ReadFile(path));
  if (key.size() != kKeySize) return core::Fail("data protection key {} is damaged", path.string());
  return key;
}

// The user's key, made on first use. Two processes racing to make it agree on one: the key is
// written to a private temporary file and linked into place, which fails if another won.
core::Result<std::string> LoadOrCreateKey(const std::filesystem::path& path) {
  if (auto key = ReadKey(path); key || !key.error().is(core::ErrorCode::kNotFound)) return key;

  RETURN_IF_ERROR(EnsurePrivateDirectory(path.parent_path()), "failed to create key directory");

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return core::Fail("failed to make a data protection key");
  }
  // A fresh private file (never through a link someone left there), linked into place: the link
  // fails if another process made the key first, and then both use that one.
  const std::filesystem::path temp = TempPathBeside(path);
  auto write = [&]() -> core::Status {
    ASSIGN_OR_RETURN(File file,
                     File::Create(temp, File::Create::kExclusive, NewFileMode::kOwnerOnly));
    RETURN_IF_ERROR(file.WriteAll(key));
    RETURN_IF_ERROR(file.Sync());
    return file.Close();
  };
  auto written = write();
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : 0;
  const int link_errno = errno;
  core::IgnoreError(RemoveFile(temp));
  if (!written) return core::FailWrap("failed to write key", written.error());
  if (linked != 0 && link_errno != EEXIST) {
    return core::FailWrap("failed to store key", ErrnoError(link_errno));
  }
  return ReadKey(path);
}

// The key of the current key path, read once per path (the path follows XDG_DATA_HOME).
core::Result<std::string> CachedKey() {
  struct Cache {
    core::Mutex mu;
    std::string path GUARDED_BY(mu);
    std::string key GUARDED_BY(mu);
  };
  static Cache cache;
  ASSIGN_OR_RETURN(const std::filesystem::path key_file, KeyPath());
  const std::string path = key_file.string();
  core::MutexLock lock(cache.mu);
  if (cache.key.empty() || cache.path != path) {
    ASSIGN_OR_RETURN(std::string key, LoadOrCreateKey(path));
    cache.key = std::move(key);
    cache.path = path;
  }
  return cache.key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

core::Result<std::string> Protect(std::string_view plain) {
  ASSIGN_OR_RETURN(const std::string key, CachedKey());
  std::string sealed(1 + kNonceSize + plain.size() + kTagSize, '\0');
  sealed[0] = static_cast<char>(kVersion);
  unsigned char* nonce = Bytes(sealed) + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return core::Fail("failed to make a nonce");

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &n, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          nonce + kNonceSize + plain.size()) != 1) {
    return core::Fail("failed to seal data");
  }
  return sealed;
}

bool LooksSealed(std::string_view bytes) {
  return bytes.size() >= 1 + kNonceSize + kTagSize &&
         static_cast<unsigned char>(bytes[0]) == kVersion;
}

core::Result<std::string> Unprotect(std::string_view sealed) {
  if (!LooksSealed(sealed)) {
    return core::Fail(core::Error("the data is not sealed", core::ErrorCode::kInvalidInput));
  }
  ASSIGN_OR_RETURN(const std::string key, CachedKey());
  const std::string_view nonce = sealed.substr(1, kNonceSize);
  const std::string_view cipher =
      sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(cipher.size(), '\0');

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Bytes(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &tail) != 1) {
    return core::Fail(core::Error("the sealed data is damaged or belongs to another user",
                                  core::ErrorCode::kInvalidInput));
  }
  return plain;
}

}  // namespace platform
