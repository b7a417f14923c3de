#include "patchlist/patchlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "net/http_client.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using patchlist::Entry;
using patchlist::Patchlist;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::WriteFile;

// Both digests have the 40 hexadecimal digits that CheckEntries demands, so lists served with them
// pass the check during a fetch.
const std::string kSha1A(40, 'a');
const std::string kSha1B = "0123456789abcdef0123456789abcdef01234567";

// Three different hosts, so an expected address shows which base URL the merge chose. Nothing is
// sent to them.
const patchlist::Endpoints kEndpoints{"https://patch.test", "http://files.test",
                                      "https://cdn.test"};

// `path` is where the file is downloaded from and `file` is its place in the game folder. The
// two-digit SHA-1 would be refused by CheckEntries, so these entries suit only tests that merge or
// serialise directly.
Entry Global(std::string path, std::string file, std::int64_t size = 1) {
  Entry e;
  e.Path = std::move(path);
  e.File = std::move(file);
  e.Size = size;
  e.SHA1 = "aa";
  return e;
}

// File stays empty because a private entry's Path serves both as its local path and as the tail of
// its download address. The digest is too short for CheckEntries here as well, unless the caller
// replaces it.
Entry Private(std::string path, std::int64_t size = 1) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.SHA1 = "bb";
  return e;
}

// Looks at LocalPath, which the merge fills in, so it is of use on merged lists only. The pointer
// refers into `list` and lasts only as long as that list stays alive and unchanged; null means no
// such path.
const Entry* Find(const Patchlist& list, std::string_view local_path) {
  auto it = std::find_if(list.Entries.begin(), list.Entries.end(),
                         [&](const Entry& e) { return e.LocalPath == local_path; });
  return it == list.Entries.end() ? nullptr : &*it;
}

TEST(ShouldSkipFile, OnlyHtmlAndGifExtensionsOfTheLastElement) {
  struct Case {
    const char* name;
    bool skipped;
  };
  // Both "/" and "\\" end a path element, so "folder.gif\\readme" has the last element "readme"
  // and no extension. Only the text after the last dot counts: "page.html.bak" is kept, while
  // ".gif" is skipped although nothing stands before its dot.
  const Case cases[] = {
      {"page.html", true},
      {"PAGE.HTML", true},
      {"anim.Gif", true},
      {"dir\\sub/anim.gif", true},
      {"page.html.bak", false},
      {"folder.gif/readme", false},
      {"folder.gif\\readme", false},
      {"noext", false},
      {"", false},
      {".gif", true},
      {"archive.htm", false},
      {"x.nos", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patchlist::ShouldSkipFile(c.name), c.skipped) << c.name;
  }
}

TEST(MergePatchlists, PrivateEntriesReplaceGlobalOnesByExactLocalPath) {
  testing_support::LogCapture log;
  patchlist::Service service(nullptr, kEndpoints);
  Patchlist global;
  global.Build = 7;
  global.Entries = {
      Global("/g/1", "data\\NSgtdData.NOS", 10),
      Global("/g/2", "NostaleClientX.exe", 20),
      Global("/g/3", "data\\Readme.NOS", 30),
      Global("/g/4", "news\\start.html", 40),  // skipped by its File
      Global("/g/5", "Data\\Case.NOS", 50),
      Global("/g/6", "NostaleClientX.exe", 21),  // a later global entry wins
  };
  Patchlist priv;
  priv.Build = 42;
  priv.Entries = {
      Private("data/NSgtdData.NOS", 11),  // replaces the global entry
      Private("data/case.NOS", 12),       // differs only in case: a second entry
      Private("data\\Readme.NOS", 13),    // backslashes are kept: no replacement
      Private("img/banner.GIF", 14),      // skipped by its last element
  };

  auto [merged, stats] = service.MergePatchlists(global, priv);

  struct Want {
    const char* local_path;
    const char* full_path;
    std::int64_t size;
    bool is_private;
  };
  const Want wants[] = {
      {"data/NSgtdData.NOS", "https://cdn.test/files/data/NSgtdData.NOS", 11, true},
      {"NostaleClientX.exe", "http://files.test/g/6", 21, false},
      {"data/Readme.NOS", "http://files.test/g/3", 30, false},
      {"Data/Case.NOS", "http://files.test/g/5", 50, false},
      {"data/case.NOS", "https://cdn.test/files/data/case.NOS", 12, true},
      {"data\\Readme.NOS", "https://cdn.test/files/data%5CReadme.NOS", 13, true},
  };
  ASSERT_EQ(merged.Entries.size(), std::size(wants));
  std::int64_t total = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.local_path);
    const Entry* e = Find(merged, w.local_path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FullPath, w.full_path);
    EXPECT_EQ(e->Size, w.size);
    EXPECT_EQ(e->IsPrivate, w.is_private);
    total += w.size;
  }
  EXPECT_EQ(merged.TotalSize, total);
  EXPECT_EQ(merged.Build, 42);
  // Six global entries taken, less the one replaced by a private entry.
  EXPECT_EQ(stats.global_files, 4);
  EXPECT_THAT(stats.private_files,
              ElementsAre("data/NSgtdData.NOS", "data/case.NOS", "data\\Readme.NOS"));
  EXPECT_THAT(stats.skipped_files, ElementsAre("news\\start.html", "banner.GIF"));
  EXPECT_EQ(stats.total_files, 6);
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("Starting patchlist merge",
                  "Patchlist merge completed: 6 total files (4 from global, 3 from private, 2 "
                  "skipped)",
                  "Private files: data/NSgtdData.NOS, data/case.NOS, data\\Readme.NOS",
                  "Skipped files: news\\start.html, banner.GIF"));
}

