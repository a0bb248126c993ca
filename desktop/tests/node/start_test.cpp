/*
 * Drives start_node end to end against a fake llama-server process, loopback HTTP servers and
 * archives built in memory, then checks the returned port or error together with the node's state
 * and the files on disk. The StartNode fixture supplies a temporary home, settings and a node made
 * on first use; RuntimeDownload builds on it and leaves the runtime out, so a start has to fetch,
 * check and unpack one. The fake server is steered through environment variables, which have to be
 * set before the start that spawns it. Settings are likewise changed before the node is created
 * from them. The last groups call unpack_archive and install_runtime directly, with archives whose
 * entries or links try to leave their folder.
 */
#include "node/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "testing/eventually.h"
#include "testing/fake_file_server.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace corvane::node {
namespace {

namespace fsys = std::filesystem;
using fw::testing::eventually;
using fw::testing::FakeFileServer;
using fw::testing::ScopedEnv;
using namespace std::chrono_literals;
using test::TempHome;

// Both ids must exist in the model catalogue: the fixture writes a file only for entries that
// match, so an id missing there would make the starts fail as unknown.
constexpr const char* kModel = "Qwen3-0.6B-Q8_0";
constexpr const char* kOtherModel = "Qwen2.5-1.5B-Instruct-Q4_K_M";

// Tests adjust settings_ first and call node() afterwards, because the node state is built from
// settings_ at that first call. Tests that need another node assign node_ again themselves.
class StartNode : public ::testing::Test {
 protected:
  // Four bytes stand for each model, enough for the fake server. Other catalogue entries get no
  // file, which is what lets a test ask for a known model that is not downloaded.
  StartNode() {
    settings_ = test::local_settings(home_.node_folder());
    settings_.port = test::free_port();
    for (const auto& e : model_catalogue()) {
      if (e.id == kModel || e.id == kOtherModel) {
        test::write_file(models_dir(settings_) / e.file, "gguf");
      }
    }
  }
  // Creation is lazy and takes no lock, so the first call has to happen before a second thread may
  // call it.
  SharedNode node() {
    if (!node_) node_ = new_node_state(settings_);
    return node_;
  }
  // Gives 0 when the node holds no child, so tests can compare pids and check for "no server" with
  // the same call.
  int child_pid() {
    return test::with_state(node(), [](NodeInner& in) { return in.child ? in.child->pid() : 0; });
  }
  std::string phase() { return test::phase_of(node()); }

  // Declared ahead of argv_file_ and settings_, which are built from its path: members are
  // initialised in declaration order and destroyed in reverse, so the folder outlives them.
  TempHome home_;
  // The fake server: healthy at once unless a test says otherwise, and
  // writing its arguments to argv.txt.
  const ScopedEnv never_healthy_{"FAKE_LLAMA_NEVER_HEALTHY", std::nullopt};
  const ScopedEnv unhealthy_ms_{"FAKE_LLAMA_UNHEALTHY_MS", std::nullopt};
  // The file's absence is evidence too: tests that expect no spawn check that argv.txt does not
  // exist.
  const ScopedEnv argv_file_{"FAKE_LLAMA_ARGV_FILE", (home_.path() / "argv.txt").string()};
  NodeSettings settings_;
  SharedNode node_;
  std::shared_ptr<test::Recorder> events_ = std::make_shared<test::Recorder>();
};

// No runtime is installed here, yet the errors concern the model and no runtime event is recorded.
// The model check therefore has to come before the runtime step, or a bad id would set off a
// download.
TEST_F(StartNode, RefusesUnknownOrMissingModel) {
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"no-such-model", kUnknownLocalModel},
      {"", kUnknownLocalModel},
      {"DeepSeek-R1-Distill-Qwen-14B-Q4_K_M", kModelNotDownloaded},
  };
  // One node serves the three cases, so each refusal must also leave it fit for the next start.
  for (auto& c : cases) {
    auto r = start_node(events_, node(), c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(phase(), "stopped");
  }
  EXPECT_TRUE(events_->events().empty());
}

