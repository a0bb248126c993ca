#include "node/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "testing/eventually.h"
#include "testing/fake_file_server.h"

namespace corvane::node {
namespace {

namespace fsys = std::filesystem;
using fw::testing::FakeFileServer;
using Mode = FakeFileServer::Mode;
using namespace std::chrono_literals;
using test::TempHome;

std::string pattern(std::uint64_t from, std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = FakeFileServer::pattern_byte(from + i);
  return s;
}

class Download : public ::testing::Test {
 protected:
  Download() {
    settings_ = test::local_settings(home_.node_folder());
    settings_.download_idle_timeout = 1000ms;
    node_ = new_node_state(settings_);
    entry_ = model_catalogue().front();
    entry_.urls = {files_.url("/a/m.gguf"), files_.url("/b/m.gguf"), files_.url("/c/m.gguf")};
    dest_ = models_dir(settings_) / entry_.file;
  }
  void run() { download_model(events_, node_, entry_, dest_); }
  std::vector<json> progress() { return events_->of_kind("progress"); }
  std::string phase() { return test::phase_of(node_); }

  TempHome home_;
  FakeFileServer files_;
  NodeSettings settings_;
  SharedNode node_;
  CatalogueEntry entry_;
  fsys::path dest_;
  std::shared_ptr<test::Recorder> events_ = std::make_shared<test::Recorder>();
};

TEST_F(Download, PartialPath) {
  EXPECT_EQ(partial_path("/m/a.gguf"), "/m/a.part");
  EXPECT_EQ(partial_path("/m/a.b.gguf"), "/m/a.b.part");
  EXPECT_EQ(partial_path("/m/noext"), "/m/noext.part");
}

TEST_F(Download, ResumesWith206AndReportsOnceWhenFast) {
  constexpr std::uint64_t kSize = 3'000'000, kHave = 1'234'567;
  // Fast: the whole body comes within one progress interval, however slow the build.
  settings_.progress_interval = std::chrono::minutes(1);
  node_ = new_node_state(settings_);
  files_.add_pattern_file("/a/m.gguf", kSize);
  test::write_file(partial_path(dest_), pattern(0, kHave));
  run();
  ASSERT_EQ(files_.requests().size(), 1u);
  EXPECT_EQ(files_.requests()[0].range, "bytes=1234567-");
  EXPECT_EQ(files_.requests()[0].user_agent, "Corvane-Desktop/0.3");
  EXPECT_EQ(progress(), (std::vector<json>{{{"done", kSize},
                                            {"kind", "progress"},
                                            {"model", entry_.id},
                                            {"total", kSize}}}));
  EXPECT_EQ(test::read_file(dest_), pattern(0, kSize));
  EXPECT_FALSE(fsys::exists(partial_path(dest_)));
  EXPECT_EQ(events_->of_kind("downloaded"),
            (std::vector<json>{{{"kind", "downloaded"}, {"model", entry_.id}}}));
  EXPECT_EQ(phase(), "stopped");
}

TEST_F(Download, ServerModes) {
  constexpr std::uint64_t kSize = 2'000'000;
  struct Case {
    const char* what;
    Mode mode;
    std::string part;  // bytes already there
    json total;
  } cases[] = {
      {"range ignored: starts again", Mode::IgnoreRange, std::string(5000, 'J'), kSize},
      {"no length", Mode::NoLength, "", nullptr},
      // The 206's Content-Range names the whole size.
      {"no length, resumed", Mode::NoLength, pattern(0, 100), kSize},
  };
  for (auto& c : cases) {
    std::error_code ec;
    fsys::remove(dest_, ec);
    files_.add_pattern_file("/a/m.gguf", kSize, c.mode);
    if (!c.part.empty()) test::write_file(partial_path(dest_), c.part);
    events_ = std::make_shared<test::Recorder>();
    run();
    EXPECT_EQ(test::read_file(dest_), pattern(0, kSize)) << c.what;
    auto p = progress();
    ASSERT_FALSE(p.empty()) << c.what;
    EXPECT_EQ(p.back()["total"], c.total) << c.what;
    EXPECT_EQ(p.back()["done"], kSize) << c.what;
  }
}

TEST_F(Download, FailsOverAndResumesFromWhatTheLastSourceWrote) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024, kBreak = 1024 * 1024;
  // /a is unknown: 404.
  files_.add_pattern_file("/b/m.gguf", kSize, Mode::BreakAfter, kBreak);
  files_.add_pattern_file("/c/m.gguf", kSize);
  run();
  auto seen = files_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[1].range, "");
  EXPECT_EQ(seen[2].range, "bytes=1048576-");
  EXPECT_EQ(test::read_file(dest_), pattern(0, kSize));
  EXPECT_EQ(events_->of_kind("downloaded").size(), 1u);
  EXPECT_TRUE(events_->of_kind("error").empty());
}