TEST(MergePatchlists, EmptyListsMergeToNothing) {
  patchlist::Service service(nullptr, kEndpoints);
  auto [merged, stats] = service.MergePatchlists(Patchlist{}, Patchlist{});
  EXPECT_TRUE(merged.Entries.empty());
  EXPECT_EQ(merged.TotalSize, 0);
  EXPECT_EQ(merged.Build, 0);
  EXPECT_EQ(stats.total_files, 0);
}

// The text mixes key spellings, unknown keys with nested values, and a null element, to show that
// decoding tolerates all of these.
TEST(PatchlistJson, ReadsKeysWithoutRegardToCaseAndPrefersAnExactMatch) {
  auto list = patchlist::Decode(R"({
    "ENTRIES": [{"Path": "/a", "SHA1": "ab", "file": "x\\a", "FLAGS": 3, "Size": 9,
                 "folder": false, "unknown": [1, 2]}, null],
    "totalsize": 9, "TotalSize": 5, "totalSize": 12, "build": 4, "extra": {}
  })");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0].Path, "/a");
  EXPECT_EQ(list->Entries[0].SHA1, "ab");
  EXPECT_EQ(list->Entries[0].File, "x\\a");
  EXPECT_EQ(list->Entries[0].Flags, 3);
  EXPECT_EQ(list->Entries[0].Size, 9);
  // A null element is not dropped: it becomes an entry with default values and keeps its position.
  // Decoding accepts it; refusing unusable entries is left to CheckEntries.
  EXPECT_EQ(list->Entries[1], Entry{});
  // Only "totalSize" matches the key exactly, so its 12 wins over the 9 and the 5 of the other
  // spellings.
  EXPECT_EQ(list->TotalSize, 12);
  EXPECT_EQ(list->Build, 4);
}

TEST(PatchlistJson, MissingOrNullEntriesReadAsEmpty) {
  for (const char* text : {R"({})", R"({"entries": null, "build": 2})", R"({"entries": []})"}) {
    auto list = patchlist::Decode(text);
    ASSERT_TRUE(list.has_value()) << text;
    EXPECT_TRUE(list->Entries.empty()) << text;
  }
}

// Values are never converted to fit: a quoted number is not an integer, and neither is 1.5. A
// wrong type fails the whole decode instead of leaving a default behind.
TEST(PatchlistJson, WrongTypesAndBrokenTextAreErrors) {
  EXPECT_THAT(patchlist::Decode(R"({"entries": [{"size": "12"}]})"),
              IsErrorWithMessage(HasSubstr("expected an integer, found a string")));
  EXPECT_THAT(patchlist::Decode(R"({"build": 1.5})"),
              IsErrorWithMessage(HasSubstr("expected an integer")));
  EXPECT_THAT(patchlist::Decode(R"({"entries": {}})"),
              IsErrorWithMessage(HasSubstr("expected an array")));
  EXPECT_THAT(patchlist::Decode(R"([1])"),
              IsErrorWithMessage("cannot read patchlist: expected an object, found an array"));
  EXPECT_THAT(patchlist::Decode(R"({"entries": [)"), IsErrorWithMessage(HasSubstr("syntax error")));
}