// Walks one node through its life: first start, reuse of the same model, refusal while online,
// swap to another model, stop. Each step relies on the state left by the one before.
TEST_F(StartNode, StartsWaitsForHealthReusesAndRefusesToShare) {
  test::install_fake_runtime(settings_);
  // Set before the start, since the fake server takes it from its environment. A start that
  // returned without waiting for health would not see the 503s give way to success.
  unhealthy_ms_.set("400");  // 503s first
  auto r = start_node(events_, node(), kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, settings_.port);
  EXPECT_EQ(phase(), "ready");
  EXPECT_TRUE(events_->events().empty());  // the runtime was there: no runtime event

  const std::string argv = test::read_file(home_.path() / "argv.txt");
  // The whole argument list is compared, one argument to a line with the program path first, so a
  // changed order or an added flag fails here as well.
  const std::string expected = llama_server_path(settings_).string() + "\n--model\n" +
                               (models_dir(settings_) / "Qwen3-0.6B-Q8_0.gguf").string() +
                               "\n--port\n" + std::to_string(settings_.port) +
                               "\n--host\n127.0.0.1\n--ctx-size\n4096\n--threads\n8\n";
  EXPECT_EQ(argv, expected);

  // The same model again: at once, the same process, the phase untouched.
  const int pid = child_pid();
  // Online differs from the Ready that a fresh start leaves behind. If the reuse path set the
  // phase again, the check below would read "ready" instead of "online".
  set_node_phase(node(), NodePhase::Online, std::nullopt);
  auto again = start_node(events_, node(), kModel);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(phase(), "online");

  // Another model while online: refused, naming the shared one.
  auto other = start_node(events_, node(), kOtherModel);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), sharing_conflict_message(kModel));
  // The literal is compared besides the helper's result, so a change of wording inside
  // sharing_conflict_message is noticed too.
  EXPECT_EQ(other.error(),
            "node is sharing Qwen3-0.6B-Q8_0 to the network — stop the node first, or chat with "
            "the same model");
  EXPECT_EQ(child_pid(), pid);

  // Not online: the old server is replaced on the same port.
  unhealthy_ms_.set(std::nullopt);
  // Leaving Online is what lifts the refusal; the child is still the first model's server.
  set_node_phase(node(), NodePhase::Ready, std::nullopt);
  auto swap = start_node(events_, node(), kOtherModel);
  ASSERT_TRUE(swap.has_value()) << swap.error();
  EXPECT_NE(child_pid(), pid);
  // The old process must be gone when the start returns, not merely told to end, because both
  // servers use the same port.
  EXPECT_FALSE(test::pid_alive(pid));

  stop_node_server(node());
  EXPECT_EQ(child_pid(), 0);
  EXPECT_EQ(phase(), "stopped");
}

// The state still holds the child after the kill, and the same model is asked for again. Reuse
// therefore has to depend on the process being alive, not just on the model id matching.
TEST_F(StartNode, ExitedServerIsStartedAgain) {
  test::install_fake_runtime(settings_);
  ASSERT_TRUE(start_node(events_, node(), kModel).has_value());
  // Kept so that the new process can be told from the killed one.
  const int pid = child_pid();
  ::kill(pid, SIGKILL);
  // Gone once it can be reaped (its threads end after the leader does).
  const auto reapable = [](NodeInner& in) { return in.child->try_wait().has_value(); };
  (void)eventually([&] { return test::with_state(node(), reapable); }, 10s, 10ms);
  auto r = start_node(events_, node(), kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(child_pid(), pid);
  // Needed beside the check above: a pid of 0, meaning no child, would also differ from the old
  // one.
  EXPECT_NE(child_pid(), 0);
}

TEST_F(StartNode, TimeoutKillsTheServer) {
  test::install_fake_runtime(settings_);
  never_healthy_.set("1");
  // A few attempts keep the test short; the server never turns healthy, so the start has to use
  // them up and report the timeout.
  settings_.ready_attempts = 4;
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kStartTimeout);
  EXPECT_EQ(phase(), "stopped");
  EXPECT_EQ(child_pid(), 0);
  // The server was killed: it is reaped at once or becomes reapable.
  std::size_t most_killed = 0;
  // Each poll takes the state lock afresh, so the list can change between polls. An empty list
  // means the process was already reaped; otherwise the first entry must report an exit.
  const bool gone = eventually(
      [&] {
        StateLock l(node());
        const auto& killed = l->killed;
        // The list may empty between polls, so its largest size is remembered and checked after
        // the wait.
        most_killed = std::max(most_killed, killed.size());
        return killed.empty() || killed[0]->try_wait().has_value();
      },
      10s, 10ms);
  // The wait looks only at killed[0], which covers the whole list only if it never held more than
  // one process.
  ASSERT_LE(most_killed, 1u);
  EXPECT_TRUE(gone);
}

// On Linux a parent-death signal is sent when the thread that created the child ends, not just
// when the whole process does. A server spawned straight from a short-lived thread would die with
// it, so this test ends the starter and looks for the server afterwards.
TEST_F(StartNode, TheServerLeadsItsGroupDiesWithTheProgramAndOutlivesItsStarter) {
  test::install_fake_runtime(settings_);
  const auto signal_file = home_.path() / "death_signal.txt";
  const ScopedEnv death_signal("FAKE_LLAMA_DEATH_SIGNAL_FILE", signal_file.string());
  // Started from a thread that ends at once, as a command's task does.
  std::expected<std::uint16_t, std::string> r = std::unexpected(std::string("not run"));
  std::thread starter([&] { r = start_node(events_, node(), kModel); });
  starter.join();
  death_signal.set(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The handle is copied out before the stop, which clears the node's child; the final wait still
  // needs the process.
  const auto server = test::with_state(node(), [](NodeInner& in) { return in.child; });
  ASSERT_TRUE(server);
  // A process leads its group when the group id equals its own pid.
  EXPECT_EQ(::getpgid(server->pid()), server->pid()) << "not in a group of its own";
  EXPECT_EQ(test::read_file(signal_file), std::to_string(SIGKILL) + "\n")
      << "it would outlive a killed program";
  // The parent-death signal would have come as the starter ended.
  EXPECT_EQ(server->wait(fw::deadline_in(500ms), fw::CancelToken::none()), std::nullopt)
      << "the server ended with the thread that started it";
  stop_node_server(node());
  EXPECT_TRUE(server->wait(fw::deadline_in(10s), fw::CancelToken::none()).has_value());
}

// Two threads share the node: this one waits inside start_node while the other stops it as soon as
// a child exists. The start has to notice the stop and report it as the user's, not as a timeout
// or a server exit.
TEST_F(StartNode, StopDuringTheWait) {
  test::install_fake_runtime(settings_);
  never_healthy_.set("1");
  // So many attempts that the timeout cannot end the wait before the stop does.
  settings_.ready_attempts = 100000;
  // Created here, before the thread exists: both threads call node(), and its lazy creation is not
  // guarded against that.
  auto n = node();
  std::string while_waiting;  // the phase the status shows while the server loads
  std::thread stopper([&] {
    // A server that never starts leaves the start to fail on its own.
    if (eventually([&] { return child_pid() != 0; }, 30s, 10ms)) {
      // Read before the stop, which changes the phase. The main thread looks at the value only
      // after the join, so the string needs no lock.
      while_waiting = phase();
      stop_node_server(n);
    }
  });
  auto r = start_node(events_, n, kModel);
  stopper.join();
  EXPECT_EQ(while_waiting, "starting");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kStoppedByUser);
  EXPECT_EQ(phase(), "stopped");
}

