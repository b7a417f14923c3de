#include "updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/digest.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchlist::Entry;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErrorWithMessage;
using testing_support::IsOk;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Clock = std::chrono::steady_clock;

std::string Pattern(std::int64_t size) {
  // Each byte depends on its position, and i / 251 shifts every block of 251 against the one
  // before: byte 0 is 0, byte 251 is 1. The pattern repeats after 251 * 251 = 63001 bytes, which
  // does not divide the offsets used below, so a part appended at the wrong place changes the
  // content.
  std::string out(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return out;
}

// An absent list and a list without entries both give an empty vector, so a test that needs the
// manifest to exist must check that separately. The order of the entries is kept, and the
// ElementsAre checks depend on it.
std::vector<std::string> Paths(const std::optional<patchlist::Patchlist>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const Entry& e : list->Entries) out.push_back(e.LocalPath);
  }
  return out;
}

// ---- pure rules --------------------------------------------------------------------------------

TEST(Rules, TimeoutGrowsWithTheFileBetweenHalfAMinuteAndHalfAnHour) {
  // The wanted values follow one second per 102400 bytes, rounded down and held between 30 and
  // 1800. 10 MiB is 10485760 / 102400 = 102.4, so 102. The pair around 31 * 102400 marks the exact
  // size at which the lower bound stops applying, and 500 MiB would be 5120 s without the upper
  // one.
  struct Case {
    std::int64_t size;
    std::int64_t seconds;
  };
  for (const Case c :
       {Case{0, 30}, Case{1048576, 30}, Case{10 * 1048576, 102}, Case{30 * 102400 + 102399, 30},
        Case{31 * 102400, 31}, Case{500LL * 1048576, 1800}, Case{1LL << 40, 1800}}) {
    EXPECT_EQ(updater::Service::TimeoutFor(c.size).count(), c.seconds) << c.size;
  }
}

TEST(Rules, StatusTexts) {
  EXPECT_EQ(updater::String(updater::RunState::kIdle), "idle");
  EXPECT_EQ(updater::String(updater::RunState::kDownloading), "downloading");
  EXPECT_EQ(updater::String(updater::RunState::kPaused), "paused");
  EXPECT_EQ(updater::String(updater::RunState::kCompleted), "completed");
  EXPECT_EQ(updater::String(updater::RunState::kError), "error");
  // A value that matches no enumerator must still give a text.
  EXPECT_EQ(updater::String(static_cast<updater::RunState>(9)), "unknown");
}

TEST(Rules, SpeedOverTheLastFiveSeconds) {
  // The same moment is the origin of the sample times and the `now` passed in, so a slow machine
  // cannot push a sample out of the five-second window.
  const auto now = Clock::now();
  using updater::SpeedSample;
  struct Case {
    const char* name;
    std::vector<SpeedSample> samples;
    std::int64_t speed;
  };
  // The speed is the difference between the newest and the oldest sample inside the window,
  // divided by the time between them. In the first case that is 2'500'000 bytes in 2.5 s. In
  // "older samples ignored" the sample of 9 s ago drops out, leaving 200 bytes in 2 s, so 100.
  // Fewer than two usable samples, no time between them, or a byte count that went down give 0,
  // not a division by zero or a negative speed.
  const Case cases[] = {
      {"two samples 2.5 s apart", {{now - 3s, 1'000'000}, {now - 500ms, 3'500'000}}, 1'000'000},
      {"one sample", {{now, 10}}, 0},
      {"all older than 5 s", {{now - 8s, 0}, {now - 6s, 100}}, 0},
      {"only one recent", {{now - 8s, 0}, {now - 1s, 100}}, 0},
      {"older samples ignored", {{now - 9s, 0}, {now - 2s, 100}, {now, 300}}, 100},
      {"same moment", {{now, 0}, {now, 100}}, 0},
      {"fallen back after a retry", {{now - 2s, 500}, {now, 100}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::AverageSpeed(c.samples, now), c.speed) << c.name;
  }
}

TEST(Rules, SamplesKeepTheNewestFifty) {
  std::vector<updater::SpeedSample> samples;
  // The samples carry 0 to 50 as byte counts. The 51st push must drop number 0 from the front,
  // which leaves 1 to 50 in their order.
  for (int i = 0; i < 51; ++i) updater::AddSpeedSample(samples, {Clock::now(), i});
  ASSERT_EQ(samples.size(), 50u);
  EXPECT_EQ(samples.front().Bytes, 1);
  EXPECT_EQ(samples.back().Bytes, 50);
}

TEST(Rules, TimeLeftFromTheAverageSinceTheStart) {
  EXPECT_EQ(updater::EstimateSeconds(1000, 500, 100.0), 100);
  EXPECT_EQ(updater::EstimateSeconds(1000, 0, 100.0), 0);
  EXPECT_EQ(updater::EstimateSeconds(1000, 300, 0.0), 0);
  EXPECT_EQ(updater::EstimateSeconds(1000, 999, 3.0), 0);  // truncated
  EXPECT_EQ(updater::EstimateSeconds(1000, 1000, 3.0), 0);
  // Bytes kept from an earlier run are done but took no time: 200 bytes transferred in 100 s
  // leave 400 bytes for 200 s.
  EXPECT_EQ(updater::EstimateSeconds(1000, 600, 200, 100.0), 200);
  EXPECT_EQ(updater::EstimateSeconds(1000, 400, 0, 100.0), 0);
}

TEST(Rules, LocalPathsMustStayInsideTheGameFolder) {
  testing_support::TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game / "real");
  fs::create_directories(dir / "elsewhere");
  // Links need a privilege on Windows; the cases that use one run where links are free to make.
  const bool links = testing_support::kPosixFileSystem;
  // The link lies inside the game folder but points out of it, so a write to "link/x.nos" would
  // land in `elsewhere` although the text of the path looks harmless.
  if (links) fs::create_directory_symlink(dir / "elsewhere", game / "link");
  struct Case {
    const char* local_path;
    const char* want;  // the path below the game folder, or the refusal's reason
  };
  // Backslashes count as separators on every system, and "." elements and doubled separators fall
  // away. A ".." is refused as a whole element only, which is why "real/a..b" passes. Each refusal
  // has its own reason, so the table also fixes which rule answers for which path.
  const Case cases[] = {
      {"a.nos", "a.nos"},
      {"data/sub/a.nos", "data/sub/a.nos"},
      {"data\\sub\\a.nos", "data/sub/a.nos"},
      {"./data//a.nos", "data/a.nos"},
      {"real/a..b", "real/a..b"},
      {"link", "link"},  // the file itself: a rename replaces the link, not its target
      {"", "the path is empty"},
      {"/etc/passwd", "the path is absolute"},
      {"\\\\server\\share\\x", "the path is absolute"},
      {"C:/Windows/x.dll", "the path names a drive"},
      {"c:x.dll", "the path names a drive"},
      {"../x", "the path has a \"..\" element"},
      {"data/../../x", "the path has a \"..\" element"},
      {"data\\..\\..\\x", "the path has a \"..\" element"},
      {"./", "the path names no file"},
      {"link/x.nos", nullptr},  // through a symbolic link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_path);
    // Where no link was made, "link" would be an ordinary missing name and "link/x.nos" an
    // ordinary path, so both cases would test something else.
    if (!links && std::string_view(c.local_path).starts_with("link")) continue;
    auto resolved = updater::Service::ResolveLocalPath(game.string(), c.local_path);
    // A null `want` stands for the symbolic link refusal. Its text holds the full path of the
    // link, which is known only at run time, so it cannot be in the table.
    if (c.want == nullptr) {
      EXPECT_THAT(resolved, IsErrorWithMessage(fmt::format(
                                "refused to write \"{}\" outside the game folder: \"{}\" is a "
                                "symbolic link",
                                c.local_path, (game / "link").string())));
    } else if (std::string_view(c.want).starts_with("the path")) {
      // The prefix "the path" is what tells a reason from an accepted result, so no accepted path
      // added to the table may start with it.
      EXPECT_THAT(resolved, IsErrorWithMessage(
                                fmt::format("refused to write \"{}\" outside the game folder: {}",
                                            c.local_path, c.want)));
    } else {
      ASSERT_THAT(resolved, IsOk());
      EXPECT_EQ(*resolved, game / c.want);
    }
  }
}

// Names that Windows reads as another drive's current folder, a stream or a device: refused on
// every system where they would leave the game folder, before anything is written. On POSIX the
// device names and trailing dots are ordinary file names and stay inside the game folder.
TEST(Rules, LocalPathElementsNeverNameADriveAStreamOrADevice) {
  testing_support::TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game / "bin");
  struct Case {
    const char* local_path;
    const char* problem;  // the refusal's reason
    bool everywhere;      // refused on every system, not only on Windows
  };
  const Case cases[] = {
      {"bin\\C:version.dll", "\"C:version.dll\" names a drive or a stream", true},
      {"bin/D:", "\"D:\" names a drive or a stream", true},
      {"bin/game.exe:payload", "\"game.exe:payload\" names a drive or a stream", true},
      {"bin/a.dll::$DATA", "\"a.dll::$DATA\" names a drive or a stream", true},
      {"CON", "\"CON\" names a device", false},
      {"bin/nul.txt", "\"nul.txt\" names a device", false},
      {"Com1.tar.gz", "\"Com1.tar.gz\" names a device", false},
      {"lpt9", "\"lpt9\" names a device", false},
      {"aux /x", "\"aux \" ends in a dot or a space", false},
      {"bin/version.dll.", "\"version.dll.\" ends in a dot or a space", false},
      {"bin/version.dll ", "\"version.dll \" ends in a dot or a space", false},
      {"bin.../x", "\"bin...\" ends in a dot or a space", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_path);
    auto resolved = updater::Service::ResolveLocalPath(game.string(), c.local_path);
    if (c.everywhere || !testing_support::kPosixFileSystem) {
      EXPECT_THAT(resolved, IsErrorWithMessage(
                                fmt::format("refused to write \"{}\" outside the game folder: {}",
                                            c.local_path, c.problem)));
    } else {
      ASSERT_THAT(resolved, IsOk());
      EXPECT_TRUE(platform::Utf8FromPath(*resolved).starts_with(platform::Utf8FromPath(game)));
    }
  }
  // Names that merely look alike stay allowed.
  for (const char* fine : {"bin/console.dll", "bin/nul_table.dat", "bin/com10.dat", "bin/.hidden",
                           "bin/a.b.c", "bin/lpt"}) {
    SCOPED_TRACE(fine);
    EXPECT_THAT(updater::Service::ResolveLocalPath(game.string(), fine), IsOk());
  }
}