TEST(PatchlistJson, LargeValuesRepeatedKeysAndPiecesReadAsADocumentWould) {
  // The first "size" is a string, which alone would be an error. It is accepted because the later
  // 7 replaces it, so types are judged only on the value that remains.
  const std::string text = R"({"build": 9007199254740993, "entries": [
      {"flags": 4294967296, "size": "x", "size": 7, "Path": "a", "PATH": "b", "Path": "c"},
      {"SIZE": 1, "Size": 2, "SIZE": 3}], "extra": [[{"entries": 5}]]})";
  auto list = patchlist::Decode(text);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->Build, 9007199254740993);  // 64-bit, not a double's nearest
  ASSERT_EQ(list->Entries.size(), 2u);
  // This is 2^32, one more than 32 unsigned bits can hold, so flags must be read as 64-bit.
  EXPECT_EQ(list->Entries[0].Flags, 4294967296);
  EXPECT_EQ(list->Entries[0].Size, 7);    // the last value of a repeated key
  EXPECT_EQ(list->Entries[0].Path, "c");  // the first key that matches, its last value
  // No key is spelled exactly "size" here. SIZE comes first, so it is the key used, and its last
  // value is 3; the 2 under Size is passed over.
  EXPECT_EQ(list->Entries[1].Size, 3);

  // A text that arrived in pieces reads the same wherever it was cut.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    // The empty middle piece shows that a chunk without bytes does not end or disturb the parse.
    // Cuts fall inside keys, numbers and strings as well as between them.
    auto split = patchlist::Decode({text.substr(0, cut), "", text.substr(cut)});
    ASSERT_TRUE(split.has_value()) << cut << ": " << split.error().message();
    EXPECT_EQ(*split, *list) << cut;
  }
  EXPECT_THAT(patchlist::Decode(std::vector<std::string>{R"({"entries": [{"size": )", "-1.5}]}"}),
              IsErrorWithMessage("cannot read patchlist.entries[0].size: expected an integer, "
                                 "found -1.5"));
  EXPECT_THAT(patchlist::Decode(R"({"entries": [{}, 3]})"),
              IsErrorWithMessage("cannot read patchlist.entries[1]: expected an object, found a "
                                 "number"));
  // One more than the largest signed 64-bit value, so it is refused rather than wrapped to a
  // negative size.
  EXPECT_THAT(patchlist::Decode(R"({"entries": [{"size": 9223372036854775808}]})"),
              IsErrorWithMessage("cannot read patchlist.entries[0].size: expected a 64-bit "
                                 "integer, found a number"));
}