TEST_F(StartNode, AServerThatDiesAtOnceFailsTheStartWithItsStatusAndOutput) {
  test::install_fake_runtime(settings_);
  // A folder where the model file should be: the fake server refuses it and exits.
  const auto model = models_dir(settings_) / find_catalogue_entry(kOtherModel)->file;
  // The file has to go first, because create_directories cannot make a folder where a regular file
  // stands.
  fsys::remove(model);
  fsys::create_directories(model);
  settings_.ready_attempts = 20;
  auto r = start_node(events_, node(), kOtherModel);
  ASSERT_FALSE(r.has_value());
  // The message has three parts to check: the fixed prefix, the exit status, and the server's own
  // output, which tells the user why it ended.
  EXPECT_TRUE(r.error().starts_with(kServerExited)) << r.error();
  EXPECT_NE(r.error().find("status 2"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("fake llama-server: no model at " + model.string()), std::string::npos)
      << r.error();
  EXPECT_EQ(child_pid(), 0);
}

// The foreign server gives a healthy answer, so a start that trusted the health check alone would
// take it for its own and return success. The port must be found occupied before anything is
// spawned.
TEST_F(StartNode, APortAnsweredByAnotherServerIsRefused) {
  test::install_fake_runtime(settings_);
  fw::testing::LoopbackServer foreign;
  foreign.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  foreign.start();
  // Set before the first node() call, so the node is built with the occupied port.
  settings_.port = static_cast<std::uint16_t>(foreign.port());
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), port_in_use_message(settings_.port));
  EXPECT_EQ(child_pid(), 0);
  EXPECT_FALSE(fsys::exists(home_.path() / "argv.txt"));  // no server of ours was started
}

// The runtime comes as a real zip holding the fake server in a subfolder.
class RuntimeDownload : public StartNode {
 protected:
  // The base constructor has already written the model files, and files_ is ready by the time this
  // body runs. What is left is to point the release address and the pinned digest at the archive.
  RuntimeDownload() {
    // Random bytes hardly compress, so the zip stays above the minimum size a download must have.
    // The last entry is a link: its fourth field holds the target.
    zip_ = test::make_zip({
        {"llama-b10068/", "", 0755, ""},
        {"llama-b10068/bin/llama-server", test::read_file(test::fake_llama_binary()), 0755, ""},
        {"llama-b10068/bin/libggml.so", test::random_bytes(1'200'000), 0644, ""},
        {"llama-b10068/bin/libggml.so.0", "", 0, "libggml.so"},
    });
    settings_.runtime_release_base = files_.base_url();
    settings_.runtime_sha256 = test::sha256_hex(zip_);
  }
  // Built from the current settings and starting with a slash, so the base address plus this path
  // gives the full download URL.
  std::string release_path() const {
    return "/ggml-org/llama.cpp/releases/download/" + settings_.runtime_release + "/" +
           settings_.runtime_asset;
  }
  FakeFileServer files_;
  std::string zip_;
};

TEST_F(RuntimeDownload, FetchesUnpacksPlacesAndStarts) {
  files_.add_file(release_path(), zip_);
  auto r = start_node(events_, node(), kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(phase(), "ready");
  // Exactly one event is expected, so repeated runtime notices during a single start would fail
  // here.
  EXPECT_EQ(events_->events(),
            (std::vector<json>{{{"kind", "runtime"}, {"message", kRuntimeMessage}}}));
  const auto dir = llama_server_path(settings_).parent_path();
  EXPECT_TRUE(fsys::is_regular_file(dir / "libggml.so"));  // the libraries came along
  EXPECT_TRUE(fsys::is_symlink(dir / "libggml.so.0"));
  EXPECT_NE(fsys::status(llama_server_path(settings_)).permissions() & fsys::perms::owner_exec,
            fsys::perms::none);
  // Once the runtime is in place the archive is no longer needed and has to be gone.
  EXPECT_FALSE(fsys::exists(node_dir(settings_) / "llama-cpp.zip"));
  auto seen = files_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "Corvane-Desktop/0.3");
}