TEST(Rules, ProgressPayloadKeysInOrder) {
  updater::FileProgress p{"data/a.NOS", 2, 5, 100, 200, 300, 400, 50, 7};
  EXPECT_EQ(core::json::WriteCompact(updater::ToJson(p)),
            R"({"file_name":"data/a.NOS","file_index":2,"total_files":5,"current_file_size":100,)"
            R"("total_file_size":200,"downloaded_bytes":300,"total_bytes":400,"speed":50,"eta":7,)"
            R"("status":"downloading","stalled":false,"attempt":1})");
}

TEST(Rules, ALimitedTransferGetsTheLimitsTimeWithoutWrapping) {
  constexpr std::int64_t kTwoHundredMB = 200LL << 20;
  const auto base = std::chrono::milliseconds(updater::Service::TimeoutFor(kTwoHundredMB));
  EXPECT_EQ(base, 30min);
  struct Case {
    const char* name;
    std::int64_t run_left;
    std::int64_t rate;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"no limit", kTwoHundredMB, 0, base},
      {"200 MB at 100 B/s", kTwoHundredMB, 100,
       base + std::chrono::seconds(kTwoHundredMB / 100 + 1)},
      {"nothing left", 0, 100, base},
      {"a run that takes longer than the clock holds", INT64_MAX, 1,
       std::chrono::milliseconds(INT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = updater::Service::TransferTimeout(base, c.run_left, c.rate);
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(got, base);
  }
}

TEST(Rules, RetryPausesGrowAreJitteredAndHonourTheServersWish) {
  using updater::Service;
  struct Case {
    int attempt;
    double draw;
    std::chrono::milliseconds asked;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {1, 1.0, 0ms, 1000ms},  {2, 1.0, 0ms, 2000ms}, {3, 1.0, 0ms, 4000ms}, {3, 0.75, 0ms, 3000ms},
      {3, 1.25, 0ms, 5000ms}, {1, 1.0, 30s, 30s},    {3, 1.0, 1s, 4000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Service::RetryDelay(1000ms, c.attempt, c.draw, c.asked), c.expected)
        << c.attempt << " " << c.draw << " " << c.asked.count();
  }
}

TEST(Rules, AListedFileIsNeverTakenForAnothersTemporaryFile) {
  using updater::Service;
  std::unordered_set<std::string> listed;
  for (const char* path : {"data/a.NOS", "data/A.NOS.tmp", "data\\b.NOS", "data/b.NOS.tmp",
                           "data/b.NOS.1.tmp", "c.NOS"}) {
    listed.insert(Service::ListedKey(path));
  }
  EXPECT_EQ(Service::TempNameFor("data/a.NOS", listed), "a.NOS.1.tmp");  // any case
  EXPECT_EQ(Service::TempNameFor("data\\b.NOS", listed), "b.NOS.2.tmp");
  EXPECT_EQ(Service::TempNameFor("c.NOS", listed), "c.NOS.tmp");
  EXPECT_EQ(Service::TempNameFor("data/b.NOS.tmp", listed), "b.NOS.tmp.tmp");
}

// ---- the engine against real servers -----------------------------------------------------------

// Records every event with the moment it arrived; optionally reacts to "finalizing" (the engine
// holds no lock while it emits, so the reaction may call it).
class RecordingEmitter : public core::Emitter {
 public:
  struct Event {
    std::string name;
    core::json::Value payload;
    Clock::time_point at;
  };

  // Runs on the thread that emits, while the test reads from its own. The event is recorded and
  // the waiters are woken first, then the hook is called with mu_ released: a hook that calls into
  // the engine may cause another Emit, which would lock mu_ a second time on the same thread.
  void Emit(std::string_view name, const core::json::Value& payload) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // The clock is read with the lock held, so the times in events_ never run backwards against
      // the order of the events. The check of the spacing between progress records relies on that.
      events_.push_back({std::string(name), payload, Clock::now()});
      // The hook is copied, not referenced, because it is called after the lock is released, when
      // OnFinalizing could replace it.
      if (name == "update_status" && payload == "finalizing") hook = on_finalizing_;
    }
    cv_.notify_all();
    if (hook) hook();
  }

  void OnFinalizing(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_finalizing_ = std::move(hook);
  }

  // Returns a copy, since the engine may append while the caller is still looking.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Leaves out the progress records, which fall between the status events at moments that depend
  // on timing. The sequence that remains is the same on each run and can be compared exactly.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // The temporary copy lives until the loop ends, so the filtering needs no lock of its own.
    for (const Event& e : events()) {
      if (e.name == "update_status") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
  std::vector<Event> progress() const {
    std::vector<Event> out;
    for (const Event& e : events()) {
      if (e.name == "download_progress") out.push_back(e);
    }
    return out;
  }
  // Waits until the n-th "update_status" event with that text has arrived.
  bool WaitForStatus(const std::string& status, int n = 1,
                     std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // The predicate counts from the first event each time, so an event that came before the call
    // counts as well and cannot be missed. It also means that a second run on the same emitter
    // must be awaited with n = 2: n = 1 is already met by the first run. On a time-out the result
    // is false.
    return cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const Event& e : events_) {
        if (e.name == "update_status" && e.payload == status) ++seen;
      }
      return seen >= n;
    });
  }

 private:
  // Guards events_ and on_finalizing_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void()> on_finalizing_;
};

// A gate a server handler waits at until the test opens it.
class Gate {
 public:
  // Called on the server's thread, which it blocks until Open(). Once the gate is open it stays
  // open, so later arrivals pass straight through.
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    // One condition variable serves both directions, the test waiting for the arrival and the
    // handler waiting for the opening. With notify_one the wrong waiter could be woken and the
    // other would sleep on.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // arrived_ is never reset, so a call after the arrival returns true at once. False means that
  // the time ran out.
  bool WaitForArrival(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_; });
  }
  // May be called again on an open gate, as the fixture's destructor does for the gates a test has
  // already opened.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    options_.client.ca_file = testing_support::SharedTestCA().ca_file();
    options_.sleep = [this](std::chrono::milliseconds delay) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(delay);
    };
    options_.retry_jitter = 0;  // the pauses' nominal lengths, for the logs the tests read
  }
  ~EngineTest() override {
    for (auto& gate : gates_) gate->Open();
    engine_.reset();  // joins the engine's threads before the servers go away
  }

  // Makes the store and the engine once and hands out the same engine afterwards. A flush interval
  // set after the first call has no effect on the store that already exists. events_ is the
  // emitter until a test sets another with SetContext.
  updater::Service& Engine() {
    if (!engine_) {
      store_ = std::make_unique<manifest::Store>(manifest_path_, flush_interval_);
      // The engine works on the store made in the line before, so store_ must outlive engine_.
      engine_ = std::make_unique<updater::Service>(manifest_svc_, *store_, options_);
      engine_->SetContext(&events_);
    }
    return *engine_;
  }

  // A file served by nginx under /files/<local_path>, and its entry.
  Entry Served(const std::string& local_path, const std::string& content) {
    // File, digest and size come from the same `content`, so the download verifies unless a test
    // alters the entry afterwards. Serving the same path again overwrites the file on the server.
    WriteFile(nginx_.root() / "files" / local_path, content);
    return EntryFor(local_path, content, nginx_.url() + "/files/" + local_path);
  }
  static Entry EntryFor(const std::string& local_path, const std::string& content,
                        const std::string& url) {
    Entry e;
    e.Path = local_path;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so "a.NOS" stays whole.
    // For "data/a.NOS" the slash is at 4 and the name starts at 5.
    e.File = local_path.substr(local_path.find_last_of('/') + 1);
    e.LocalPath = local_path;
    e.FullPath = url;
    e.SHA1 = core::Sha1Hex(content);
    e.Size = static_cast<std::int64_t>(content.size());
    e.Flags = 1;
    return e;
  }
  // The gate is shared between the fixture and the handlers that capture it. The fixture's copy is
  // what the destructor opens, whatever has become of the test's own variable.
  std::shared_ptr<Gate> NewGate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  // Reads the file afresh and does not ask store_, so a record the store has not flushed yet is
  // not in the result. The tests of flushing depend on that difference.
  std::optional<patchlist::Patchlist> ManifestOnDisk() {
    return *manifest_svc_.LoadManifest(manifest_path_);
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }
  // Returns the temporary files below the game folder, at any depth. The check for the folder
  // comes first because the iterator throws when its root does not exist.
  std::vector<std::string> TmpFiles() {
    std::vector<std::string> out;
    if (!fs::exists(game_)) return out;
    for (auto& item : fs::recursive_directory_iterator(game_)) {
      if (item.path().extension() == ".tmp") out.push_back(item.path().string());
    }
    return out;
  }

  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  // Declared after dir_, from which it is initialized. The folder is not created here, so a run
  // into it also has to make the game folder.
  const std::string game_ = (dir_ / "game").string();
  // Lies beside the game folder and not in it, so a scan of game_ does not list the manifest
  // itself.
  const std::string manifest_path_ = (dir_ / "manifest.json").string();
  manifest::Service manifest_svc_;
  std::chrono::milliseconds flush_interval_ = 0ms;  // of the store Engine() makes
  std::unique_ptr<manifest::Store> store_;
  testing_support::TestNginx nginx_;
  testing_support::TestHttpsServer faults_;
  RecordingEmitter events_;
  // A deque, because emplace_back leaves the earlier elements where they are: the engine keeps a
  // pointer to the emitter it was given. Being a member, it also lives until the engine is gone.
  std::deque<RecordingEmitter> extra_events_;
  updater::Options options_;
  // Guards sleeps_, which the engine's thread fills and the test reads and clears.
  std::mutex sleeps_mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::shared_ptr<Gate>> gates_;
  // Declared last, so that it would be destroyed before everything it uses even without the
  // explicit reset.
  std::unique_ptr<updater::Service> engine_;
};