TEST(CheckEntries, RefusesEntriesThatCouldNeverMatchAndNamesThem) {
  const std::string good(40, 'a');
  // The limit for one list is half of this, 4611686018427387903, so that the totals of two
  // accepted lists can be added without overflow.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    patchlist::ListKind kind;
    std::vector<Entry> entries;
    std::string message;  // "" when the list is accepted
  };
  // An empty `sha1` argument means the well-formed digest, so a case that needs an entry without a
  // digest has to clear the field afterwards.
  auto file = [&](std::string path, std::int64_t size = 1, std::string sha1 = "") {
    Entry e = Private(std::move(path), size);
    e.SHA1 = sha1.empty() ? good : sha1;
    return e;
  };
  // A folder has no content to hash, so its empty SHA-1 is accepted where a file's would be
  // refused.
  Entry folder = file("dir", 0, "");
  folder.SHA1.clear();
  folder.Folder = true;
  Entry nul = file("x");
  // The explicit length carries the string past the embedded NUL; built from the bare literal, it
  // would stop at "data\\a" and the case would test nothing.
  nul.File = std::string("data\\a\0.NOS", 12);
  // Entries the merge leaves out are never downloaded: whatever they carry refuses nothing.
  auto skipped = [&](std::string path, std::string file_name) {
    // Carries two faults, a negative size and a two-digit digest, so acceptance shows that neither
    // was looked at.
    Entry e = file(std::move(path), -1, "00");
    e.File = std::move(file_name);
    return e;
  };
  // Positions in messages count from 0 over the whole list. The size is judged before the digest,
  // as the "readme.txt" case shows: it has both faults and reports the size. The sum is checked
  // entry by entry: max / 2 alone sits exactly on the limit and passes, and the next single byte
  // makes entry 1 the one named. Backslashes are refused only in private paths, so the global
  // "/b\\c" passes.
  const Case cases[] = {
      {patchlist::ListKind::kGlobal, {file("/a"), folder, file("/b\\c")}, ""},
      {patchlist::ListKind::kGlobal,
       {file("/a"), skipped("/p/readme.html", "readme.html"),
        skipped(std::string("/p/x\0", 5), "data\\Banner.GIF")},
       ""},
      {patchlist::ListKind::kPrivate,
       {skipped("news\\top.html", ""), skipped(std::string("a\0/b.gif", 8), "")},
       ""},
      // Judged by the name the merge judges: a global entry's File, a private entry's last element.
      {patchlist::ListKind::kGlobal,
       {file("/a"), skipped("/p/readme.html", "readme.txt")},
       "entry 1 \"/p/readme.html\": size -1 is negative"},
      {patchlist::ListKind::kPrivate,
       {[&] {
         // Neither the ".gif" in the folder name nor the one in File makes this private entry
         // skippable, because only its last path element, "a.bin", counts. Its bad digest is
         // therefore reported.
         Entry e = file("icons.gif/a.bin", 1, "00");
         e.File = "a.gif";
         return e;
       }()},
       "entry 0 \"icons.gif/a.bin\": malformed SHA-1 \"00\""},
      {patchlist::ListKind::kPrivate,
       {file("a"), file(std::string("b\0c", 3))},
       "entry 1 \"b\\x00c\": the name contains a NUL byte"},
      {patchlist::ListKind::kGlobal, {nul}, "entry 0 \"x\": the name contains a NUL byte"},
      {patchlist::ListKind::kPrivate,
       {file("data\\a.NOS")},
       "entry 0 \"data\\a.NOS\": a private path may not contain a backslash"},
      {patchlist::ListKind::kGlobal, {file("a", -1)}, "entry 0 \"a\": size -1 is negative"},
      {patchlist::ListKind::kPrivate,
       {file("a", max), file("b", max)},
       "entry 0 \"a\": the sizes add up to more than 4611686018427387903 bytes"},
      {patchlist::ListKind::kPrivate,
       {file("a", max / 2), file("b", 1)},
       "entry 1 \"b\": the sizes add up to more than 4611686018427387903 bytes"},
      {patchlist::ListKind::kGlobal,
       {file("a", 1, "abc")},
       "entry 0 \"a\": malformed SHA-1 \"abc\""},
      {patchlist::ListKind::kGlobal,
       {file("a", 1, std::string(39, 'a') + "g")},
       "entry 0 \"a\": malformed SHA-1 \"" + std::string(39, 'a') + "g\""},
      {patchlist::ListKind::kGlobal,
       {[&] {
         Entry e = file("a");
         e.SHA1.clear();
         return e;
       }()},
       "entry 0 \"a\": malformed SHA-1 \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Patchlist list;
    // Each case gets its own copy, because CheckEntries may rewrite digests in the list it is
    // given.
    list.Entries = c.entries;
    auto checked = patchlist::CheckEntries(list, c.kind);
    if (c.message.empty()) {
      EXPECT_THAT(checked, testing_support::IsOk());
    } else {
      EXPECT_THAT(checked, IsErrorWithMessage(c.message));
    }
  }

  // Upper-case digits are the same digest: made lower-case, as the manifest has it.
  Patchlist upper;
  upper.Entries = {file("a", 1, "0123456789ABCDEF0123456789abcdef01234567")};
  ASSERT_THAT(patchlist::CheckEntries(upper, patchlist::ListKind::kGlobal),
              testing_support::IsOk());
  EXPECT_EQ(upper.Entries[0].SHA1, kSha1B);
}