// Stops the node the moment the runtime download begins.
class StopOnRuntime : public NodeEventSink {
 public:
  explicit StopOnRuntime(SharedNode node) : node_(std::move(node)) {}
  // The stop runs inside the start's own call to emit, so it takes effect at a fixed point and the
  // test needs no second thread or timing.
  void emit(const json& event) override {
    if (event.value("kind", "") == "runtime") stop_node_server(node_);
  }

 private:
  SharedNode node_;
};

TEST_F(RuntimeDownload, AStopDuringTheDownloadLeavesNoServerRunning) {
  files_.add_file(release_path(), zip_);
  // Both arguments use the same node, so the sink stops the very start that is calling it. The
  // stop does not abort the download: the runtime is still installed, and the start gives up
  // before spawning.
  auto r = start_node(std::make_shared<StopOnRuntime>(node()), node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kStoppedByUser);
  EXPECT_EQ(phase(), "stopped");
  EXPECT_EQ(child_pid(), 0);
  EXPECT_FALSE(fsys::exists(home_.path() / "argv.txt"));  // the server was never started
  EXPECT_TRUE(fsys::exists(llama_server_path(settings_)));         // the runtime stays installed
}

// Three sources fail in turn, each in its own way: the direct address with 404, the first proxy
// with a body far too small, the second with a refused connection. The error must name the third.
TEST_F(RuntimeDownload, FailoverKeepsTheLastSourcesError) {
  files_.add_file(release_path(), "", FakeFileServer::Mode::NotFound);
  const std::string url1 = files_.url(release_path());
  // A prefix is put in front of the complete release URL, so the fake server sees that URL as part
  // of the path it is asked for.
  settings_.runtime_proxy_prefixes = {files_.url("/p1/"), "http://127.0.0.1:9/"};
  files_.add_file("/p1/" + url1, std::string(500, 'z'));
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  const std::string url3 = "http://127.0.0.1:9/" + url1;
  EXPECT_TRUE(r.error().starts_with(kRuntimeDownloadFailed + url3 + ": ")) << r.error();
  EXPECT_NE(r.error().find("connection"), std::string::npos) << r.error();
  EXPECT_EQ(phase(), "stopped");
  // The third source is a different port, so its attempt does not show up among this server's
  // requests.
  ASSERT_EQ(files_.requests().size(), 2u);  // 404, then the 500-byte body
  EXPECT_EQ(runtime_urls(settings_),
            (std::vector<std::string>{url1, files_.url("/p1/") + url1, url3}));
}

TEST_F(RuntimeDownload, RefusesAMismatchedDigest) {
  files_.add_file(release_path(), zip_);
  // It has the length of a SHA-256 in hex, 64 digits, so the refusal comes from comparing digests
  // and not from a malformed setting.
  settings_.runtime_sha256 = std::string(64, '0');
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(kRuntimeDownloadFailed)) << r.error();
  EXPECT_NE(r.error().find("SHA-256 mismatch"), std::string::npos) << r.error();
  // The rejected archive must not stay behind, where a later start could find it.
  EXPECT_FALSE(fsys::exists(node_dir(settings_) / "llama-cpp.zip"));
  EXPECT_FALSE(fsys::exists(llama_server_path(settings_)));
  EXPECT_EQ(files_.requests().size(), 1u);  // no further source
}

TEST_F(RuntimeDownload, WithoutADigestOnlyTheHttpsReleaseHost) {
  files_.add_file(release_path(), zip_);
  // An empty digest means none is pinned. The fixture's release base is plain http, so no source
  // is left and the start fails without a request.
  settings_.runtime_sha256.clear();
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(kRuntimeDownloadFailed)) << r.error();
  EXPECT_TRUE(files_.requests().empty());  // plain http and the proxies are never asked

  // Default settings show the other half of the rule: without a digest the list shrinks to the one
  // release address, with no proxy entries.
  NodeSettings s;
  s.runtime_sha256.clear();
  auto urls = runtime_urls(s);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with(s.runtime_release_base + "/ggml-org/llama.cpp/releases/download/"));
}

// Without a pinned digest the runtime is downloaded code that nothing
// checks: every hop of its fetch is https. A release host that redirects to
// plain http fails the step; one that redirects within https is followed.
TEST_F(RuntimeDownload, WithoutADigestEveryHopIsHttps) {
  fw::testing::LoopbackServer release({.tls = true});
  const std::string plain_url = files_.url(release_path());
  files_.add_file(release_path(), zip_);
  // Atomic because the handler reads it on the server's thread while the test changes it between
  // the two starts.
  std::atomic<bool> to_plain = true;
  // One handler answers every path, so the release address can redirect either out to plain http
  // or to a second path on this same https server.
  release.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == release_path()) {
      res.set_redirect(to_plain ? plain_url : release.base_url() + "/cdn/asset.zip");
    } else if (req.path == "/cdn/asset.zip") {
      res.set_content(zip_, "application/zip");
    } else {
      res.status = 404;
    }
  });
  release.start();
  settings_.runtime_release_base = release.base_url();
  // Lets the client verify the test server's certificate; without it the fetch would fail on TLS
  // and not on the redirect under test.
  settings_.ca_file = release.ca_file();
  settings_.runtime_sha256.clear();

  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  const std::string https_url = release.base_url() + release_path();
  // The error names the https address that was asked for, not the target of the redirect.
  EXPECT_TRUE(r.error().starts_with(kRuntimeDownloadFailed + https_url + ": ")) << r.error();
  EXPECT_NE(r.error().find("redirect refused"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("https"), std::string::npos) << r.error();
  EXPECT_TRUE(files_.requests().empty());  // the plain address was never asked
  EXPECT_FALSE(fsys::exists(llama_server_path(settings_)));
  EXPECT_FALSE(fsys::exists(node_dir(settings_) / "llama-cpp.zip"));
  EXPECT_EQ(child_pid(), 0);

  // The same node and settings are used again, so the change of redirect target alone decides the
  // outcome.
  to_plain = false;
  auto ok = start_node(events_, node(), kModel);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(fsys::is_regular_file(llama_server_path(settings_)));
}