TEST_F(EngineTest, DownloadsVerifiesPlacesAndRecordsEveryFile) {
  Entry folder;
  folder.Path = folder.LocalPath = "data";
  folder.Folder = true;
  folder.Flags = 2;
  const std::string big(300 * 1024, 'z');  // several chunks
  Entry a = Served("data/a.NOS", "alpha");
  Entry b = Served("data/deep/b.NOS", big);
  Entry c = Served("NostaleClientX.exe", "");  // an empty file
  c.IsPrivate = true;
  // An older copy is in place, so this file tests the replacement and the other two the creation,
  // of which one needs a new subfolder.
  WriteFile(fs::path(game_) / "data/a.NOS", "old alpha");
  WriteFile(fs::path(game_) / "keep.txt", "not listed, kept");

  ASSERT_THAT(Engine().StartUpdate({folder, a, b, c}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_THAT(events_.statuses(), ElementsAre("downloading", "finalizing", "completed"));
  // The session is already gone when "completed" arrives, so these checks need no further waiting.
  EXPECT_EQ(Engine().GetStatus(), updater::RunState::kIdle);
  EXPECT_FALSE(Engine().SessionSnapshot().has_value());

  EXPECT_EQ(ReadFile(fs::path(game_) / "data/a.NOS"), "alpha");
  EXPECT_EQ(ReadFile(fs::path(game_) / "data/deep/b.NOS"), big);
  EXPECT_EQ(ReadFile(fs::path(game_) / "NostaleClientX.exe"), "");
  EXPECT_EQ(ReadFile(fs::path(game_) / "keep.txt"), "not listed, kept");
  EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());

  // The final rescan replaced the per-file records with what is on disk.
  auto manifest = ManifestOnDisk();
  ASSERT_TRUE(manifest.has_value());
  // The comparison scan uses no stored digests, so equality shows that the written manifest
  // describes the files as they are.
  EXPECT_EQ(*manifest, *manifest_svc_.ScanAndCreateManifest(game_));
  // An empty result means that nothing would be downloaded again. The folder entry is in the list
  // too and must not be reported as missing.
  EXPECT_TRUE(manifest_svc_.CompareWithPatchlist(manifest, {{folder, a, b, c}}).empty());

  const auto lines = log_.Lines();
  // The folder counts as one of the 4 files. The sizes add up to 5 + 307200 + 0 = 307205 bytes,
  // which is 0.29 MB at 1048576 bytes each.
  for (const std::string& line : {std::string("Starting update: 4 files, 0.29 MB total"),
                                  "Downloading file 2/4: data/a.NOS from " + a.FullPath,
                                  std::string("Successfully downloaded: data/a.NOS"),
                                  "Downloading file 3/4: data/deep/b.NOS from " + b.FullPath,
                                  "Downloading file 4/4: NostaleClientX.exe from " + c.FullPath,
                                  std::string("All downloads completed, updating manifest"),
                                  std::string("Updating local manifest after successful downloads"),
                                  std::string("Local manifest updated successfully")}) {
    EXPECT_THAT(lines, Contains(line));
  }
  // The folder entry takes number 1 but is not fetched, so the numbers in the log start at 2.
  EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("Downloading file 1/4"))));
}

// A game folder is stored as UTF-8 text; the files must land in the folder of that name, on
// every system, and nowhere beside it.
TEST_F(EngineTest, GameFoldersNamedBeyondAsciiGetTheirFilesAndNoOtherFolderDoes) {
  // The names are spelled as UTF-8 bytes, so they do not depend on the encoding the compiler
  // assumes for this source. The last is plain ASCII with a quote, spaces and an ampersand.
  const std::vector<std::string> names{"Spiel \xC3\xA4", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0",
                                       "\xE6\xB8\xB8\xE6\x88\x8F 1", "O'Brien & Co"};
  const Entry a = Served("data/a.NOS", "alpha");
  const Entry b = Served("NostaleClientX.exe", "client");
  int runs = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path parent = dir_.path() / platform::PathFromUtf8(name);
    const fs::path folder = parent / "game";
    const std::string game = platform::Utf8FromPath(folder);
    ASSERT_THAT(Engine().StartUpdate({a, b}, game), IsOk());
    // All runs report to the same emitter, so run number n is over when the n-th "completed" has
    // arrived.
    ASSERT_TRUE(events_.WaitForStatus("completed", ++runs));
    EXPECT_EQ(ReadFile(folder / "data" / "a.NOS"), "alpha");
    EXPECT_EQ(ReadFile(folder / "NostaleClientX.exe"), "client");
    // "game" must be the single item in its parent; a second one would mean that part of the run
    // used another spelling of the path.
    EXPECT_EQ(platform::ListFolder(parent)->size(), 1u);
    auto scanned = manifest_svc_.ScanAndCreateManifest(game);
    ASSERT_THAT(scanned, IsOk());
    EXPECT_EQ(scanned->Entries.size(), 3u);  // the folder "data" and both files
  }
  // Every run wrote only into its own folder: beside them, nothing but the manifest.
  auto listed = platform::ListFolder(dir_.path());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> beside;
  for (const fs::path& item : *listed) beside.push_back(platform::Utf8FromPath(item));
  // One folder for each name and nothing else. A name converted wrongly would show up here as an
  // additional folder.
  std::vector<std::string> expected = names;
  expected.push_back("manifest.json");
  EXPECT_THAT(beside, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(EngineTest, EmptyAndFolderOnlyListsCompleteAtOnce) {
  Entry folder;
  folder.LocalPath = "data";
  folder.Folder = true;
  for (const auto& list : {std::vector<Entry>{}, std::vector<Entry>{folder, folder}}) {
    // A fresh emitter for each pass keeps the statuses of the two runs apart, so each can be
    // compared with the full sequence.
    RecordingEmitter& events = extra_events_.emplace_back();  // outlives the engine
    Engine().SetContext(&events);
    ASSERT_THAT(Engine().StartUpdate(list, game_), IsOk());
    ASSERT_TRUE(events.WaitForStatus("completed"));
    EXPECT_THAT(events.statuses(), ElementsAre("downloading", "finalizing", "completed"));
    // Folder entries are passed over and not created: a run without files leaves the game folder
    // without "data".
    EXPECT_FALSE(fs::exists(fs::path(game_) / "data"));
  }
  Engine().SetContext(nullptr);
}

TEST_F(EngineTest, AFailedAttemptIsRetriedAfterTheLoggedDelay) {
  // Atomic because the handler runs on the server's threads.
  std::atomic<int> requests{0};
  faults_.raw().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    // Requests 1 and 2 fail and the third is answered, which makes three attempts with two pauses
    // between them.
    if (++requests <= 2) {
      res.status = 503;
      return;
    }
    res.set_content("payload", "application/octet-stream");
  });
  // The routes are registered before the server starts, and its URL is read after that to build
  // the entry.
  faults_.Start();
  Entry e = EntryFor("flaky.bin", "payload", faults_.url() + "/flaky");
  ASSERT_THAT(Engine().StartUpdate({e}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "flaky.bin"), "payload");
  // The pause doubles with each failed attempt: 1 s after the first, 2 s after the second.
  EXPECT_THAT(sleeps(), ElementsAre(1000ms, 2000ms));
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, Contains("Download attempt 1/4 failed for flaky.bin: unexpected status "
                              "code: 503. Retrying in 1s..."));
  EXPECT_THAT(lines, Contains("Download attempt 2/4 failed for flaky.bin: unexpected status "
                              "code: 503. Retrying in 2s..."));
  EXPECT_THAT(lines, Contains("Successfully downloaded: flaky.bin"));
}

TEST_F(EngineTest, AFileThatFailsFourTimesEndsTheRunAndLeavesTheOldFileAlone) {
  const std::string good(64 * 1024, 'g');
  faults_.raw().Get("/drop", [&](const httplib::Request&, httplib::Response& res) {
    // Promises the whole file, sends half, and closes the connection.
    res.set_content_provider(good.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(good.data(), good.size() / 2);
                               return true;
                             });
  });
  faults_.raw().Get("/500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  faults_.raw().Get("/wrong", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not the file", "application/octet-stream");
  });
  auto stalled = NewGate();
  faults_.raw().Get("/stall", [&, stalled](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(good.size(), "application/octet-stream",
                             [&, stalled](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 stalled->Arrive();  // past the time-out
                                 return false;
                               }
                               sink.write(good.data(), 1000);
                               return true;
                             });
  });
  // Bodies that pass the listed size are cut off at once, not at the time-out.
  faults_.raw().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&](size_t, httplib::DataSink& sink) { return sink.write(good.data(), good.size()); });
  });
  faults_.raw().Get("/oversized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(good + "x", "application/octet-stream");
  });
  faults_.Start();
  // Only the failing file gets the case's time-out: a short one for every file made the good
  // files fail now and then on a loaded machine.
  std::atomic<std::int64_t> bad_timeout_ms{0};
  options_.timeout_for = [&](std::int64_t size) {
    return size == static_cast<std::int64_t>(good.size())
               ? std::chrono::milliseconds(bad_timeout_ms.load())
               : std::chrono::milliseconds(30s);
  };

  struct Case {
    const char* route;
    std::string error;  // the start of the run's error message
    std::chrono::milliseconds timeout = 30s;
    std::int64_t kept = 0;  // bytes left in the ".tmp" file for a later attempt
  };
  const std::string too_large = "response is larger than the listed size of 65536 bytes";
  const Case cases[] = {
      {"/drop", "failed to read response: GET " + faults_.url() + "/drop: ", 30s, 32 * 1024},
      {"/500", "unexpected status code: 500"},
      {"/wrong", "hash validation failed: hash mismatch: expected " + core::Sha1Hex(good) +
                     ", got " + core::Sha1Hex("not the file")},
      {"/stall", "failed to read response: GET " + faults_.url() + "/stall: ", 1500ms, 1000},
      {"/endless", too_large},
      {"/oversized", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    bad_timeout_ms = c.timeout.count();
    RecordingEmitter& events = extra_events_.emplace_back();  // outlives the engine
    Engine().SetContext(&events);
    {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.clear();
    }
    WriteFile(fs::path(game_) / "data/file.NOS", "old content");
    Entry ok = Served("data/ok.NOS", "fine");
    Entry bad = EntryFor("data/file.NOS", good, faults_.url() + c.route);
    bad.IsPrivate = true;  // named by its LocalPath in the log
    bad.File = "";
    Entry never = Served("data/never.NOS", "never");

    const auto started = Clock::now();
    ASSERT_THAT(Engine().StartUpdate({ok, bad, never}, game_), IsOk());
    ASSERT_TRUE(events.WaitForStatus("error", 1, 60s));
    // Nothing but the stall waits for the time-out.
    if (c.timeout == 30s) {
      EXPECT_LT(Clock::now() - started, 10s);
    }
    EXPECT_THAT(events.statuses(), ElementsAre("downloading", "error"));
    EXPECT_EQ(Engine().GetStatus(), updater::RunState::kError);
    auto session = Engine().SessionSnapshot();
    ASSERT_TRUE(session.has_value());
    EXPECT_THAT(session->ErrorMessage, StartsWith(c.error));
    EXPECT_EQ(session->ErrorFile, "data/file.NOS");
    EXPECT_EQ(session->CurrentIndex, 1);
    // The page hears which file failed and why, just before the run's end.
    const auto all = events.events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back().payload, "error");
    const auto& last = all[all.size() - 2];
    EXPECT_EQ(last.name, "download_progress");
    EXPECT_EQ(last.payload["status"], "error");
    EXPECT_EQ(last.payload["file_name"], "data/file.NOS");
    EXPECT_EQ(last.payload["file_index"], 2);
    EXPECT_EQ(last.payload["error"], session->ErrorMessage);

    EXPECT_EQ(ReadFile(fs::path(game_) / "data/file.NOS"), "old content");
    EXPECT_EQ(ReadFile(fs::path(game_) / "data/ok.NOS"), "fine");
    // The file after the failed one went on beside it: it is either whole or not there.
    if (fs::exists(fs::path(game_) / "data/never.NOS")) {
      EXPECT_EQ(ReadFile(fs::path(game_) / "data/never.NOS"), "never");
    }
    // What arrived before a connection broke is kept; bytes that cannot be the file are not.
    if (c.kept > 0) {
      EXPECT_EQ(ReadFile(fs::path(game_) / "data/file.NOS.tmp"), good.substr(0, c.kept));
      fs::remove(fs::path(game_) / "data/file.NOS.tmp");
    }
    EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());
    EXPECT_THAT(sleeps(), ElementsAre(1000ms, 2000ms, 4000ms));
    // The finished file is recorded; the failed one is not.
    auto manifest = ManifestOnDisk();
    ASSERT_TRUE(manifest.has_value());
    EXPECT_THAT(manifest_svc_.CompareWithPatchlist(manifest, {{ok, bad}}),
                ElementsAre(::testing::Field(&Entry::LocalPath, "data/file.NOS")));
    EXPECT_THAT(log_.Lines(), Contains(StartsWith("Download failed for data/file.NOS after 4 "
                                                  "attempts: " +
                                                  c.error)));
    EXPECT_THAT(log_.Lines(), Contains(HasSubstr(". Retrying in 4s...")));

    EXPECT_THAT(Engine().PauseUpdate(), IsErrorWithMessage("no active download to pause"));
    EXPECT_THAT(Engine().ResumeUpdate(game_), IsErrorWithMessage("no paused download to resume"));
    fs::remove(manifest_path_);
    stalled->Open();  // the server's threads are not held for the cases after it
  }
  Engine().SetContext(&events_);

  // After an error a new start is accepted.
  Entry again = Served("data/file.NOS", "new content");
  ASSERT_THAT(Engine().StartUpdate({again}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "data/file.NOS"), "new content");
}

