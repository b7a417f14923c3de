#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autoupdate/autoupdate.hpp"
#include "autoupdate/models.hpp"
#include "autoupdate/signature.hpp"
#include "platform/path_rules.hpp"
#include "tests/support/matchers.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;

// The first differing part decides: "1.10.0" against "1.9.3" is 1 = 1, then 10 > 9, and the last
// part no longer matters. "1..2" reads as 1, 0, 2 and beats 1, 0, 1 on its third part.
TEST(VersionTest, ComparesPartByPart) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.3", true},  // numbers, not text
      {"1.9.3", "1.10.0", false},
      {"v1.2", "1.1.0", true},  // a leading "v" and a missing part
      {"1.1", "1.1.0", false},  // equal once padded
      {"1.1.0", "1.1.0", false},
      {"1.0.9", "1.1.0", false},
      {"1.2.0-beta", "1.2.0", false},  // "0-beta" reads 0
      {"1.2.0-beta", "1.1.0", true},
      {"V1.2", "1.1.0", false},  // only a lower-case "v" is dropped: "V1" reads 0
      {"vv2", "1.1.0", false},   // only one "v"
      {"1..2", "1.0.1", true},   // an empty part reads 0
      {"", "0", false},
      {"", "1", false},
      {" 2", "1", true},  // leading spaces are skipped
      {"+2", "1", true},
      {"-1", "0", false},
      {"1.x", "1.0", false},
      // A part beyond 64 bits reads 0; the largest that fits does not.
      {"99999999999999999999", "1", false},
      {"9223372036854775807", "9223372036854775806", true},
      {"9223372036854775808", "0", false},
      {"-9223372036854775808", "-9223372036854775807", false},
      {"2.0.0.1", "2", true},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(autoupdate::IsNewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " against " << c.current;
  }
}

TEST(VersionTest, IdenticalTextsAreNeverAnUpdateAndOnlyNewerOnesCarryTheDownload) {
  // The values are given by position, in the order version, URL, checksum, size, signature; a
  // member inserted in the middle of UpdateManifest would shift them.
  autoupdate::UpdateManifest manifest{"1.2.0", "https://cdn/x.exe", "sha256:ab", 42, ""};
  autoupdate::UpdateInfo newer = autoupdate::CompareVersions(manifest, "1.1.0");
  EXPECT_TRUE(newer.Available);
  EXPECT_EQ(newer.DownloadURL, "https://cdn/x.exe");
  EXPECT_EQ(newer.Size, 42);
  EXPECT_EQ(newer.Checksum, "sha256:ab");

  // One identical text, two that are equal once "v" is dropped and parts are padded, and one older
  // version. The manifest keeps its URL, checksum and size of 42 throughout, so the empty fields
  // below show that CompareVersions withheld them.
  for (const char* same : {"1.1.0", "1.1", "v1.1.0", "1.0.9"}) {
    manifest.Version = same;
    autoupdate::UpdateInfo info = autoupdate::CompareVersions(manifest, "1.1.0");
    EXPECT_FALSE(info.Available) << same;
    // LatestVersion repeats the manifest's text unchanged, even with its "v" or when it is older
    // than the current version.
    EXPECT_EQ(info.LatestVersion, same);
    EXPECT_EQ(info.CurrentVersion, "1.1.0");
    EXPECT_EQ(info.DownloadURL, "");
    EXPECT_EQ(info.Size, 0);
    EXPECT_EQ(info.Checksum, "");
  }
}