// Uses lstat, so a link is judged by itself and not by its target. A missing path gives 0, which
// matches none of the expected modes; the mask keeps set-id and sticky bits visible.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything of the runtime is owner-only, whatever the umask and the
// archive's own modes: folders 0700, files keep only their owner's bits.
TEST_F(RuntimeDownload, TheRuntimeIsOwnerOnly) {
  // The replaced archive has a new digest, so the pinned one must be computed again before the
  // start.
  zip_ = test::make_zip({
      {"llama-b10068/", "", 0755, ""},
      {"llama-b10068/bin/llama-server", test::read_file(test::fake_llama_binary()), 0755, ""},
      {"llama-b10068/bin/libggml.so", test::random_bytes(1'200'000), 0644, ""},
      {"llama-b10068/bin/libggml.so.0", "", 0, "libggml.so"},
      {"llama-b10068/bin/share/", "", 0777, ""},
      {"llama-b10068/bin/share/readme", "x", 0666, ""},
      {"llama-b10068/bin/implicit/deeper/notes", "y", 0640, ""},  // folders made on the way
  });
  settings_.runtime_sha256 = test::sha256_hex(zip_);
  files_.add_file(release_path(), zip_);
  // With umask 022 an entry of 0777 would still become 0755, and with 0 it would stay 0777. Both
  // rounds expect 0700, so the result cannot come from the umask.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process. It is put back before the assertion, which could
    // leave the test early and carry the changed value into later ones.
    const mode_t saved = ::umask(mask);
    auto r = start_node(events_, node(), kModel);
    ::umask(saved);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto dir = llama_server_path(settings_).parent_path();
    // The expected mode is the archive's mode with only the owner's bits kept: 0755 gives 0700,
    // and 0644, 0666 and 0640 give 0600. The paths lack the leading folders because the server's
    // own folder becomes the runtime folder.
    const std::pair<fsys::path, mode_t> expected[] = {
        {dir, 0700},
        {dir / "llama-server", 0700},
        {dir / "libggml.so", 0600},
        {dir / "share", 0700},
        {dir / "share" / "readme", 0600},
        {dir / "implicit", 0700},
        {dir / "implicit" / "deeper", 0700},
        {dir / "implicit" / "deeper" / "notes", 0600},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
    // The next round's state knows nothing of this server: it must be gone
    // (its port closed) before that start looks at the port.
    const auto server = test::with_state(node(), [](NodeInner& in) { return in.child; });
    ASSERT_TRUE(server);
    stop_node_server(node());
    ASSERT_TRUE(server->wait(fw::deadline_in(60s), fw::CancelToken::none()).has_value());
    // With the runtime removed, the next round has to download and unpack again under its own
    // umask.
    fsys::remove_all(dir);
    node_ = new_node_state(settings_);
  }
  // An archive left behind (it did not unpack) is owner-only too.
  const std::string broken(1'500'000, 'x');
  files_.add_file(release_path(), broken);
  // The digest matches the broken bytes, so the download is accepted and the failure falls in the
  // unpacking step.
  settings_.runtime_sha256 = test::sha256_hex(broken);
  node_ = new_node_state(settings_);
  const mode_t saved = ::umask(0);
  auto r = start_node(events_, node(), kModel);
  ::umask(saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(kUnpackFailed)) << r.error();
  EXPECT_EQ(mode_of(node_dir(settings_) / "llama-cpp.zip"), 0600u);
}

// An archive that does not unpack stays on disk, as the test above shows; one that unpacks but
// holds no server is deleted.
TEST_F(RuntimeDownload, PackageWithoutServer) {
  zip_ = test::make_zip({{"readme.txt", test::random_bytes(1'100'000), 0644, ""}});
  settings_.runtime_sha256 = test::sha256_hex(zip_);
  files_.add_file(release_path(), zip_);
  auto r = start_node(events_, node(), kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kServerNotInPackage);
  EXPECT_FALSE(fsys::exists(node_dir(settings_) / "llama-cpp.zip"));
}