TEST_F(EngineTest, AnEntryLeavingTheGameFolderWritesNothing) {
  // Served under a proper name and changed afterwards, so the download itself would succeed and
  // the local path is the sole reason for the failure.
  Entry escape = Served("escape.txt", "bad");
  escape.LocalPath = "../escape.txt";
  escape.File = "escape.txt";
  // The start is accepted; the path is refused when the run reaches the entry, so the error comes
  // as an event.
  ASSERT_THAT(Engine().StartUpdate({escape}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("error"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt.tmp"));
  EXPECT_THAT(Engine().SessionSnapshot()->ErrorMessage,
              "refused to write \"../escape.txt\" outside the game folder: the path has a \"..\" "
              "element");
}

// Entries that Windows would read as another drive's current folder (the program folder, from
// which the next start loads DLLs as administrator), a stream or a device: every run stops with
// the refusal and no byte lands outside the game folder, neither beside it nor in the working
// directory.
TEST_F(EngineTest, HostileEntriesWriteNothingOutsideTheGameFolder) {
  const Entry payload = Served("payload.dll", "planted");
  std::vector<std::string> hostile = {"bin\\C:version.dll", "bin/version.dll:stream",
                                      "C:version.dll", "bin/D:"};
  if (!testing_support::kPosixFileSystem) {
    for (const char* name : {"bin/CON", "bin/nul.dll", "bin/version.dll.", "bin/version.dll "}) {
      hostile.emplace_back(name);
    }
  }
  // Everything beside the game folder, and where a drive-relative name would land: the working
  // directory (the build folder, shared with other tests, so only these names are looked for).
  auto outside = [&] {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == fs::path(game_)) {
        it.disable_recursion_pending();
        continue;
      }
      names.push_back(it->path().string());
    }
    for (const char* name : {"version.dll", "C:version.dll", "bin"}) {
      if (fs::exists(name)) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = outside();
  int runs = 0;
  for (const std::string& local_path : hostile) {
    SCOPED_TRACE(local_path);
    Entry entry = EntryFor(local_path, "planted", payload.FullPath);
    ASSERT_THAT(Engine().StartUpdate({entry}, game_), IsOk());
    ASSERT_TRUE(events_.WaitForStatus("error", ++runs));
    EXPECT_THAT(Engine().SessionSnapshot()->ErrorMessage,
                HasSubstr("refused to write \"" + local_path + "\" outside the game folder"));
  }
  // A file refused before its request is made ends the run like any other failure.
  EXPECT_THAT(events_.statuses(), ::testing::Not(Contains("completed")));
  EXPECT_EQ(outside(), before);
}

// A server route that sends the first half of `content` and holds the rest back until `gate`
// opens; a request for a range gets that range, after the gate. Records each request's Range.
void ServeHalfThenGate(testing_support::TestHttpsServer& server, const std::string& route,
                       const std::string& content, std::shared_ptr<Gate> gate,
                       std::shared_ptr<std::vector<std::string>> ranges,
                       std::shared_ptr<std::mutex> ranges_mu) {
  server.raw().Get(route, [&content, gate, ranges, ranges_mu](const httplib::Request& req,
                                                              httplib::Response& res) {
    {
      std::lock_guard lock(*ranges_mu);
      ranges->push_back(req.get_header_value("Range"));
    }
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&content, gate](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t half = content.size() / 2;
                               if (offset < half) return sink.write(content.data(), half);
                               gate->Arrive();
                               return sink.write(content.data() + offset, content.size() - offset);
                             });
  });
}

TEST_F(EngineTest, APauseStopsTheFilesInFlightKeepsTheirPartsAndResumeGoesOnInsideThem) {
  options_.progress_period = 20ms;
  const std::string second = Pattern(200 * 1024);
  const std::string fourth = Pattern(300 * 1024).substr(1000);
  auto gate_b = NewGate();
  auto gate_d = NewGate();
  auto ranges = std::make_shared<std::vector<std::string>>();
  auto ranges_mu = std::make_shared<std::mutex>();
  ServeHalfThenGate(faults_, "/second", second, gate_b, ranges, ranges_mu);
  ServeHalfThenGate(faults_, "/fourth", fourth, gate_d, ranges, ranges_mu);
  faults_.Start();
  Entry a = Served("a/first.NOS", "first");
  Entry b = EntryFor("b/second.NOS", second, faults_.url() + "/second");
  Entry c = Served("c/third.NOS", "third");
  Entry d = EntryFor("d/fourth.NOS", fourth, faults_.url() + "/fourth");

  ASSERT_THAT(Engine().StartUpdate({a, b, c, d}, game_), IsOk());
  ASSERT_TRUE(gate_b->WaitForArrival());
  ASSERT_TRUE(gate_d->WaitForArrival());
  // The small files beside them are done and recorded while the two large ones wait with their
  // first halves.
  const std::int64_t before_gates = a.Size + c.Size + b.Size / 2 + d.Size / 2;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline &&
         (Paths(ManifestOnDisk()).size() < 2 || events_.progress().empty() ||
          events_.progress().back().payload["downloaded_bytes"] != before_gates)) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(Paths(ManifestOnDisk()), ElementsAre("a/first.NOS", "c/third.NOS"));
  EXPECT_THAT(Engine().StartUpdate({c}, game_), IsErrorWithMessage("update already in progress"));
  const auto asked = Clock::now();
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());  // a second request while one is pending
  // The pause does not wait for the held transfers to go on.
  ASSERT_TRUE(events_.WaitForStatus("paused", 1, 5s));
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(Engine().GetStatus(), updater::RunState::kPaused);
  // Each file in flight keeps what arrived of it, and only in its temporary file.
  EXPECT_EQ(ReadFile(fs::path(game_) / "b/second.NOS.tmp"), second.substr(0, second.size() / 2));
  EXPECT_EQ(ReadFile(fs::path(game_) / "d/fourth.NOS.tmp"), fourth.substr(0, fourth.size() / 2));
  EXPECT_FALSE(fs::exists(fs::path(game_) / "b/second.NOS"));
  EXPECT_FALSE(fs::exists(fs::path(game_) / "d/fourth.NOS"));
  auto session = Engine().SessionSnapshot();
  EXPECT_EQ(session->CurrentIndex, 1);
  EXPECT_EQ(session->DownloadedBytes, a.Size + c.Size);
  EXPECT_THAT(Engine().PauseUpdate(), IsErrorWithMessage("no active download to pause"));

  gate_b->Open();
  gate_d->Open();
  ASSERT_THAT(Engine().ResumeUpdate(game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_THAT(events_.statuses(),
              ElementsAre("downloading", "paused", "downloading", "finalizing", "completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "b/second.NOS"), second);
  EXPECT_EQ(ReadFile(fs::path(game_) / "d/fourth.NOS"), fourth);
  EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());
  {
    // The resume asked only for the halves that were missing.
    std::lock_guard lock(*ranges_mu);
    EXPECT_THAT(*ranges,
                ::testing::UnorderedElementsAre("", "", fmt::format("bytes={}-", second.size() / 2),
                                                fmt::format("bytes={}-", fourth.size() / 2)));
  }
  EXPECT_THAT(log_.Lines(), Contains("Download paused"));
  EXPECT_THAT(log_.Lines(), Contains("Resuming update"));
}

TEST_F(EngineTest, ResumeWritesTheFilesLeftIntoTheFolderItNames) {
  auto gate = NewGate();
  faults_.raw().Get("/gated", [&, gate](const httplib::Request&, httplib::Response& res) {
    gate->Arrive();
    res.set_content("gated", "application/octet-stream");
  });
  faults_.Start();
  Entry a = Served("a/first.NOS", "first");
  Entry gated = EntryFor("b/gated.NOS", "gated", faults_.url() + "/gated");
  ASSERT_THAT(Engine().StartUpdate({a, gated}, game_), IsOk());
  ASSERT_TRUE(gate->WaitForArrival());
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && Paths(ManifestOnDisk()).empty()) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("paused"));
  gate->Open();
  const std::string other = (dir_ / "other").string();
  ASSERT_THAT(Engine().ResumeUpdate(other), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "a/first.NOS"), "first");
  EXPECT_EQ(ReadFile(fs::path(other) / "b/gated.NOS"), "gated");
  EXPECT_FALSE(fs::exists(fs::path(game_) / "b/gated.NOS"));
  EXPECT_FALSE(fs::exists(fs::path(other) / "a"));
}

