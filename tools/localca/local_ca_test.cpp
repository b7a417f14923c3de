/*
 * Exercises Create and LoadOrCreate on real files in temporary directories. The first test checks
 * which files Create leaves and the mode of the key file. The second runs a table of damages
 * against a fresh set and tells from the CA file's text whether LoadOrCreate kept the set or made
 * a new one.
 */
#include "tools/localca/local_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/matchers.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::chrono::seconds kYear = std::chrono::hours(365 * 24);
constexpr std::chrono::seconds kDay = std::chrono::hours(24);

TEST(LocalCaTest, WritesOnlyTheCertificatesAndAPrivateServerKey) {
  testing_support::TempDir dir;
  auto files = localca::Create(dir / "ca", "demo", kYear);
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ(files->ca_file, (dir / "ca" / "demo-ca.pem").string());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "ca")) {
    names.push_back(entry.path().filename().string());
  }
  // No file holds the CA's key: nothing else can ever be signed with it.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("demo-ca.pem", "demo-server.pem",
                                                     "demo-server-key.pem"));
  // The owner-only mode can be checked only where the file system has POSIX permission bits.
  if (testing_support::kPosixFileSystem) {
    EXPECT_EQ(fs::status(files->key_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// LoadOrCreate keeps a sound set and replaces one that would fail a client.
TEST(LocalCaTest, LoadOrCreateKeepsASoundSetAndRemakesABrokenOne) {
  struct Case {
    const char* what;
    // Run between the first and second LoadOrCreate; `dir` is the case's temporary directory, with
    // room for a second set beside "ca".
    std::function<void(const localca::Files&, const fs::path& dir)> damage;
    std::chrono::seconds min_remaining;
    // Whether the second call must return the first call's set.
    bool kept;
  };
  const Case cases[] = {
      {"untouched", [](const localca::Files&, const fs::path&) {}, kDay, true},
      {"CA file missing", [](const localca::Files& f, const fs::path&) { fs::remove(f.ca_file); },
       kDay, false},
      {"key of another set",
       [](const localca::Files& f, const fs::path& dir) {
         // Same name but another directory, so the first set stays in place and only its key is
         // swapped.
         auto other = localca::Create(dir / "other", "demo", kYear);
         fs::remove(f.key_file);  // GCC 12 on Windows cannot copy over a file
         fs::copy_file(other->key_file, f.key_file);
       },
       kDay, false},
      {"certificate of another CA",
       [](const localca::Files& f, const fs::path& dir) {
         // The server certificate and its key still match here; only the CA's signature check can
         // notice the swap.
         auto other = localca::Create(dir / "other", "demo", kYear);
         fs::remove(f.ca_file);
         fs::copy_file(other->ca_file, f.ca_file);
       },
       kDay, false},
      {"not PEM", [](const localca::Files& f, const fs::path&) { WriteFile(f.cert_file, "x"); },
       kDay, false},
      {"expires too soon", [](const localca::Files&, const fs::path&) {}, 2 * kYear, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so no damage carries over to the next.
    testing_support::TempDir dir;
    auto first = localca::LoadOrCreate(dir / "ca", "demo", kYear, kDay);
    ASSERT_THAT(first, IsOk());
    // Each Create makes a new CA key and serial, so equal text means the set was kept.
    const std::string ca_before = ReadFile(first->ca_file);
    c.damage(*first, dir.path());

    auto second = localca::LoadOrCreate(dir / "ca", "demo", kYear, c.min_remaining);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(ReadFile(second->ca_file) == ca_before, c.kept);
    // Whatever happened, the set is sound again.
    const std::string ca_now = ReadFile(second->ca_file);
    // Asks for kDay rather than the case's own `min_remaining`: a one-year set could never satisfy
    // the 2 * kYear of the last case and would be remade again.
    auto third = localca::LoadOrCreate(dir / "ca", "demo", kYear, kDay);
    ASSERT_THAT(third, IsOk());
    EXPECT_EQ(ReadFile(third->ca_file), ca_now);
  }
}

}  // namespace