// Every start that fails leaves the phase it set: the node is "stopped"
// again, with no server, its counters as they were, and a new start can be
// tried at once.
TEST_F(RuntimeDownload, EveryFailedStartLeavesStarting) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // the node's folder is fresh before each
    // Given the error text. It may read settings_ at that moment, after arrange has changed it, as
    // the case with the taken port does.
    std::function<bool(const std::string&)> error_is;
  };
  fw::testing::LoopbackServer foreign;  // answers on the port before our server
  foreign.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  foreign.start();
  const std::string broken(1'500'000, 'x');  // more than the minimum, not an archive
  const std::string no_server =
      test::make_zip({{"readme.txt", test::random_bytes(1'100'000), 0644, ""}});
  const auto starts = [](const std::string& prefix) {
    // The prefix is captured by value because the returned function outlives the parameter.
    return [prefix](const std::string& e) { return e.starts_with(prefix); };
  };
  // The cases follow the order of a start: fetch, unpack, find the server, spawn, load, answer.
  // Each breaks one stage and lets the earlier ones succeed.
  const Case cases[] = {
      {"the runtime cannot be fetched",
       [&] { settings_.runtime_release_base = "http://127.0.0.1:9"; },
       [](const std::string& e) {
         return e.starts_with(kRuntimeDownloadFailed) && e.find("connection") != std::string::npos;
       }},
      {"the runtime does not unpack",
       [&] {
         files_.add_file(release_path(), broken);
         settings_.runtime_sha256 = test::sha256_hex(broken);
       },
       starts(kUnpackFailed)},
      {"the package holds no server",
       [&] {
         files_.add_file(release_path(), no_server);
         settings_.runtime_sha256 = test::sha256_hex(no_server);
       },
       starts(kServerNotInPackage)},
      {"the server cannot be spawned",
       [&] {
         test::install_fake_runtime(settings_);
         // Without an execute bit the file cannot be run, so the spawn itself fails even though
         // the runtime is present.
         fsys::permissions(llama_server_path(settings_),
                           fsys::perms::owner_read | fsys::perms::owner_write);
       },
       starts(kSpawnFailed)},
      {"the server exits while loading",
       [&] {
         test::install_fake_runtime(settings_);
         const auto model = models_dir(settings_) / find_catalogue_entry(kModel)->file;
         fsys::remove(model);
         fsys::create_directories(model);  // the fake server refuses a folder and exits
       },
       starts(kServerExited)},
      {"the port is taken",
       [&] {
         test::install_fake_runtime(settings_);
         settings_.port = static_cast<std::uint16_t>(foreign.port());
       },
       [&](const std::string& e) { return e == port_in_use_message(settings_.port); }},
      {"the server never answers",
       [&] {
         test::install_fake_runtime(settings_);
         never_healthy_.set("1");
         settings_.ready_attempts = 3;
       },
       starts(kStartTimeout)},
  };
  // Kept to undo what an earlier case did to the port, the digest, the address or the number of
  // attempts.
  const NodeSettings base = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fsys::remove_all(node_dir(settings_) / "llama", ec);
    fsys::remove_all(node_dir(settings_) / "llama-cpp.zip", ec);
    for (const auto& e : model_catalogue()) {
      if (e.id == kModel) {
        // Uses remove_all because an earlier case may have left a folder where the model file
        // belongs.
        fsys::remove_all(models_dir(settings_) / e.file, ec);
        test::write_file(models_dir(settings_) / e.file, "gguf");
      }
    }
    never_healthy_.set(std::nullopt);
    // The order matters: defaults come back first, the case then changes them, and the node is
    // built last so that it gets the changed settings.
    settings_ = base;
    c.arrange();
    node_ = new_node_state(settings_);
    // Values that differ from a fresh node's make a change visible: a start that reset the
    // counters or failed to move the phase to "stopped" would be caught.
    test::with_state(node(), [](NodeInner& in) {
      in.phase = NodePhase::Ready;
      in.tasks_done = 5;
      in.tokens = 42;
    });
    auto r = start_node(events_, node(), kModel);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(c.error_is(r.error())) << r.error();
    {
      StateLock l(node());
      const auto& in = *l;
      EXPECT_EQ(node_phase_text(in.phase), "stopped");
      EXPECT_EQ(in.tasks_done, 5u);
      EXPECT_EQ(in.tokens, 42u);
      EXPECT_EQ(in.child, nullptr);
      // The model asked for stays recorded even though its start failed.
      EXPECT_EQ(in.model_id, kModel);
    }
  }
  // The cause gone, the next start goes through.
  never_healthy_.set(std::nullopt);
  settings_ = base;
  // Earlier cases put other bodies at this same path, so the proper archive has to be registered
  // again.
  files_.add_file(release_path(), zip_);
  node_ = new_node_state(settings_);
  auto again = start_node(events_, node(), kModel);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(phase(), "ready");
}