TEST_F(EngineTest, APauseDuringTheLastFileEndsInPausedAndTheResumeFetchesIt) {
  auto gate = NewGate();
  faults_.raw().Get("/last", [&, gate](const httplib::Request&, httplib::Response& res) {
    gate->Arrive();
    res.set_content("last", "application/octet-stream");
  });
  faults_.Start();
  ASSERT_THAT(Engine().StartUpdate({EntryFor("last.NOS", "last", faults_.url() + "/last")}, game_),
              IsOk());
  ASSERT_TRUE(gate->WaitForArrival());
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("paused"));
  gate->Open();
  EXPECT_EQ(Engine().SessionSnapshot()->CurrentIndex, 0);
  EXPECT_FALSE(fs::exists(fs::path(game_) / "last.NOS"));
  ASSERT_THAT(Engine().ResumeUpdate(game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_THAT(events_.statuses(),
              ElementsAre("downloading", "paused", "downloading", "finalizing", "completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "last.NOS"), "last");
}

TEST_F(EngineTest, AHostMayStartTheNextRunFromTheCompletedEvent) {
  // The engine holds no lock and waits for no other event while it tells of one.
  class Restarter : public core::Emitter {
   public:
    std::function<void(const std::string&)> on_status;
    void Emit(std::string_view name, const core::json::Value& payload) override {
      if (name == "update_status") on_status(payload.get<std::string>());
    }
  };
  Entry a = Served("a.NOS", "a");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  int starts = 0;
  Restarter host;
  host.on_status = [&](const std::string& status) {
    {
      std::lock_guard lock(mu);
      statuses.push_back(status);
    }
    cv.notify_all();
    if (status == "completed" && ++starts < 3) {
      EXPECT_THAT(engine_->StartUpdate({a}, game_), IsOk());
    }
  };
  Engine().SetContext(&host);
  ASSERT_THAT(Engine().StartUpdate({a}, game_), IsOk());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(
      lock, 20s, [&] { return std::ranges::count(statuses, std::string("completed")) == 3; }));
  EXPECT_THAT(statuses,
              ElementsAre("downloading", "finalizing", "completed", "downloading", "finalizing",
                          "completed", "downloading", "finalizing", "completed"));
  lock.unlock();
  // The last event's Emit may still be returning: the host outlives every thread that emits.
  Engine().Shutdown();
}

TEST_F(EngineTest, ARunInItsFinalRescanStillCountsAsInProgress) {
  std::optional<updater::RunState> during;
  std::optional<core::Status> start_during;
  // Runs on the engine's thread between "finalizing" and the final scan. Both variables are
  // written before "completed" is emitted, so the test can read them without a lock after
  // WaitForStatus.
  events_.OnFinalizing([&] {
    during = engine_->GetStatus();
    start_during = engine_->StartUpdate({}, game_);
  });
  ASSERT_THAT(Engine().StartUpdate({Served("a.NOS", "a")}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  // kCompleted is a passing state: the downloads are done but the manifest is not, so a new start
  // is still refused. With "completed" the engine goes back to kIdle.
  EXPECT_EQ(during, updater::RunState::kCompleted);
  ASSERT_TRUE(start_during.has_value());
  EXPECT_THAT(*start_during, IsErrorWithMessage("update already in progress"));
  EXPECT_EQ(Engine().GetStatus(), updater::RunState::kIdle);
  EXPECT_THAT(events_.statuses(), ElementsAre("downloading", "finalizing", "completed"));
}

TEST_F(EngineTest, ProgressComesAtMostTwiceASecondAndNeverAfterTheRunEnds) {
  // About 1.2 seconds of download, in pieces.
  const std::string body(240 * 1024, 'p');
  faults_.raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // 240 KiB in pieces of 10 KiB are 24 pieces, so 24 * 50 ms = 1.2 s,
                               // long enough for two progress records.
                               std::this_thread::sleep_for(50ms);
                               sink.write(body.data() + offset,
                                          std::min<size_t>(10 * 1024, body.size() - offset));
                               return true;
                             });
  });
  faults_.Start();
  Entry small = Served("small.NOS", "tiny");
  Entry slow = EntryFor("slow.NOS", body, faults_.url() + "/slow");
  ASSERT_THAT(Engine().StartUpdate({small, slow}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));

  const auto all = events_.events();
  const auto progress = events_.progress();
  ASSERT_GE(progress.size(), 2u);
  // The records are meant to be 500 ms apart; 450 leaves room for the jitter of the threads.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].at - progress[i - 1].at, 450ms) << i;
  }
  // Nothing after the final status; nothing before the first.
  EXPECT_EQ(all.back().name, "update_status");
  EXPECT_EQ(all.front().payload, "downloading");
  std::int64_t last_bytes = 0;
  for (const auto& e : progress) {
    const auto& p = e.payload;
    EXPECT_EQ(p["status"], "downloading");
    EXPECT_EQ(p["total_files"], 2);
    EXPECT_EQ(p["total_bytes"], small.Size + slow.Size);
    EXPECT_FALSE(p.contains("error"));
    // The bytes of the run may stand still between two records but must not fall, not even when
    // the next file begins.
    EXPECT_GE(p["downloaded_bytes"].get<std::int64_t>(), last_bytes);
    last_bytes = p["downloaded_bytes"].get<std::int64_t>();
    if (p["file_name"] == "slow.NOS") {
      EXPECT_EQ(p["file_index"], 2);
      EXPECT_EQ(p["total_file_size"], slow.Size);
      // The first file counts with its 4 bytes, to which the bytes of the second are added as they
      // come.
      EXPECT_EQ(p["downloaded_bytes"], small.Size + p["current_file_size"].get<std::int64_t>());
      EXPECT_GE(p["speed"].get<std::int64_t>(), 0);
    }
  }
}

// A server that sends a little of a large file now and then, for as long as the client listens.
void ServeSlowly(testing_support::TestHttpsServer& server, const std::string& route,
                 std::int64_t size) {
  // The size is captured by value because the handler is called long after this function has
  // returned. 512 bytes every 20 ms are 25600 bytes a second, so 100 MiB would take more than an
  // hour: a test cannot reach the end of the file by accident.
  server.raw().Get(route, [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(20ms);
                               const std::string piece(512, 's');
                               // The write fails once the client has gone, and returning that
                               // result ends the handler.
                               return sink.write(piece.data(), piece.size());
                             });
  });
}

TEST_F(EngineTest, ShutdownDuringADownloadStopsEverythingAndKeepsTheRecords) {
  ServeSlowly(faults_, "/slow", 100 << 20);
  faults_.Start();
  flush_interval_ = std::chrono::hours(1);  // only the first record is written at once
  Entry a = Served("a.NOS", "a");
  Entry b = Served("b.NOS", "b");
  Entry slow = EntryFor("slow.NOS", "", faults_.url() + "/slow");
  slow.Size = 100 << 20;
  // The host's end of the events goes away right after the shut-down, as the shell does.
  auto host = std::make_unique<RecordingEmitter>();
  Engine().SetContext(host.get());
  ASSERT_THAT(Engine().StartUpdate({a, b, slow}, game_), IsOk());
  const auto deadline = Clock::now() + 10s;
  // The small files beside it are done; the large one is on its way.
  auto small_ones_done = [&] {
    const auto lines = log_.Lines();
    return std::ranges::count_if(lines, [](const std::string& line) {
             return line == "Successfully downloaded: a.NOS" ||
                    line == "Successfully downloaded: b.NOS";
           }) == 2;
  };
  while (Clock::now() < deadline &&
         (host->progress().empty() || host->progress().back().payload["file_name"] != "slow.NOS" ||
          !small_ones_done())) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(host->progress().empty());

  const auto before = Clock::now();
  Engine().Shutdown();
  EXPECT_LT(Clock::now() - before, 2s);
  const std::size_t emitted = host->events().size();
  std::this_thread::sleep_for(700ms);  // more than a progress tick
  EXPECT_EQ(host->events().size(), emitted);
  host.reset();  // any later Emit is a use after free

  EXPECT_THAT(Paths(ManifestOnDisk()), ElementsAre("a.NOS", "b.NOS"));
  // What arrived of the file in progress waits for the next start to continue it.
  EXPECT_THAT(TmpFiles(), ElementsAre((fs::path(game_) / "slow.NOS.tmp").string()));
  EXPECT_GT(fs::file_size(fs::path(game_) / "slow.NOS.tmp"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(game_) / "slow.NOS"));
  EXPECT_THAT(Engine().StartUpdate({a}, game_),
              IsErrorWithMessage("the launcher is shutting down"));
  Engine().SetContext(&events_);  // ignored: nothing is emitted after a shut-down
  Engine().Shutdown();
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(EngineTest, RecordsReachTheDiskWhileTheNextFileWaits) {
  auto gate = NewGate();
  faults_.raw().Get("/gated", [&, gate](const httplib::Request&, httplib::Response& res) {
    gate->Arrive();
    res.set_content("gated", "application/octet-stream");
  });
  std::atomic<int> failures{0};
  faults_.raw().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    if (++failures == 1) {
      res.status = 503;
      return;
    }
    res.set_content("flaky", "application/octet-stream");
  });
  faults_.Start();
  flush_interval_ = 1s;
  options_.progress_period = 100ms;
  std::mutex pause_mu;
  std::vector<std::vector<std::string>> on_disk_at_pause;
  options_.sleep = [&](std::chrono::milliseconds) {
    auto paths = Paths(ManifestOnDisk());
    std::lock_guard lock(pause_mu);
    on_disk_at_pause.push_back(std::move(paths));
  };
  Entry a = Served("a.NOS", "a");
  Entry b = Served("b.NOS", "b");
  Entry gated = EntryFor("gated.NOS", "gated", faults_.url() + "/gated");
  Entry flaky = EntryFor("flaky.NOS", "flaky", faults_.url() + "/flaky");

  ASSERT_THAT(Engine().StartUpdate({a, b, flaky, gated}, game_), IsOk());
  ASSERT_TRUE(gate->WaitForArrival());
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    std::lock_guard lock(pause_mu);
    if (!on_disk_at_pause.empty()) break;
  }
  {
    // Before the retry pause every file finished by then was written, without waiting for the
    // interval (the others are in flight beside the failed one, so which they are may vary).
    std::lock_guard lock(pause_mu);
    ASSERT_EQ(on_disk_at_pause.size(), 1u);
    for (const std::string& path : on_disk_at_pause[0]) {
      EXPECT_THAT(path, ::testing::AnyOf("a.NOS", "b.NOS"));
    }
  }
  // No byte of the next file arrives, yet the record of the retried one reaches the disk on a
  // progress tick.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && Paths(ManifestOnDisk()).size() < 3) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(Paths(ManifestOnDisk()), ElementsAre("a.NOS", "b.NOS", "flaky.NOS"));
  gate->Open();
  ASSERT_TRUE(events_.WaitForStatus("completed"));
}

// ---- resuming inside a file --------------------------------------------------------------------