TEST(DownloadAddresses, EveryPathIsEncodedAndTheHostNeverChanges) {
  // The patch file host and the CDN: each answers with the path it was asked for, decoded.
  testing_support::TestHttpsServer server;
  // The request path is echoed after decoding, so the body equals the original name only if
  // encoding and decoding cancel out exactly.
  server.raw().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path, "application/octet-stream");
  });
  server.Start();
  // One server plays both hosts. The "/official" suffix on the file host's base keeps its paths
  // apart from the CDN's "/files/".
  patchlist::Service service(nullptr,
                             {"https://patch.test", server.url() + "/official", server.url()});
  // Each name would change meaning if sent raw: "#" starts a fragment, "?" a query, "%41" decodes
  // to "A", and "@" could turn what precedes it into user information. Encoded, "100%41" travels
  // as "100%2541" and comes back unchanged.
  const std::vector<std::string> names = {
      "data/with space.NOS", "data/a#b.NOS",   "data/100%41.NOS", "data/c++.NOS",
      "@127.0.0.1:1/x.NOS",  "ünïcödé/çà.NOS", "q?x=1&y=2.NOS",   "..%2F..%2Fsecret",
  };
  Patchlist global;
  Patchlist priv;
  for (const std::string& name : names) {
    // The "official\\" prefix gives global entries local paths of their own; without it the
    // private entries of the same name would replace them all.
    global.Entries.push_back(Global("/" + name, "official\\" + name));
    priv.Entries.push_back(Private(name));
  }
  // A global path without its leading slash stays under the host's own address.
  global.Entries.push_back(Global(".evil.test/x", "official\\bare"));

  auto [merged, stats] = service.MergePatchlists(global, priv);
  net::HttpClient http({.ca_file = server.ca().ca_file()});
  // A failed ASSERT leaves only this lambda, so the remaining names are still tried.
  auto fetch = [&](const std::string& local_path, const std::string& want_path) {
    SCOPED_TRACE(local_path);
    const Entry* e = Find(merged, local_path);
    ASSERT_NE(e, nullptr);
    // The trailing slash matters: it shows that the host and port end there, and that no part of
    // the path has run on into them.
    EXPECT_THAT(e->FullPath, StartsWith(server.url() + "/"));
    auto got = http.Send({.url = e->FullPath});
    ASSERT_THAT(got, testing_support::IsOk());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, want_path);
  };
  for (const std::string& name : names) {
    fetch(name, "/files/" + name);
    fetch("official/" + name, "/official/" + name);
  }
  fetch("official/bare", "/official/.evil.test/x");
}

TEST(PatchlistJson, WritesKeysInFieldOrderAndLeavesOutEmptyOptionalOnes) {
  Entry plain = Global("/p", "f");
  plain.Flags = 1;
  Entry full = plain;
  full.FullPath = "https://cdn.test/files/a<b>&c";
  full.LocalPath = "a<b>&c";
  full.IsPrivate = true;
  // The three fields that the merge fills in, full_path, local_path and is_private, are left out
  // while empty or false; the others are written even when zero or false.
  EXPECT_EQ(core::json::WriteCompact(patchlist::ToJson(plain)),
            R"({"path":"/p","sha1":"aa","file":"f","flags":1,"size":1,"folder":false})");
  EXPECT_EQ(core::json::WriteCompact(patchlist::ToJson(full)),
            R"({"path":"/p","sha1":"aa","file":"f","flags":1,"size":1,"folder":false,)"
            R"("full_path":"https://cdn.test/files/a\u003cb\u003e\u0026c",)"
            R"("local_path":"a\u003cb\u003e\u0026c","is_private":true})");

  // A list of updates that was never filled is written as null, not as an empty array.
  patchlist::UpdateInfo none;
  EXPECT_EQ(core::json::WriteCompact(patchlist::ToJson(none)),
            R"({"files_to_update":null,"total_size":0,"total_files":0,"has_updates":false})");
  patchlist::UpdateInfo some{{full}, 1, 1, true};
  EXPECT_THAT(core::json::WriteCompact(patchlist::ToJson(some)),
              ::testing::StartsWith(R"({"files_to_update":[{"path":"/p",)"));

  // Both lists have no entries, yet they are written differently: EntriesFilled separates null
  // from [].
  Patchlist never;
  Patchlist emptied;
  emptied.EntriesFilled = true;
  EXPECT_EQ(core::json::WriteCompact(patchlist::ToJson(never)),
            R"({"entries":null,"totalSize":0,"build":0})");
  EXPECT_EQ(core::json::WriteCompact(patchlist::ToJson(emptied)),
            R"({"entries":[],"totalSize":0,"build":0})");
}

