#include "patchlist/patchlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"

namespace {

using patchlist::Entry;
using patchlist::Patchlist;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::IsErrorWithMessage;

const patchlist::Endpoints kEndpoints{"https://patch.test", "http://files.test",
                                      "https://cdn.test"};

Entry Global(std::string path, std::string file, std::int64_t size = 1) {
  Entry e;
  e.Path = std::move(path);
  e.File = std::move(file);
  e.Size = size;
  e.SHA1 = "aa";
  return e;
}

Entry Private(std::string path, std::int64_t size = 1) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.SHA1 = "bb";
  return e;
}

const Entry* Find(const Patchlist& list, std::string_view localPath) {
  auto it = std::find_if(list.Entries.begin(), list.Entries.end(),
                         [&](const Entry& e) { return e.LocalPath == localPath; });
  return it == list.Entries.end() ? nullptr : &*it;
}

TEST(ShouldSkipFile, OnlyHtmlAndGifExtensionsOfTheLastElement) {
  struct Case {
    const char* name;
    bool skipped;
  };
  const Case cases[] = {
      {"page.html", true},           {"PAGE.HTML", true},
      {"anim.Gif", true},            {"dir\\sub/anim.gif", true},
      {"page.html.bak", false},      {"folder.gif/readme", false},
      {"folder.gif\\readme", false}, {"noext", false},
      {"", false},                   {".gif", true},
      {"archive.htm", false},        {"x.nos", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patchlist::shouldSkipFile(c.name), c.skipped) << c.name;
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
      Private("data/NSgtdData.NOS", 11),   // replaces the global entry
      Private("data/case.NOS", 12),        // differs only in case: a second entry
      Private("data\\Readme.NOS", 13),     // backslashes are kept: no replacement
      Private("img/banner.GIF", 14),       // skipped by its last element
  };

  auto [merged, stats] = service.MergePatchlists(global, priv);

  struct Want {
    const char* localPath;
    const char* fullPath;
    std::int64_t size;
    bool isPrivate;
  };
  const Want wants[] = {
      {"data/NSgtdData.NOS", "https://cdn.test/files/data/NSgtdData.NOS", 11, true},
      {"NostaleClientX.exe", "http://files.test/g/6", 21, false},
      {"data/Readme.NOS", "http://files.test/g/3", 30, false},
      {"Data/Case.NOS", "http://files.test/g/5", 50, false},
      {"data/case.NOS", "https://cdn.test/files/data/case.NOS", 12, true},
      {"data\\Readme.NOS", "https://cdn.test/files/data\\Readme.NOS", 13, true},
  };
  ASSERT_EQ(merged.Entries.size(), std::size(wants));
  std::int64_t total = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.localPath);
    const Entry* e = Find(merged, w.localPath);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FullPath, w.fullPath);
    EXPECT_EQ(e->Size, w.size);
    EXPECT_EQ(e->IsPrivate, w.isPrivate);
    total += w.size;
  }
  EXPECT_EQ(merged.TotalSize, total);
  EXPECT_EQ(merged.Build, 42);
  // Six global entries taken, less the one replaced by a private entry.
  EXPECT_EQ(stats.GlobalFiles, 4);
  EXPECT_THAT(stats.PrivateFiles,
              ElementsAre("data/NSgtdData.NOS", "data/case.NOS", "data\\Readme.NOS"));
  EXPECT_THAT(stats.SkippedFiles, ElementsAre("news\\start.html", "banner.GIF"));
  EXPECT_EQ(stats.TotalFiles, 6);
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
  EXPECT_EQ(stats.TotalFiles, 0);
}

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
  EXPECT_EQ(list->Entries[1], Entry{});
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

TEST(PatchlistJson, WritesKeysInFieldOrderAndLeavesOutEmptyOptionalOnes) {
  Entry plain = Global("/p", "f");
  plain.Flags = 1;
  Entry full = plain;
  full.FullPath = "https://cdn.test/files/a<b>&c";
  full.LocalPath = "a<b>&c";
  full.IsPrivate = true;
  EXPECT_EQ(core::json::write_compact(patchlist::ToJson(plain)),
            R"({"path":"/p","sha1":"aa","file":"f","flags":1,"size":1,"folder":false})");
  EXPECT_EQ(core::json::write_compact(patchlist::ToJson(full)),
            R"({"path":"/p","sha1":"aa","file":"f","flags":1,"size":1,"folder":false,)"
            R"("full_path":"https://cdn.test/files/a\u003cb\u003e\u0026c",)"
            R"("local_path":"a\u003cb\u003e\u0026c","is_private":true})");

  patchlist::UpdateInfo none;
  EXPECT_EQ(core::json::write_compact(patchlist::ToJson(none)),
            R"({"files_to_update":null,"total_size":0,"total_files":0,"has_updates":false})");
  patchlist::UpdateInfo some{{full}, 1, 1, true};
  EXPECT_THAT(core::json::write_compact(patchlist::ToJson(some)),
              ::testing::StartsWith(R"({"files_to_update":[{"path":"/p",)"));

  Patchlist never;
  Patchlist emptied;
  emptied.EntriesFilled = true;
  EXPECT_EQ(core::json::write_compact(patchlist::ToJson(never)),
            R"({"entries":null,"totalSize":0,"build":0})");
  EXPECT_EQ(core::json::write_compact(patchlist::ToJson(emptied)),
            R"({"entries":[],"totalSize":0,"build":0})");
}

}  // namespace