TEST_F(EngineTest, AnInterruptedFileContinuesWhereItStopped) {
  using testing_support::FaultServer;
  using Served = FaultServer::Served;
  constexpr std::int64_t kSize = 256 * 1024;
  constexpr std::int64_t kHalf = kSize / 2;
  const std::string content = Pattern(kSize);
  // An open range, "bytes=131072-": everything from the first byte that is not on disk.
  const std::string from_half = "bytes=" + std::to_string(kHalf) + "-";
  options_.timeout_for = [](std::int64_t) { return 1500ms; };  // for the stall
  const fs::path target = fs::path(game_) / "data/big.NOS";
  fs::path temp = target;
  // += appends to the file name, giving "big.NOS.tmp"; the / operator would make a folder of it.
  temp += ".tmp";
  struct Case {
    const char* name;
    std::function<void(FaultServer&)> setup;
    // The exact requests the server must have seen, each with its Range header (empty for none),
    // the status and the number of body bytes sent.
    std::vector<Served> requests;
    int failed_attempts = 0;
  };
  // A drop at half shows the usual course: the first request brings 131072 bytes, the second asks
  // for the rest and gets 206 with another 131072. An answer of 200 to a range request carries the
  // whole file again, so the engine has to start over and must not append. A temporary file that
  // is already complete needs no request at all, just the check and the rename.
  const Case cases[] = {
      {"dropped at half",
       [](FaultServer& s) { s.DropNextAt(kHalf); },
       {{"", 200, kHalf}, {from_half, 206, kHalf}},
       1},
      {"stalled at half",
       [](FaultServer& s) { s.StallNextAt(kHalf); },
       {{"", 200, kHalf}, {from_half, 206, kHalf}},
       1},
      {"the server ignores ranges",
       [](FaultServer& s) {
         s.DropNextAt(kHalf);
         s.IgnoreRanges();
       },
       {{"", 200, kHalf}, {from_half, 200, kSize}},
       1},
      // Only the final digest can tell: the rest is appended, the whole fails, and the file
      // starts over.
      {"the kept part is corrupt",
       [&](FaultServer&) { WriteFile(temp, std::string(kHalf, 'x')); },
       {{from_half, 206, kHalf}, {"", 200, kSize}},
       1},
      {"kept whole, cut short before the rename",
       [&](FaultServer&) { WriteFile(temp, content); },
       {},
       0},
      {"kept part longer than the file",
       [&](FaultServer&) { WriteFile(temp, content + "more"); },
       {{"", 200, kSize}},
       0},
      // A link left at the temporary name is neither read nor written through.
      {"kept part is a link elsewhere",
       [&](FaultServer&) {
         // The linked file holds a correct first half, so an engine that followed the link would
         // ask for the second half and show up in the request list.
         WriteFile(dir_ / "elsewhere.txt", content.substr(0, kHalf));
         // Needed because the game folder was removed before the case, and creating a link does
         // not create the folders above it.
         fs::create_directories(temp.parent_path());
         fs::create_symlink(dir_ / "elsewhere.txt", temp);
       },
       {{"", 200, kSize}},
       0},
      // Appending would grow the other file: the part is let go and the file starts over.
      {"kept part is hard-linked elsewhere",
       [&](FaultServer&) {
         // Also a correct first half: nothing but the second name of the file speaks against
         // continuing it.
         WriteFile(dir_ / "linked.txt", content.substr(0, kHalf));
         fs::create_directories(temp.parent_path());
         fs::create_hard_link(dir_ / "linked.txt", temp);
       },
       {{"", 200, kSize}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Links need a privilege on Windows.
    if (!testing_support::kPosixFileSystem &&
        std::string_view(c.name) == "kept part is a link elsewhere") {
      continue;
    }
    // Comes before the setup, which places its temporary file in the new tree.
    fs::remove_all(game_);
    {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.clear();
    }
    FaultServer server(content);
    // The fault has to be armed before the server starts, or the first request could slip past it.
    c.setup(server);
    server.Start();
    RecordingEmitter& events = extra_events_.emplace_back();  // outlives the engine
    Engine().SetContext(&events);
    ASSERT_THAT(Engine().StartUpdate({EntryFor("data/big.NOS", content, server.url())}, game_),
                IsOk());
    ASSERT_TRUE(events.WaitForStatus("completed"));
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());
    // Compares the whole list, so a needless extra request fails the case as much as a wrong
    // range.
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(sleeps().size(), static_cast<std::size_t>(c.failed_attempts));
  }
  Engine().SetContext(&events_);
  if (testing_support::kPosixFileSystem) {
    EXPECT_EQ(ReadFile(dir_ / "elsewhere.txt"), content.substr(0, kHalf));
  }
  // Still the half written by the setup: the download neither appended to the other file nor cut
  // it short.
  EXPECT_EQ(ReadFile(dir_ / "linked.txt"), content.substr(0, kHalf));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("failed for big.NOS: hash validation failed")));
}

TEST_F(EngineTest, AFolderAtTheTemporaryNameIsReportedByNameAndKept) {
  const fs::path temp = fs::path(game_) / "data" / "big.NOS.tmp";
  // Writing a file below it makes "big.NOS.tmp" a folder, and one with something in it that can be
  // lost.
  WriteFile(temp / "someone's.txt", "kept");
  ASSERT_THAT(Engine().StartUpdate({Served("data/big.NOS", "content")}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("error"));
  // The entry itself is fine and is served, so the obstacle is the one thing the run can fail on.
  EXPECT_EQ(Engine().SessionSnapshot()->ErrorMessage,
            "a folder is in the way of the temporary file " + temp.string());
  EXPECT_EQ(ReadFile(temp / "someone's.txt"), "kept");
  EXPECT_FALSE(fs::exists(fs::path(game_) / "data/big.NOS"));
}

TEST_F(EngineTest, KeptBytesCountAsDoneInTheProgress) {
  using testing_support::FaultServer;
  using Served = FaultServer::Served;
  constexpr std::int64_t kQuarter = 64 * 1024;
  const std::string content = Pattern(4 * kQuarter);
  options_.progress_period = 20ms;
  FaultServer server(content);
  // The position counts within the file, not within the answer: the request starts at one quarter,
  // so two quarters are sent before the stall at three.
  server.StallNextAt(3 * kQuarter);
  server.Start();
  // A quarter was kept by a run that was killed.
  WriteFile(fs::path(game_) / "big.NOS.tmp", content.substr(0, kQuarter));
  ASSERT_THAT(Engine().StartUpdate({EntryFor("big.NOS", content, server.url())}, game_), IsOk());
  // With the server stalled the byte count stands still, and the progress must settle on a value
  // known in advance.
  ASSERT_TRUE(server.WaitForStall(10s));
  const auto deadline = Clock::now() + 5s;
  std::optional<core::json::Value> last;
  while (Clock::now() < deadline) {
    auto progress = events_.progress();
    // Records with smaller counts may come first, so the loop waits for the one at 196608 bytes.
    if (!progress.empty() && progress.back().payload["current_file_size"] == 3 * kQuarter) {
      last = progress.back().payload;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(last.has_value());
  // 65536 bytes kept plus 131072 received. Counting just what this run fetched would show 131072.
  EXPECT_EQ((*last)["downloaded_bytes"], 3 * kQuarter);
  EXPECT_EQ((*last)["total_bytes"], 4 * kQuarter);
  // No record ever showed less than what was kept.
  for (const auto& event : events_.progress()) {
    EXPECT_GE(event.payload["current_file_size"].get<std::int64_t>(), kQuarter);
  }
  server.Release();  // the answer is then cut short, and the next attempt asks for the rest
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "big.NOS"), content);
  // Neither request starts at byte 0, so the kept quarter was not fetched a second time, and nor
  // were the two quarters received before the stall.
  EXPECT_EQ(server.requests(),
            (std::vector<Served>{{"bytes=" + std::to_string(kQuarter) + "-", 206, 2 * kQuarter},
                                 {"bytes=" + std::to_string(3 * kQuarter) + "-", 206, kQuarter}}));
}

TEST_F(EngineTest, AfterAResumeTheTimeLeftCountsWhatArrivedBeforeThePause) {
  // Half of a file at a known pace, a pause, then the rest at the same pace: the half received
  // before the pause took this run's time, so it counts in the rate as much as the bytes after.
  constexpr std::int64_t kRate = 256 * 1024;
  const std::string content = Pattern(4 * kRate);  // four seconds at the pace
  Entry big = Served("big.NOS", content);
  options_.progress_period = 20ms;
  Engine().SetSpeedLimit(kRate);
  ASSERT_THAT(Engine().StartUpdate({big}, game_), IsOk());
  auto downloaded = [&] {
    auto progress = events_.progress();
    return progress.empty() ? 0 : progress.back().payload["downloaded_bytes"].get<std::int64_t>();
  };
  auto wait_until = [&](auto done) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !done()) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return downloaded() >= 2 * kRate; }));
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("paused"));
  std::this_thread::sleep_for(1s);  // paused time is left out as well
  const std::size_t before = events_.progress().size();
  ASSERT_THAT(Engine().ResumeUpdate(game_), IsOk());
  // Half a second into the new stretch, well before the end.
  std::optional<core::json::Value> record;
  ASSERT_TRUE(wait_until([&] {
    auto progress = events_.progress();
    if (progress.size() <= before) return false;
    const std::int64_t resumed_at =
        progress[before].payload["downloaded_bytes"].get<std::int64_t>();
    const auto& last = progress.back().payload;
    if (last["downloaded_bytes"].get<std::int64_t>() < resumed_at + kRate / 2) return false;
    record = last;
    return true;
  }));
  const std::int64_t left = 4 * kRate - (*record)["downloaded_bytes"].get<std::int64_t>();
  ASSERT_GT(left, kRate / 2);
  // At the pace about left / kRate seconds; counting only the bytes since the resume made it
  // several times that.
  EXPECT_LE((*record)["eta"].get<std::int64_t>(), left * 3 / (2 * kRate) + 1) << left;
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "big.NOS"), content);
}

// ---- the final manifest ------------------------------------------------------------------------