// The official service and the CDN as a static host serves them: one real nginx over HTTPS.
class FetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<net::HttpClient> Client() {
    net::ClientOptions options;
    options.ca_file = nginx_.ca().ca_file();
    options.timeout = std::chrono::seconds(30);
    return std::make_shared<net::HttpClient>(options);
  }
  // The same nginx serves as patch service and CDN. The file host is never contacted, since
  // fetching and merging only compose addresses from it.
  patchlist::Service Service() {
    return patchlist::Service(Client(), {nginx_.url(), "http://files.test", nginx_.url()});
  }
  std::string GlobalUrl() const { return nginx_.url() + std::string(patchlist::kGlobalListPath); }
  // The file is named by the path of kGlobalListPath without its query, which plays no part in
  // choosing a static file.
  void WriteGlobal(const std::string& text) {
    WriteFile(nginx_.root() / "api/v1/patching/download/latest/nostale/default", text);
  }
  void WritePrivate(const std::string& text) { WriteFile(nginx_.root() / "patchlist.json", text); }

  // GoogleTest builds a new fixture for each test, so no list is served until the test writes one.
  // The tests that expect a 404 rely on this.
  testing_support::TestNginx nginx_;
};

TEST_F(FetchTest, MergesTheOfficialAndThePrivateList) {
  testing_support::LogCapture log;
  WriteGlobal(fmt::format(
      R"({{"entries": [{{"path": "/p/a", "sha1": "{}", "file": "data\\a.NOS", "size": 3}},
                       {{"path": "/p/b", "sha1": "{}", "file": "b.exe", "size": 4}}],
          "totalSize": 7, "build": 3}})",
      kSha1A, kSha1B));
  // Large enough that nginx compresses it; the client undoes that transparently.
  std::string priv = fmt::format(
      R"({{"build": 9, "entries": [{{"path": "data/a.NOS", "sha1": "{}", "size": 5}})", kSha1B);
  for (int i = 0; i < 50; ++i) {
    priv += fmt::format(R"(, {{"path": "extra/{}.NOS", "sha1": "{}", "size": 1}})", i, kSha1A);
  }
  WritePrivate(priv + "]}");

  auto merged = Service().FetchAndMerge();
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->list.Entries.size(), 52u);
  EXPECT_EQ(merged->list.Build, 9);
  const Entry* a = Find(merged->list, "data/a.NOS");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsPrivate);
  EXPECT_EQ(a->FullPath, nginx_.url() + "/files/data/a.NOS");
  const Entry* b = Find(merged->list, "b.exe");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->FullPath, "http://files.test/p/b");
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Starting patchlist fetch and merge process");
  EXPECT_EQ(lines[1], "Fetching global patchlist");
  EXPECT_EQ(lines[2], "Fetched global patchlist with 2 entries");
  EXPECT_EQ(lines[3], "Fetching private patchlist from: " + nginx_.url() + "/patchlist.json");
  EXPECT_EQ(lines[4], "Fetched private patchlist with 51 entries");
  EXPECT_EQ(lines.back(), "Patchlist fetch and merge completed successfully");
}

TEST_F(FetchTest, WithoutThePrivateListTheCheckFails) {
  WriteGlobal(fmt::format(R"({{"entries": [{{"path": "/p/a", "sha1": "{}", "file": "a",
                                              "size": 3}}], "build": 3}})",
                          kSha1A));
  const std::string private_url = nginx_.url() + "/patchlist.json";
  struct Case {
    std::optional<std::string> list;  // none served: nginx answers 404
    std::string message;
  };
  // The order matters: the 404 case must run first, because a list written by a later case stays
  // on the server. The last list has a well-formed digest, leaving the backslash as its only
  // fault.
  const Case cases[] = {
      {std::nullopt,
       "failed to fetch private patchlist: unexpected status code 404 from " + private_url},
      {"not json",
       "failed to fetch private patchlist: failed to unmarshal patchlist: parse error at line 1, "
       "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {R"({"entries": [{"path": "data\\a.NOS", "sha1": ")" + std::string(40, '0') + R"("}]})",
       "failed to fetch private patchlist: failed to unmarshal patchlist: entry 0 "
       "\"data\\a.NOS\": a private path may not contain a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.list) WritePrivate(*c.list);
    EXPECT_THAT(Service().FetchAndMerge(), IsErrorWithMessage(c.message));
  }
}