TEST(ManifestTest, DecodesAndValidatesInOrder) {
  struct Case {
    const char* body;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {R"({"version":"1.2.0","download_url":"u","checksum":"c","size":1,"extra":[1]})", ""},
      {R"({"VERSION":"1.2.0","Download_URL":"u","checksum":"c","size":1})", ""},
      {R"({})", "manifest missing version"},
      {R"({"size":0})", "manifest missing version"},  // the version is checked first
      {R"({"version":"1"})", "manifest missing download URL"},
      {R"({"version":"1","download_url":"u"})", "manifest missing checksum"},
      {R"({"version":"1","download_url":"u","checksum":"c"})", "invalid download size: 0"},
      {R"({"version":"1","download_url":"u","checksum":"c","size":-5})",
       "invalid download size: -5"},
      {R"({"version":"1","download_url":"u","checksum":"c","size":1073741824})", ""},
      {R"({"version":"1","download_url":"u","checksum":"c","size":1073741825})",
       "invalid download size: 1073741825 is above the limit of 1073741824 bytes (1 GiB)"},
      {R"(null)", "manifest missing version"},
      // The version becomes part of the installer's file name.
      {R"({"version":"v1.2.0-beta.1","download_url":"u","checksum":"c","size":1})", ""},
      {R"({"version":"9.9.9/../../../ESCAPED","download_url":"u","checksum":"c","size":1})",
       "invalid version: 9.9.9/../../../ESCAPED is not dotted numbers with an optional tag"},
  };
  for (const Case& c : cases) {
    auto manifest = autoupdate::DecodeManifest(c.body);
    ASSERT_THAT(manifest, IsOk()) << c.body;
    if (*c.error == '\0') {
      EXPECT_THAT(autoupdate::ValidateManifest(*manifest), IsOk()) << c.body;
    } else {
      EXPECT_THAT(autoupdate::ValidateManifest(*manifest), IsErrorWithMessage(c.error)) << c.body;
    }
  }
  for (const char* bad : {"not json", R"({"size":"12"})", R"({"size":1.5})", R"({"version":1})",
                          R"([1,2])", R"({"signature":false})"}) {
    EXPECT_FALSE(autoupdate::DecodeManifest(bad).has_value()) << bad;
  }
}