TEST_F(Download, IncompleteAnswersAreNotSuccess) {
  constexpr std::uint64_t kSize = 2'000'000;
  test::write_file(partial_path(dest_), pattern(0, 1000));
  files_.add_pattern_file("/a/m.gguf", kSize, Mode::WrongStart);  // a 206 from 0
  files_.add_pattern_file("/b/m.gguf", kSize, Mode::Stall);       // headers, then nothing
  files_.add_pattern_file("/c/m.gguf", kSize);
  run();
  auto seen = files_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].range, "bytes=1000-");  // the bad answers left the partial file alone
  EXPECT_EQ(test::read_file(dest_), pattern(0, kSize));
  EXPECT_EQ(events_->of_kind("downloaded").size(), 1u);
}

TEST_F(Download, AnswersShortOfTheWholeSizeAreNotTheEnd) {
  constexpr std::uint64_t kSize = 3'000'000, kHave = 1000, kCap = 500'000;
  struct Case {
    const char* what;
    std::uint64_t cap;                   // bytes per range answer of the first source
    std::vector<std::string> requested;  // path and Range of every request, in order
  } cases[] = {
      {"capped ranges go on from the same source",
       kCap,
       {"/a/m.gguf bytes=1000-", "/a/m.gguf bytes=501000-", "/a/m.gguf bytes=1001000-",
        "/a/m.gguf bytes=1501000-", "/a/m.gguf bytes=2001000-", "/a/m.gguf bytes=2501000-"}},
      {"an answer that brings nothing: the next source",
       0,
       {"/a/m.gguf bytes=1000-", "/b/m.gguf bytes=1000-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fsys::remove(dest_, ec);
    FakeFileServer files;
    entry_.urls = {files.url("/a/m.gguf"), files.url("/b/m.gguf"), files.url("/c/m.gguf")};
    files.add_pattern_file("/a/m.gguf", kSize, Mode::CapRange, c.cap);
    files.add_pattern_file("/b/m.gguf", kSize);
    test::write_file(partial_path(dest_), pattern(0, kHave));
    events_ = std::make_shared<test::Recorder>();
    run();
    std::vector<std::string> requested;
    for (auto& r : files.requests()) requested.push_back(r.path + " " + r.range);
    EXPECT_EQ(requested, c.requested);
    EXPECT_TRUE(test::read_file(dest_) == pattern(0, kSize));  // not printed: megabytes
    for (auto& p : progress()) EXPECT_EQ(p["total"], kSize) << p;  // the whole size, not the part's
    EXPECT_EQ(events_->of_kind("downloaded").size(), 1u);
  }
  // Every source short: the partial file stays for the next try and nothing
  // counts as downloaded.
  std::error_code ec;
  fsys::remove(dest_, ec);
  FakeFileServer files;
  entry_.urls = {files.url("/a/m.gguf"), files.url("/b/m.gguf"), files.url("/c/m.gguf")};
  for (const char* p : {"/a/m.gguf", "/b/m.gguf", "/c/m.gguf"}) {
    files.add_pattern_file(p, kSize, Mode::CapRange, 0);
  }
  test::write_file(partial_path(dest_), pattern(0, kHave));
  events_ = std::make_shared<test::Recorder>();
  run();
  EXPECT_FALSE(fsys::exists(dest_));
  EXPECT_TRUE(test::read_file(partial_path(dest_)) == pattern(0, kHave));
  EXPECT_EQ(events_->of_kind("error").size(), 1u);
  EXPECT_EQ(phase(), "error");
}

TEST_F(Download, APartialFileLongerThanTheFileStartsOverOnce) {
  constexpr std::uint64_t kSize = 2'000'000;
  files_.add_pattern_file("/a/m.gguf", kSize);
  test::write_file(partial_path(dest_), std::string(2'500'000, 'J'));
  run();
  auto seen = files_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/a/m.gguf");
  EXPECT_EQ(seen[0].range, "bytes=2500000-");  // 416, "bytes */2000000"
  EXPECT_EQ(seen[1].path, "/a/m.gguf");
  EXPECT_EQ(seen[1].range, "");                // the partial file dropped: from the start
  EXPECT_TRUE(test::read_file(dest_) == pattern(0, kSize));  // not printed: megabytes
  EXPECT_EQ(events_->of_kind("downloaded").size(), 1u);
  EXPECT_TRUE(events_->of_kind("error").empty());
}

TEST_F(Download, AllSourcesFailing) {
  files_.add_pattern_file("/b/m.gguf", 2'000'000, Mode::Stall);
  run();
  const std::string expected = std::string(kAllMirrorsFailed) + entry_.urls[2] + ": HTTP 404 Not Found";
  EXPECT_EQ(events_->of_kind("error"), (std::vector<json>{{{"kind", "error"},
                                                          {"message", expected},
                                                          {"model", entry_.id},
                                                          {"where", "download"}}}));
  StateLock in(node_);
  EXPECT_EQ(node_phase_text(in->phase), "error");
  EXPECT_EQ(in->error, expected);
}

TEST_F(Download, FailedRenameIsAFailure) {
  files_.add_pattern_file("/a/m.gguf", 1'500'000);
  test::write_file(dest_ / "blocker", "x");  // a non-empty folder where the file goes
  run();
  EXPECT_TRUE(events_->of_kind("downloaded").empty());
  ASSERT_EQ(events_->of_kind("error").size(), 1u);
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(fsys::file_size(partial_path(dest_)), 1'500'000u);  // kept for the next try

  // The next try finds the whole file in the partial one: the source says so
  // (416, "bytes */1500000") and the rename completes it.
  fsys::remove_all(dest_);
  events_ = std::make_shared<test::Recorder>();
  run();
  EXPECT_EQ(files_.requests().back().range, "bytes=1500000-");
  EXPECT_EQ(events_->of_kind("downloaded").size(), 1u);
  EXPECT_EQ(test::read_file(dest_), pattern(0, 1'500'000));
}

// Model files and their partial files are owner-only, whatever the umask and
// whatever mode an earlier partial file was left with.
TEST_F(Download, ModelFilesAreOwnerOnly) {
  constexpr std::uint64_t kSize = 2'000'000;
  const auto mode_of = [](const fsys::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    std::error_code ec;
    fsys::remove(dest_, ec);
    fsys::remove(partial_path(dest_), ec);
    const mode_t saved = ::umask(mask);
    files_.add_pattern_file("/a/m.gguf", kSize, Mode::BreakAfter, 700'000);
    run();  // every source fails; the partial file stays
    EXPECT_EQ(mode_of(partial_path(dest_)), 0600u);
    fsys::permissions(partial_path(dest_), fsys::perms(0644));  // as an older build left it
    files_.add_pattern_file("/a/m.gguf", kSize);
    run();
    ::umask(saved);
    ASSERT_EQ(fsys::file_size(dest_), kSize);
    EXPECT_EQ(mode_of(dest_), 0600u);
  }
}

TEST_F(Download, ARequestRefusesUnknownModelsSkipsPresentOnesAndJoinsARunningDownload) {
  // Sources of the catalogue entry on the fake server.
  settings_.regional_hub_base = files_.url("/hub");
  settings_.hub_mirror_base = files_.url("/mirror");
  settings_.public_hub_base = files_.url("/pub");
  // The stalls below end when the test ends them, not on a clock: each
  // download holds its state for as long as the test looks at it.
  settings_.download_idle_timeout = 60s;
  node_ = new_node_state(settings_);
  const auto catalogue = model_catalogue(settings_);
  const auto path_of = [&](const std::string& url) { return url.substr(files_.base_url().size()); };
  auto entry = catalogue.front();

  auto unknown = request_model_download(events_, node_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kUnknownModel);

  // Already there: nothing happens.
  test::write_file(dest_, std::string(1'000'001, 'x'));
  set_node_phase(node_, NodePhase::Ready, std::nullopt);
  ASSERT_TRUE(request_model_download(events_, node_, entry.id).has_value());
  EXPECT_EQ(phase(), "ready");
  fsys::remove(dest_);

  // Online: the phase stays; a second request while the first runs starts
  // nothing; the stalled hub fails when its stall ends short and the mirror serves.
  const std::string path = "/hub/models/Qwen/Qwen3-0.6B-GGUF/resolve/main/" + entry.file;
  ASSERT_EQ(path, path_of(entry.urls[0]));
  files_.add_pattern_file(path, 2'000'000, Mode::Stall);
  set_node_phase(node_, NodePhase::Online, std::nullopt);
  ASSERT_TRUE(request_model_download(events_, node_, entry.id).has_value());
  ASSERT_TRUE(fw::testing::eventually([&] { return !files_.requests().empty(); }, 30s, 10ms));
  ASSERT_TRUE(request_model_download(events_, node_, entry.id).has_value());
  files_.add_pattern_file("/mirror/Qwen/Qwen3-0.6B-GGUF/resolve/main/" + entry.file, 2'000'000);
  files_.set_mode(path, Mode::NotFound);  // the stall ends
  ASSERT_TRUE(events_->wait_kind("downloaded"));
  EXPECT_EQ(files_.requests().size(), 2u);  // the stalled source, then the mirror
  EXPECT_EQ(phase(), "online");
  EXPECT_TRUE(model_downloaded(settings_, entry));

  // After the end a new request for another model sets "downloading" when
  // not online, for as long as it runs (its first source stalls until the
  // test has looked; then every source fails).
  const CatalogueEntry& other = catalogue[1];
  files_.add_pattern_file(path_of(other.urls[0]), 2'000'000, Mode::Stall);
  set_node_phase(node_, NodePhase::Stopped, std::nullopt);
  ASSERT_TRUE(request_model_download(events_, node_, other.id).has_value());
  EXPECT_EQ(phase(), "downloading");
  files_.set_mode(path_of(other.urls[0]), Mode::NotFound);
  ASSERT_TRUE(events_->wait_kind("error"));
  EXPECT_EQ(phase(), "error");
}

// Two downloads, one failing on every source while the other still runs: the
// node is "downloading" until the last one ends, and each model keeps its own
// outcome in the status (the failed one its failure, until it is tried
// again), whatever the other does after.
TEST_F(Download, EachDownloadKeepsItsOwnOutcome) {
  settings_.regional_hub_base = files_.url("/hub");
  settings_.hub_mirror_base = files_.url("/mirror");
  settings_.public_hub_base = files_.url("/pub");
  settings_.download_idle_timeout = 3000ms;  // the stall: longer than three 404s take
  node_ = new_node_state(settings_);
  const auto catalogue = model_catalogue(settings_);
  const CatalogueEntry& slow = catalogue[0];     // stalls on the hub, then the mirror serves it
  const CatalogueEntry& failing = catalogue[1];  // on no source at all
  const auto path_of = [&](const std::string& url) { return url.substr(files_.base_url().size()); };
  files_.add_pattern_file(path_of(slow.urls[0]), 2'000'000, Mode::Stall);
  files_.add_pattern_file(path_of(slow.urls[1]), 2'000'000);
  const std::string failed =
      std::string(kAllMirrorsFailed) + failing.urls[2] + ": HTTP 404 Not Found";

  ASSERT_TRUE(request_model_download(events_, node_, slow.id).has_value());
  ASSERT_TRUE(fw::testing::eventually([&] { return !files_.requests().empty(); }, 10s, 10ms));
  ASSERT_TRUE(request_model_download(events_, node_, failing.id).has_value());
  ASSERT_TRUE(events_->wait_kind("error"));
  ASSERT_TRUE(events_->of_kind("downloaded").empty()) << "the stalled source ended too soon";
  auto st = node_status_json(node_);
  EXPECT_EQ(st["phase"], "downloading");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["models"][1]["download_error"], failed);
  EXPECT_FALSE(st["models"][0].contains("download_error"));

  ASSERT_TRUE(events_->wait_kind("downloaded"));
  st = node_status_json(node_);
  EXPECT_EQ(st["phase"], "stopped");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["models"][0]["downloaded"], true);
  EXPECT_FALSE(st["models"][0].contains("download_error"));
  EXPECT_EQ(st["models"][1]["download_error"], failed);

  // Tried again (its hub stalls this time): the failure is gone while it runs;
  // failing again as the last download, it is the node's error too.
  files_.add_pattern_file(path_of(failing.urls[0]), 2'000'000, Mode::Stall);
  ASSERT_TRUE(request_model_download(events_, node_, failing.id).has_value());
  st = node_status_json(node_);
  EXPECT_EQ(st["phase"], "downloading");
  EXPECT_FALSE(st["models"][1].contains("download_error"));
  ASSERT_TRUE(events_->wait_count("error", 2));
  st = node_status_json(node_);
  EXPECT_EQ(st["phase"], "error");
  EXPECT_EQ(st["error"], failed);
  EXPECT_EQ(st["models"][1]["download_error"], failed);
}

}  // namespace
}  // namespace corvane::node