TEST_F(FetchTest, AListPastTheLimitIsRefusedWithoutReadingItAll) {
  WriteGlobal(R"({"entries": [)" + std::string(4000, ' ') + "]}");
  // The served text is valid JSON apart from its length of over 4000 bytes, so only the limit of
  // 1024 given here can refuse it.
  patchlist::Service service(Client(), {nginx_.url(), "http://files.test", nginx_.url()}, 1024);
  EXPECT_THAT(service.FetchAndMerge(),
              IsErrorWithMessage("failed to fetch global patchlist: failed to read response body: "
                                 "response body exceeds the limit of 1 KiB"));
}

TEST_F(FetchTest, OfficialListFailuresNameTheirCause) {
  // The steps build on each other: first no list, then a truncated one, then a good one behind an
  // untrusted certificate. No private list is served, yet the errors name the global one, which is
  // fetched first and whose failure ends the call.
  auto service = Service();
  // Nothing served yet: 404.
  EXPECT_THAT(service.FetchAndMerge(),
              IsErrorWithMessage("failed to fetch global patchlist: unexpected status code 404 "
                                 "from " +
                                 GlobalUrl()));
  WriteGlobal("{\"entries\": [");
  EXPECT_THAT(service.FetchAndMerge(),
              IsErrorWithMessage(
                  StartsWith("failed to fetch global patchlist: failed to unmarshal patchlist: ")));

  // A server whose certificate the client does not trust: the exchange itself fails. The client
  // trusts another CA rather than the system's store, which checks nothing under wine.
  WriteGlobal("{}");
  testing_support::TempDir other_dir;
  testing_support::TestCA other(other_dir.path(), "other");
  net::ClientOptions other_options;
  // Trusting a valid but unrelated CA makes certificate verification fail, while the server and
  // the list it serves are in order.
  other_options.ca_file = other.ca_file();
  patchlist::Service untrusting(std::make_shared<net::HttpClient>(other_options),
                                {nginx_.url(), "http://files.test", nginx_.url()});
  EXPECT_THAT(untrusting.FetchAndMerge(),
              IsErrorWithMessage(StartsWith("failed to fetch global patchlist: failed to fetch "
                                            "patchlist from " +
                                            GlobalUrl() + ": GET ")));
}

TEST(Fetch, AnUnreachableServiceAndABrokenBodyAreReported) {
  testing_support::TestHttpsServer server;
  server.raw().Get("/patchlist.json", [](const httplib::Request&, httplib::Response& res) {
    // Promises more than it sends, then the connection closes.
    res.set_content_provider(1000, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call sends 13 of the 1000 promised bytes; the second,
                               // at offset 13, returns false and ends the transfer. The declared
                               // length is what lets the client report a broken body instead of
                               // passing on truncated JSON.
                               if (offset > 0) return false;
                               sink.write("{\"entries\": [", 13);
                               return true;
                             });
  });
  server.Start();
  net::ClientOptions options;
  options.ca_file = server.ca().ca_file();
  auto client = std::make_shared<net::HttpClient>(options);
  // Port 1 on the loopback address is expected to have no listener, so the global fetch fails on
  // connecting, without any outside network.
  patchlist::Service service(client, {"https://127.0.0.1:1", "http://files.test", server.url()});
  EXPECT_THAT(service.FetchAndMerge(),
              IsErrorWithMessage(StartsWith("failed to fetch global patchlist: failed to fetch "
                                            "patchlist from https://127.0.0.1:1/api/v1/")));
  // Called directly because FetchAndMerge would stop at the unreachable global service. The
  // message lacks the "failed to fetch private patchlist: " prefix, which FetchAndMerge adds.
  EXPECT_THAT(service.FetchPrivate(),
              IsErrorWithMessage(StartsWith("failed to read response body: GET ")));
}

}  // namespace