TEST_F(EngineTest, TheFinalManifestReadsOnlyWhatChangedAndEqualsAFullRescan) {
  const fs::path game(game_);
  // A digest can be reused only for a file that was left alone for a while before it was hashed.
  // An hour is far beyond the resolution of file times, so these files qualify.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto settled = [&](const std::string& name, const std::string& content) {
    WriteFile(game / name, content);
    fs::last_write_time(game / name, hour_ago);
  };
  Entry downloaded = Served("data/downloaded.NOS", "fresh from the server");
  Engine();  // makes the store whose digests the check and the run share

  // What each file goes through between the check that starts the run and the run's end.
  struct Case {
    const char* name;
    std::function<void()> before_check;
    std::function<void()> after_check;
  };
  const Case cases[] = {
      {"untouched", [&] { settled("data/untouched.NOS", "same as ever"); }, [] {}},
      {"changed with the same size", [&] { settled("data/changed.NOS", "before"); },
       [&] { WriteFile(game / "data/changed.NOS", "after!"); }},
      // Same size and modification time; only the file id tells it is another file.
      {"replaced, times kept", [&] { settled("data/replaced.NOS", "first copy"); },
       [&] {
         // The second file is made while the first still exists, so the two must have different
         // ids. The rename then keeps the id and the time it was given.
         WriteFile(game / "data/replaced.new", "other copy");
         fs::last_write_time(game / "data/replaced.new", hour_ago);
         fs::rename(game / "data/replaced.new", game / "data/replaced.NOS");
       }},
      // Written just before the check, so possibly changed again within the same clock tick.
      {"changed right after it was written", [&] { WriteFile(game / "data/hot.NOS", "hot 1"); },
       [&] { WriteFile(game / "data/hot.NOS", "hot 2"); }},
      {"removed", [&] { settled("data/removed.NOS", "gone soon"); },
       [&] { fs::remove(game / "data/removed.NOS"); }},
  };
  for (const Case& c : cases) c.before_check();
  // Fills the store's digests with the state before the changes, as the check ahead of a real run
  // would.
  ASSERT_TRUE(manifest_svc_.ScanAndCreateManifest(
      game_, manifest::ScanOptions{.digests = &store_->digests()}));
  for (const Case& c : cases) c.after_check();

  ASSERT_THAT(Engine().StartUpdate({downloaded}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  auto final = ManifestOnDisk();
  ASSERT_TRUE(final.has_value());
  // This scan is given no stored digests and reads every file, so one stale digest in the run's
  // manifest would break the equality.
  EXPECT_EQ(*final, *manifest_svc_.ScanAndCreateManifest(game_));
  // Read again: the changed, the replaced and the hot file; taken as they were: the untouched
  // file and the downloaded one.
  EXPECT_THAT(log_.Lines(),
              Contains("Hashed 3 files, 2 unchanged since they were last hashed or written"));
}

// ---- disk space --------------------------------------------------------------------------------

// Every file under `root` with its content, to show that nothing was written.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, where the iterator would throw.
  if (!fs::exists(root)) return out;
  for (auto& item : fs::recursive_directory_iterator(root)) {
    // Folders are listed too, so that even an empty one made by a refused run would count as a
    // difference.
    out[item.path().string()] = item.is_regular_file() ? ReadFile(item.path()) : "<dir>";
  }
  return out;
}

TEST_F(EngineTest, ARunThatDoesNotFitIsRefusedWithNothingWritten) {
  constexpr std::int64_t kMiB = 1 << 20;
  Entry a = Served("data/a.NOS", std::string(kMiB, 'a'));
  Entry b = Served("data/b.NOS", std::string(2 * kMiB, 'b'));
  std::mutex asked_mu;
  std::vector<fs::path> asked;
  std::atomic<std::int64_t> free{0};
  options_.free_space = [&](const fs::path& folder) -> core::Result<std::int64_t> {
    std::lock_guard lock(asked_mu);
    asked.push_back(folder);
    if (free < 0) return core::Fail(core::Error("statvfs went wrong"));
    return free.load();
  };
  const fs::path game(game_);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::int64_t free;
    std::string error;  // empty: the run starts
  };
  const Case cases[] = {
      {"two new files", [] {}, 5 * kMiB / 2,
       "not enough disk space: 3.00 MB needed, 2.50 MB free on " + game_},
      {"two new files, exactly enough", [] {}, 3 * kMiB, ""},
      // Both files are in flight at once: the old one is still there while both new ones grow.
      {"the first file replaces one",
       [&] { WriteFile(game / "data/a.NOS", std::string(kMiB, 'o')); }, 3 * kMiB / 2,
       "not enough disk space: 3.00 MB needed, 1.50 MB free on " + game_},
      // The second file's old copy is still there while the first is written, and while its own
      // new copy grows beside it.
      {"the second file replaces one",
       [&] { WriteFile(game / "data/b.NOS", std::string(2 * kMiB, 'o')); }, 5 * kMiB / 2,
       "not enough disk space: 3.00 MB needed, 2.50 MB free on " + game_},
      {"half of the second file is kept",
       [&] { WriteFile(game / "data/b.NOS.tmp", std::string(kMiB, 'b')); }, 3 * kMiB / 2 + kMiB / 4,
       "not enough disk space: 2.00 MB needed, 1.75 MB free on " + game_},
      {"the free space is unknown", [] {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::remove(manifest_path_);
    c.setup();
    free = c.free;
    RecordingEmitter& events = extra_events_.emplace_back();  // outlives the engine
    Engine().SetContext(&events);
    const auto before = Tree(dir_.path());
    auto started = Engine().StartUpdate({a, b}, game_);
    if (c.error.empty()) {
      ASSERT_THAT(started, IsOk());
      ASSERT_TRUE(events.WaitForStatus("completed"));
      EXPECT_EQ(ReadFile(game / "data/b.NOS"), std::string(2 * kMiB, 'b'));
      continue;
    }
    EXPECT_THAT(started, IsErrorWithMessage(c.error));
    EXPECT_EQ(Tree(dir_.path()), before);
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(Engine().GetStatus(), updater::RunState::kIdle);
    EXPECT_THAT(log_.Lines(), Contains("Failed to start update: " + c.error));
  }
  Engine().SetContext(&events_);
  std::lock_guard lock(asked_mu);
  // A game folder not made yet is measured on the folder that will hold it.
  EXPECT_EQ(asked.front(), dir_.path());
  EXPECT_THAT(log_.Lines(), Contains("Could not determine the free disk space on " + game_ +
                                     ": statvfs went wrong"));
}

TEST_F(EngineTest, AResumeIsCheckedForTheFilesLeft) {
  constexpr std::int64_t kMiB = 1 << 20;
  auto gate = NewGate();
  faults_.raw().Get("/gated", [&, gate](const httplib::Request&, httplib::Response& res) {
    gate->Arrive();
    res.set_content("gated", "application/octet-stream");
  });
  const std::string big_content(2 * kMiB, 'b');
  auto big_gate = NewGate();
  faults_.raw().Get("/big", [&, big_gate](const httplib::Request&, httplib::Response& res) {
    big_gate->Arrive();
    res.set_content(big_content, "application/octet-stream");
  });
  faults_.Start();
  std::atomic<std::int64_t> free{10 * kMiB};
  options_.free_space = [&](const fs::path&) -> core::Result<std::int64_t> { return free.load(); };
  Entry gated = EntryFor("gated.NOS", "gated", faults_.url() + "/gated");
  Entry big = EntryFor("big.NOS", big_content, faults_.url() + "/big");
  ASSERT_THAT(Engine().StartUpdate({gated, big}, game_), IsOk());
  ASSERT_TRUE(gate->WaitForArrival());
  ASSERT_TRUE(big_gate->WaitForArrival());
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("paused"));
  gate->Open();
  big_gate->Open();

  free = kMiB;
  EXPECT_THAT(
      Engine().ResumeUpdate(game_),
      IsErrorWithMessage("not enough disk space: 2.00 MB needed, 1.00 MB free on " + game_));
  EXPECT_EQ(Engine().GetStatus(), updater::RunState::kPaused);
  free = 3 * kMiB;
  ASSERT_THAT(Engine().ResumeUpdate(game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(ReadFile(fs::path(game_) / "big.NOS"), big_content);
}

// ---- the speed limit ---------------------------------------------------------------------------

// The time between the first status event with one text and the first with another.
Clock::duration Between(const RecordingEmitter& events, const std::string& from,
                        const std::string& to) {
  std::optional<Clock::time_point> start;
  for (const auto& e : events.events()) {
    if (e.name != "update_status") continue;
    if (e.payload == from && !start) start = e.at;
    // A `to` event that comes before the first `from` is passed over.
    if (e.payload == to && start) return e.at - *start;
  }
  // Returned when one of the two events is missing, so callers wait for the end of the run before
  // they measure.
  return Clock::duration::max();
}

TEST_F(EngineTest, ASpeedLimitPacesTheWholeRunAndTheSpeedShownIsTheLimitedOne) {
  constexpr std::int64_t kMiB = 1 << 20;
  Entry a = Served("a.NOS", std::string(kMiB, 'a'));
  Entry b = Served("b.NOS", std::string(kMiB, 'b'));
  Engine().SetSpeedLimit(4 * kMiB);
  EXPECT_EQ(Engine().SpeedLimit(), 4 * kMiB);
  // The allowance that passes at once is for the run and not for each file. Two files paced
  // separately would take 0.25 - 0.1 = 0.15 s each, 0.3 s together, and miss the bound below.
  ASSERT_THAT(Engine().StartUpdate({a, b}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  // 2 MiB at 4 MiB/s, less the first 100 ms worth that passes at once: 0.4 s over the whole run.
  EXPECT_GE(Between(events_, "downloading", "finalizing"), 380ms);
  EXPECT_EQ(ReadFile(fs::path(game_) / "b.NOS"), std::string(kMiB, 'b'));
  EXPECT_THAT(log_.Lines(), Contains("Download speed limit set to 4.00 MB/s"));
  for (const auto& e : events_.progress()) {
    // The speed is measured over few samples and can come out a little above the limit, so one
    // MiB/s of leeway is given.
    EXPECT_LE(e.payload["speed"].get<std::int64_t>(), 5 * kMiB);
  }
}

TEST_F(EngineTest, AChangedLimitAppliesToTheFileInProgress) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string content(4 * kMiB, 'c');
  Entry big = Served("big.NOS", content);
  // Far less than the limited transfer needs: the limit's own time is added to it.
  options_.timeout_for = [](std::int64_t) { return 500ms; };
  Engine().SetSpeedLimit(2 * kMiB);  // 1.9 s for the whole file
  ASSERT_THAT(Engine().StartUpdate({big}, game_), IsOk());
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && events_.progress().empty()) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(events_.progress().empty());
  // The first record comes about half a second into the run, when roughly a quarter of the 4 MiB
  // has passed at this limit. Without the limit the whole file would be through by then.
  const auto first = events_.progress().front().payload;
  EXPECT_LT(first["current_file_size"].get<std::int64_t>(), 2 * kMiB);
  // The speed shown is the limited one.
  EXPECT_GT(first["speed"].get<std::int64_t>(), kMiB);
  EXPECT_LT(first["speed"].get<std::int64_t>(), 5 * kMiB / 2);

  // Takes effect on the transfer that is running; 0 means no limit, not a standstill.
  Engine().SetSpeedLimit(0);  // off: the rest comes at once
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  // Less than the 1.9 s the whole file would need at the first limit, so the rest was not paced by
  // it.
  EXPECT_LT(Between(events_, "downloading", "finalizing"), 1500ms);
  EXPECT_EQ(ReadFile(fs::path(game_) / "big.NOS"), content);
  EXPECT_TRUE(sleeps().empty());  // no attempt ran out of time
  EXPECT_THAT(log_.Lines(), Contains("Download speed limit off"));
}

TEST_F(EngineTest, ShutdownIsNotHeldUpByTheSpeedLimit) {
  Entry big = Served("big.NOS", std::string(4 << 20, 'c'));
  // 4194304 bytes at 65536 a second are 64 s, so the engine is almost surely waiting for its
  // allowance when the shut-down comes.
  Engine().SetSpeedLimit(64 << 10);  // a minute for the file
  ASSERT_THAT(Engine().StartUpdate({big}, game_), IsOk());
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && events_.progress().empty()) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(events_.progress().empty());
  const auto before = Clock::now();
  // The wait imposed by the limit has to be cut short by this call; sitting it out could take
  // longer than the second allowed below.
  Engine().Shutdown();
  EXPECT_LT(Clock::now() - before, 1s);
  // What arrived is kept for the next start.
  EXPECT_GT(fs::file_size(fs::path(game_) / "big.NOS.tmp"), 0u);
}

// ---- many files in flight ----------------------------------------------------------------------

TEST_F(EngineTest, SeveralFilesAreInFlightAtOnce) {
  constexpr int kFiles = 6;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  // Each answer waits until every file is being asked for: one file after another never gets
  // past the first.
  faults_.raw().Get(R"(/together/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return most >= kFiles; });
    }
    res.set_content("file " + std::string(req.matches[1]), "application/octet-stream");
  });
  faults_.Start();
  std::vector<Entry> entries;
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back(EntryFor(fmt::format("f{}.NOS", i), fmt::format("file {}", i),
                               fmt::format("{}/together/{}", faults_.url(), i)));
  }
  const auto started = Clock::now();
  ASSERT_THAT(Engine().StartUpdate(entries, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_LT(Clock::now() - started, 15s);  // not 6 times the answers' 5 s wait
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kFiles);
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadFile(fs::path(game_) / fmt::format("f{}.NOS", i)), fmt::format("file {}", i));
  }
  EXPECT_THAT(Engine().SessionSnapshot(), ::testing::Eq(std::nullopt));
}