// Comparing the compact text fixes the names, the order and the number forms of the members at
// once: 50 of 200 bytes is written as 25.0, and the empty error is absent.
TEST(ManifestTest, RecordsHaveTheirJsonForms) {
  autoupdate::UpdateInfo info{true, "1.1.0", "1.2.0", "https://cdn/x.exe", 42, "sha256:ab", ""};
  EXPECT_EQ(core::json::WriteCompact(autoupdate::ToJson(info)),
            R"({"available":true,"current_version":"1.1.0","latest_version":"1.2.0",)"
            R"("download_url":"https://cdn/x.exe","size":42,"checksum":"sha256:ab"})");
  const auto progress = autoupdate::MakeProgress(50, 200, autoupdate::Status::kDownloading);
  EXPECT_EQ(core::json::WriteCompact(autoupdate::ToJson(progress)),
            R"({"bytes_downloaded":50,"total_bytes":200,"percentage":25.0,)"
            R"("status":"downloading"})");
  // A total of 0 gives 0 instead of a division by zero, and a download beyond its total is not
  // capped: 300 of 200 is 150.
  EXPECT_EQ(autoupdate::MakeProgress(10, 0, autoupdate::Status::kIdle).Percentage, 0);
  EXPECT_EQ(autoupdate::MakeProgress(300, 200, autoupdate::Status::kIdle).Percentage, 150);
  // 8 is one past the last status. The enum has int as its fixed underlying type, so the cast is
  // well defined and String must cope with the value.
  EXPECT_EQ(autoupdate::String(static_cast<autoupdate::Status>(8)), "unknown");
  EXPECT_EQ(autoupdate::String(autoupdate::Status::kUpdateAvailable), "update_available");
}

TEST(VersionTest, OnlyDottedNumbersWithAnOptionalTagAreVersionTexts) {
  for (const char* good :
       {"1", "1.1.0", "v2.0", "10.20.30.40", "1.2.0-beta", "1.2.0-rc.1", "1.0-2024.01.RC3"}) {
    EXPECT_TRUE(autoupdate::IsVersionText(good)) << good;
  }
  for (const char* bad :
       {"", "v", "1.", ".1", "1..2", "V1.2", "1.2-", "1/2", "1\\2", "..", "1.2.0-beta/../x",
        "1.2.0-a b", "1.2.0-a\n", "1.2:0", "1.2.0-x-y", "1.2.0+build", " 1.2", "-1"}) {
    EXPECT_FALSE(autoupdate::IsVersionText(bad)) << bad;
  }
  EXPECT_FALSE(autoupdate::IsVersionText(std::string(65, '1')));
  EXPECT_TRUE(autoupdate::IsVersionText(std::string(64, '1')));
}

TEST(InstallerNameTest, OnlyPlainNamesStayInTheUpdateFolder) {
  for (const char* good : {"setup.exe", "Kestrune-Launcher-1.2.0-installer.exe", "..exe", "a..b"}) {
    EXPECT_TRUE(autoupdate::IsPlainFileName(good)) << good;
  }
  for (const char* bad :
       {"", ".", "..", "a/b.exe", "a\\b.exe", "C:x.exe", "x.exe:stream", "a\nb.exe"}) {
    EXPECT_FALSE(autoupdate::IsPlainFileName(bad)) << bad;
  }
}

TEST(InstallerNameTest, KeepsOnlyALowerCaseExeName) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://cdn/downloads/Setup-1.2.0.exe", "Setup-1.2.0.exe"},
      {"https://cdn/downloads/Setup.EXE", "Kestrune-Launcher-1.2.0-installer.exe"},
      {"https://cdn/downloads/setup.exe?token=1", "Kestrune-Launcher-1.2.0-installer.exe"},
      {"https://cdn/downloads/setup", "Kestrune-Launcher-1.2.0-installer.exe"},
      {R"(https://cdn/a\b\setup.exe)", "setup.exe"},
      {"https://cdn/C:setup.exe", "Kestrune-Launcher-1.2.0-installer.exe"},
      {"https://cdn/setup.exe:stream.exe", "Kestrune-Launcher-1.2.0-installer.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autoupdate::InstallerFileName(c.url, "1.2.0"), c.name) << c.url;
  }
  // A device's name on Windows, an ordinary file name elsewhere.
  const std::string device = autoupdate::InstallerFileName("https://cdn/CON.exe", "1.2.0");
  EXPECT_EQ(device,
            platform::kHasDeviceNames ? "Kestrune-Launcher-1.2.0-installer.exe" : "CON.exe");
}

}  // namespace

namespace {

// Published releases carry signatures of these exact bytes: the form can never change silently.
TEST(ReleaseStatementTest, HasOneExactFormAndRefusesPartsThatCouldReadTwoWays) {
  const std::string digest(64, 'a');
  // The digest goes in as upper-case letters and is expected in lower case. With value_or a
  // refusal shows up as a text mismatch instead of an access to a missing value.
  EXPECT_EQ(autoupdate::ReleaseStatement("1.2.0", std::string(64, 'A'), 20480).value_or(""),
            "kestrune-launcher-update\nversion=1.2.0\nsha256=" + digest + "\nsize=20480\n");
  struct Case {
    const char* what;
    std::string version;
    std::string digest;
    std::int64_t size;
  };
  // Each row breaks one rule and keeps the other parts valid. The line break row would otherwise
  // put a second sha256 line into the statement, and "g" is the first letter past the hexadecimal
  // ones.
  const Case refused[] = {
      {"empty version", "", digest, 1},
      {"a line break in the version", "1.2.0\nsha256=" + digest, digest, 1},
      {"a short digest", "1.2.0", std::string(63, 'a'), 1},
      {"a digest that is not hexadecimal", "1.2.0", std::string(64, 'g'), 1},
      {"a negative size", "1.2.0", digest, -1},
  };
  for (const Case& c : refused) {
    auto statement = autoupdate::ReleaseStatement(c.version, c.digest, c.size);
    ASSERT_FALSE(statement) << c.what;
    EXPECT_TRUE(statement.error().is(core::ErrorCode::kInvalidInput)) << c.what;
  }
}

}  // namespace