TEST(Unpack, RefusesEntriesLeavingTheFolder) {
  TempHome home;
  // Two levels deep, so that an escape lands inside the temporary home where it can be seen:
  // "../evil" would become a/evil. In the "link out" case ln leads from dest to a, so ln/evil
  // would be that same a/evil.
  const auto dest = home.path() / "a" / "dest";
  struct Case {
    const char* what;
    std::vector<test::ZipEntry> entries;
  } cases[] = {
      {"dot-dot", {{"../evil", "x", 0644, ""}}},
      {"nested dot-dot", {{"ok/../../evil", "x", 0644, ""}}},
      {"absolute", {{(home.path() / "a" / "evil").string(), "x", 0644, ""}}},
      {"link out", {{"ln", "", 0, "../../a"}, {"ln/evil", "x", 0644, ""}}},
      {"absolute link", {{"ln", "", 0, "/tmp"}}},
      // A link may only lead down from its folder: ".." is refused even when
      // the text stays inside.
      {"link up", {{"bin/tool", "x", 0644, ""}, {"lib/up", "", 0, "../bin/tool"}}},
  };
  for (auto& c : cases) {
    const auto zip = home.path() / "t.zip";
    test::write_file(zip, test::make_zip(c.entries));
    auto r = unpack_archive(zip, dest);
    EXPECT_FALSE(r.has_value()) << c.what;
    // Refusal alone is not enough: an unpacker could write the file first and report the error
    // afterwards.
    EXPECT_FALSE(fsys::exists(home.path() / "a" / "evil")) << c.what;
    EXPECT_FALSE(fsys::exists(home.path() / "evil")) << c.what;
  }
  // Links that lead down, and set-id bits dropped.
  const auto zip = home.path() / "ok.zip";
  // Mode 04755 carries the set-user-id bit, which must be dropped while the execute bit stays.
  test::write_file(zip, test::make_zip({{"bin/tool", "x", 04755, ""},
                                        {"bin/tool.lnk", "", 0, "tool"},
                                        {"down", "", 0, "bin/./tool.lnk"}}));
  ASSERT_TRUE(unpack_archive(zip, dest).has_value());
  const auto p = fsys::status(dest / "bin" / "tool").permissions();
  EXPECT_EQ(p & fsys::perms::set_uid, fsys::perms::none);
  EXPECT_NE(p & fsys::perms::owner_exec, fsys::perms::none);
  // Reading through "down" follows two links, to bin/tool.lnk and on to bin/tool, so both must
  // have been created with working targets.
  EXPECT_EQ(test::read_file(dest / "down"), "x");
}

// Archives that try to reach a folder beside the node folder: links chained
// through links, a link named with a trailing slash, a hard link to a link,
// links the placement of a nested server folder moves up. Whatever the
// unpacking makes of them, nothing may be written outside the node folder and
// no link in it may lead out of the runtime folder.
class RuntimeInstall : public ::testing::Test {
 protected:
  RuntimeInstall() { reset(); }
  // Removes what a case left in both folders and writes the victim file anew, so each case starts
  // from the same state.
  void reset() {
    std::error_code ec;
    fsys::remove_all(node_, ec);
    fsys::remove_all(outside_, ec);
    test::write_file(outside_ / "victim", "original");
  }
  // Failures name the case; the state is put back for the next one.
  void expect_contained() {
    std::vector<std::string> top, beside;
    // The list must match exactly, so a stray entry beside the node folder fails it. The caller
    // has to have written "archive" in this folder.
    for (auto& e : fsys::directory_iterator(tmp_.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"archive", "node", "outside"}));
    for (auto& e : fsys::directory_iterator(outside_)) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"victim"});
    EXPECT_EQ(test::read_file(outside_ / "victim"), "original");
    // A hard link made by the archive would not show as a symlink, but it would raise this count
    // to 2.
    EXPECT_EQ(fsys::hard_link_count(outside_ / "victim"), 1u);  // no second name inside
    std::error_code ec;
    // Resolved the same way as the link targets below, so that a temporary path which itself
    // passes through a link still compares correctly.
    const fsys::path runtime = fsys::weakly_canonical(runtime_, ec);
    // The iterator does not descend through folder links by default, so each link is met as an
    // entry and judged by where it leads.
    for (auto it = fsys::recursive_directory_iterator(node_, ec);
         it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      const auto st = it->symlink_status();
      // A device node reaches what it names from wherever it stands.
      EXPECT_FALSE(fsys::is_character_file(st) || fsys::is_block_file(st)) << it->path();
      if (!fsys::is_symlink(st)) continue;
      std::error_code loop;
      const fsys::path to = fsys::weakly_canonical(it->path(), loop);
      if (loop) continue;  // a link that never resolves leads nowhere
      // For a runtime at node/llama, a link to outside/victim gives "../../outside/victim", whose
      // first part is "..". A target within the folder gives a path without that start.
      const auto rel = to.lexically_relative(runtime);
      EXPECT_TRUE(!rel.empty() && *rel.begin() != "..") << it->path() << " leads to " << to;
    }
    reset();
  }

  fw::testing::TempDir tmp_{"cv-unpack"};
  // These paths are built from tmp_, so it has to stay declared above them.
  const fsys::path node_ = tmp_.path() / "node";
  const fsys::path runtime_ = node_ / "llama";
  const fsys::path outside_ = tmp_.path() / "outside";
};