TEST_F(EngineTest, AFailedFilesRetriesDoNotHoldUpTheOthers) {
  options_.sleep = nullptr;  // real pauses between attempts
  options_.retry_base_delay = 1500ms;
  std::atomic<int> requests{0};
  std::vector<Entry> entries;
  std::vector<std::string> others;
  for (int i = 0; i < 12; ++i) {
    entries.push_back(Served(fmt::format("o/{}.NOS", i), fmt::format("other {}", i)));
    others.push_back((fs::path(game_) / fmt::format("o/{}.NOS", i)).string());
  }
  std::atomic<bool> others_done_before_retry{false};
  faults_.raw().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    if (++requests == 1) {
      res.status = 503;
      return;
    }
    others_done_before_retry =
        std::ranges::all_of(others, [](const std::string& p) { return fs::exists(p); });
    res.set_content("flaky", "application/octet-stream");
  });
  faults_.Start();
  entries.insert(entries.begin(), EntryFor("flaky.NOS", "flaky", faults_.url() + "/flaky"));
  ASSERT_THAT(Engine().StartUpdate(entries, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(others_done_before_retry);
  EXPECT_EQ(ReadFile(fs::path(game_) / "flaky.NOS"), "flaky");
}

TEST_F(EngineTest, HundredsOfFilesOverHttp2) {
  testing_support::TestNginx h2(testing_support::SharedTestCA(),
                                testing_support::TestNginx::Protocol::kHttp2);
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string path = fmt::format("d{}/f{}.NOS", i % 7, i);
    const std::string content = Pattern(100 + i * 37);
    WriteFile(h2.root() / path, content);
    entries.push_back(EntryFor(path, content, h2.url() + "/" + path));
  }
  ASSERT_THAT(Engine().StartUpdate(entries, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed", 1, 60s));
  for (const Entry& e : entries) {
    EXPECT_EQ(core::Sha1Hex(ReadFile(fs::path(game_) / e.LocalPath)), e.SHA1) << e.LocalPath;
  }
  EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());
  // Many streams share each connection (more open only past the server's streams per connection).
  // wine's TLS layer negotiates no protocol, so there the files come over HTTP/1.1 connections.
  auto shared = [](const std::string& line) {
    for (int n = 1; n <= 8; ++n) {
      if (line == fmt::format("Connections opened: {} (HTTP/2)", n)) return true;
      if (!testing_support::kPosixFileSystem &&
          line == fmt::format("Connections opened: {} (HTTP/1.1)", n)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_THAT(log_.Lines(), Contains(::testing::Truly(shared)));
  EXPECT_EQ(ManifestOnDisk()->Entries.size(), 300u + 7u);  // the files and their folders
  // The downloaded bytes never go back, and the counts stay within the run.
  std::int64_t last = 0;
  for (const auto& e : events_.progress()) {
    const auto bytes = e.payload["downloaded_bytes"].get<std::int64_t>();
    EXPECT_GE(bytes, last);
    EXPECT_LE(bytes, e.payload["total_bytes"].get<std::int64_t>());
    EXPECT_LE(e.payload["file_index"].get<int>(), 300);
    last = bytes;
  }
}

TEST_F(EngineTest, APauseOrAShutDownUnderALimitOfOneBytePerSecondIsPrompt) {
  const std::string content = Pattern(64 * 1024);
  Entry big = Served("big.NOS", content);
  Engine().SetSpeedLimit(1);
  ASSERT_THAT(Engine().StartUpdate({big}, game_), IsOk());
  const fs::path temp = fs::path(game_) / "big.NOS.tmp";
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && events_.progress().empty()) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(events_.progress().empty());
  auto asked = Clock::now();
  ASSERT_THAT(Engine().PauseUpdate(), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("paused", 1, 5s));
  EXPECT_LT(Clock::now() - asked, 1500ms);
  // What arrived is kept, and only the rest is asked for after the resume.
  ASSERT_TRUE(fs::exists(temp));
  const auto kept = fs::file_size(temp);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(ReadFile(temp), content.substr(0, kept));

  ASSERT_THAT(Engine().ResumeUpdate(game_), IsOk());
  deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && events_.progress().size() < 3) {
    std::this_thread::sleep_for(10ms);
  }
  asked = Clock::now();
  Engine().Shutdown();
  EXPECT_LT(Clock::now() - asked, 1500ms);
  EXPECT_GE(fs::file_size(temp), kept);
}

TEST_F(EngineTest, AStalledTransferIsDroppedAndContinuedAndThePageSeesTheStall) {
  using testing_support::FaultServer;
  using Served = FaultServer::Served;
  constexpr std::int64_t kSize = 256 * 1024;
  constexpr std::int64_t kHalf = kSize / 2;
  const std::string content = Pattern(kSize);
  options_.stall_timeout = 2500ms;
  options_.progress_period = 100ms;
  options_.sleep = nullptr;  // a real pause, during which the page sees the second attempt
  options_.retry_base_delay = 600ms;
  options_.timeout_for = [](std::int64_t) { return 60s; };  // far beyond the stall
  FaultServer server(content);
  server.StallNextAt(kHalf);
  server.Start();
  const auto started = Clock::now();
  ASSERT_THAT(Engine().StartUpdate({EntryFor("big.NOS", content, server.url())}, game_), IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed", 1, 30s));
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(ReadFile(fs::path(game_) / "big.NOS"), content);
  EXPECT_EQ(server.requests(),
            (std::vector<Served>{{"", 200, kHalf},
                                 {"bytes=" + std::to_string(kHalf) + "-", 206, kHalf}}));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("nothing received for 2.5s. Retrying in 600ms...")));
  // While nothing arrived the page was told so, with no speed; the retry shows as attempt 2.
  bool saw_stall = false;
  bool saw_second_attempt = false;
  for (const auto& e : events_.progress()) {
    if (e.payload["stalled"] == true) {
      saw_stall = true;
      EXPECT_EQ(e.payload["speed"], 0);
    }
    if (e.payload["attempt"] == 2) saw_second_attempt = true;
  }
  EXPECT_TRUE(saw_stall);
  EXPECT_TRUE(saw_second_attempt);
}

TEST_F(EngineTest, ARefusalsRetryAfterIsWaitedFor) {
  std::atomic<int> requests{0};
  faults_.raw().Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    if (++requests == 1) {
      res.status = 429;
      res.set_header("Retry-After", "3");
      return;
    }
    res.set_content("busy", "application/octet-stream");
  });
  faults_.Start();
  options_.retry_base_delay = 10ms;
  ASSERT_THAT(Engine().StartUpdate({EntryFor("busy.NOS", "busy", faults_.url() + "/busy")}, game_),
              IsOk());
  ASSERT_TRUE(events_.WaitForStatus("completed"));
  EXPECT_THAT(sleeps(), ElementsAre(3000ms));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("unexpected status code: 429. Retrying in 3s...")));
}

TEST_F(EngineTest, AListedTmpFileAndItsNamesakeBothArrive) {
  // "x.NOS.tmp" is a file of the list: x.NOS's download must not take it for its partial file,
  // in either order, nor when an earlier run left it in place already.
  const std::string x = Pattern(50'000);
  const std::string x_tmp = x.substr(0, 20'000);  // a prefix: appending the rest would "fit"
  Entry ex = Served("data/x.NOS", x);
  Entry ex_tmp = Served("data/x.NOS.tmp", x_tmp);
  for (const auto& list : {std::vector<Entry>{ex, ex_tmp}, std::vector<Entry>{ex_tmp, ex}}) {
    RecordingEmitter& events = extra_events_.emplace_back();  // outlives the engine
    Engine().SetContext(&events);
    fs::remove_all(game_);
    WriteFile(fs::path(game_) / "data/x.NOS.tmp", x_tmp);
    ASSERT_THAT(Engine().StartUpdate(list, game_), IsOk());
    ASSERT_TRUE(events.WaitForStatus("completed"));
    EXPECT_EQ(ReadFile(fs::path(game_) / "data/x.NOS"), x);
    EXPECT_EQ(ReadFile(fs::path(game_) / "data/x.NOS.tmp"), x_tmp);
    EXPECT_FALSE(fs::exists(fs::path(game_) / "data/x.NOS.1.tmp"));
    EXPECT_THAT(log_.Lines(), ::testing::Not(Contains(HasSubstr("hash validation failed"))));
  }
  // Up to date, x.NOS.tmp is not in the run, yet still a file of the list: the manifest holds it.
  {
    RecordingEmitter& events = extra_events_.emplace_back();
    Engine().SetContext(&events);
    fs::remove_all(game_);
    WriteFile(fs::path(game_) / "data/x.NOS.tmp", x_tmp);
    patchlist::Patchlist held;
    held.Entries = {ex_tmp};
    ASSERT_THAT(store_->Save(held), IsOk());
    ASSERT_THAT(Engine().StartUpdate({ex}, game_), IsOk());
    ASSERT_TRUE(events.WaitForStatus("completed"));
    EXPECT_EQ(ReadFile(fs::path(game_) / "data/x.NOS"), x);
    EXPECT_EQ(ReadFile(fs::path(game_) / "data/x.NOS.tmp"), x_tmp);
  }
  Engine().SetContext(&events_);
}

}  // namespace