// In the first case the second link's text, a/b/c/up/../../outside/victim, seems to stay at
// a/b/outside/victim. But "up" leads to the unpacking root, so the real path climbs two levels
// above it, to where "outside" stands. The file pkg/victim would then be written through that link
// once the server's folder is moved up.
TEST_F(RuntimeInstall, NothingLandsOrLeadsOutsideTheFolder) {
  using F = test::ArchiveFormat;
  // A llama-server entry gives the placement step something to find, so cases that pass the
  // unpacking go on to the move as well.
  const std::string server = "#!/bin/sh\n";
  struct Case {
    const char* what;
    std::vector<F> formats;
    // An entry's fourth field is a symlink target and its fifth a hard link target. The mode may
    // also carry a file type, as the device entries do.
    std::vector<test::ZipEntry> entries;
  } cases[] = {
      {"a link resolved through another link",
       {F::Zip, F::Tar},
       {{"a/b/c/up", "", 0, "../../.."},
        {"victim", "", 0, "a/b/c/up/../../outside/victim"},
        {"pkg/llama-server", server, 0755},
        {"pkg/victim", "pwned"}}},
      {"a link named with a trailing slash",
       {F::Tar},
       {{"d/", "", 0, ".."},
        {"e", "", 0, "d/../outside/victim"},
        {"pkg/llama-server", server, 0755},
        {"pkg/e", "pwned"}}},
      {"a hard link to a link",
       {F::Tar},
       {{"a/b/ln", "", 0, ".."},
        {"h", "", 0644, "", "a/b/ln"},
        {"v", "", 0, "h/../outside/victim"},
        {"pkg/llama-server", server, 0755},
        {"pkg/v", "pwned"}}},
      {"a link moved up with the server's folder",
       {F::Zip, F::Tar},
       {{"pkg/bin/llama-server", server, 0755},
        {"pkg/bin/libggml.so", "", 0, "../../outside/victim"}}},
      {"an absolute link",
       {F::Zip, F::Tar},
       {{"llama-server", server, 0755}, {"lib", "", 0, (tmp_.path() / "outside").string()}}},
      // Made only with the right to (as root); refused for everyone.
      {"device nodes",
       {F::Tar},
       {{"llama-server", server, 0755},
        {"mem", "", AE_IFCHR | 0644},
        {"disk", "", AE_IFBLK | 0644}}},
      {"a hard link to a file outside, by its absolute path",
       {F::Tar},
       {{"llama-server", server, 0755},
        {"v", "", 0644, "", (tmp_.path() / "outside" / "victim").string()}}},
      {"a hard link to a file outside, up the tree",
       {F::Tar},
       {{"llama-server", server, 0755}, {"v", "", 0644, "", "../../outside/victim"}}},
  };
  for (auto& c : cases) {
    for (F f : c.formats) {
      SCOPED_TRACE(std::string(c.what) + (f == F::Zip ? " (zip)" : " (tar)"));
      const fsys::path archive = tmp_.path() / "archive";
      // The outcome of the install is ignored on purpose: it may refuse the archive or leave out
      // the bad entries, as long as the containment check holds.
      test::write_file(archive, test::make_archive(f, c.entries));
      (void)install_runtime(archive, runtime_);
      expect_contained();
    }
  }
}

TEST_F(RuntimeInstall, PlacesTheServersFolderWithItsInsideLinks) {
  const fsys::path archive = tmp_.path() / "archive";
  // The link sub/up names a path that is not in the archive. It still leads down from its own
  // folder, so it must not make the install fail.
  test::write_file(archive, test::make_zip({{"pkg/bin/llama-server", "#!/bin/sh\n", 0755},
                                            {"pkg/bin/libggml.so", "lib"},
                                            {"pkg/bin/libggml.so.0", "", 0, "libggml.so"},
                                            {"pkg/bin/sub/up", "", 0, "sub2/x"},
                                            {"pkg/readme.txt", "not the server's folder"}}));
  auto r = install_runtime(archive, runtime_);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Looks at the entry itself without following links, so a link to the server would not count as
  // the file.
  EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(runtime_ / "llama-server")));
  // The target text stays as it was: link and library move up together, so the relative name still
  // holds.
  EXPECT_EQ(fsys::read_symlink(runtime_ / "libggml.so.0"), "libggml.so");
  EXPECT_EQ(test::read_file(runtime_ / "libggml.so.0"), "lib");
  expect_contained();
}

// The caller keeps the archive or deletes it by the kind of the failure.
TEST_F(RuntimeInstall, AFailureSaysItsKind) {
  const fsys::path archive = tmp_.path() / "archive";
  // 2000 bytes are enough here, since the minimum size applies to downloads and this calls the
  // installer directly.
  test::write_file(archive, std::string(2000, 'x'));
  auto broken = install_runtime(archive, runtime_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, InstallFailure::Unpack);
  EXPECT_TRUE(broken.error().text.starts_with(kUnpackFailed)) << broken.error().text;
  // A readable archive this time, so the failure must be of the other kind.
  test::write_file(archive, test::make_zip({{"readme.txt", "no server here"}}));
  auto empty = install_runtime(archive, runtime_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, InstallFailure::NoServer);
  EXPECT_EQ(empty.error().text, kServerNotInPackage);
}

// The folder name holds both a quote and a space, which would break an unpacker that pasted paths
// into a shell command.
TEST(Unpack, PathWithAQuote) {
  TempHome home;
  const auto dir = home.path() / "it's here";
  const auto zip = dir / "r.zip";
  test::write_file(zip, test::make_zip({{"f.txt", "hello", 0644, ""}}));
  ASSERT_TRUE(unpack_archive(zip, dir / "out").has_value());
  EXPECT_EQ(test::read_file(dir / "out" / "f.txt"), "hello");
}

}  // namespace
}  // namespace corvane::node
