// The node commands against the node's fakes: the fake local server (placed
// where the node keeps its runtime) and the fake node service.
#include "app/node_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/model_commands.h"
#include "../node/node_test_util.h"
#include "net_test_util.h"
#include "node/internal.h"
#include "node/start.h"
#include "node/state.h"
#include "shell/headless_host.h"
#include "testing/eventually.h"
#include "testing/fake_node_service.h"
#include "testing/scoped_env.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::json;

constexpr const char* kModel = "Qwen3-0.6B-Q8_0";
constexpr const char* kMissingModel = "DeepSeek-R1-Distill-Qwen-14B-Q4_K_M";

class NodeCommands : public ::testing::Test {
 protected:
  NodeCommands() {
    node::NodeSettings s = node::test::local_settings();
    s.node_service_base = service_.base_url();
    s.port = node::test::free_port();
    node_ = node::new_node_state(s);
    node::test::install_fake_runtime(node_->settings);
    model_file(kModel, "gguf");

    state_ = testing::hosted_state("http://127.0.0.1:9/v1", "http://127.0.0.1:9", home_.path());
    state_->api_key.set("cvn-hosted");
    shell::AppBuilder b;
    b.manage(state_);
    b.manage(node_);
    host_ = shell::HeadlessHost::start(std::move(b));
  }
  ~NodeCommands() override {
    node::stop_node_server(node_);
  }
  void model_file(const std::string& id, const std::string& bytes) {
    auto entry = node::find_catalogue_entry(id);
    ASSERT_TRUE(entry.has_value());
    testing::put_file(home_.path(), node::models_dir(node_->settings) / entry->file, bytes);
  }
  template <typename F>
  auto with_node(F&& f) {
    return node::test::with_state(node_, std::forward<F>(f));
  }
  std::string phase() { return node::test::phase_of(node_); }
  std::vector<json> node_events() {
    std::vector<json> out;
    for (const auto& e : host_->events("node-event")) out.push_back(e.payload());
    return out;
  }

  testing::TempDir home_;
  // The node keeps its folder under USERPROFILE (else HOME): a private one.
  const fw::testing::ScopedEnv profile_env_{"USERPROFILE", home_.path().string()};
  // The fake local server's behaviour, healthy unless a test says otherwise.
  const fw::testing::ScopedEnv never_healthy_{"FAKE_LLAMA_NEVER_HEALTHY", std::nullopt};
  const fw::testing::ScopedEnv unhealthy_ms_{"FAKE_LLAMA_UNHEALTHY_MS", std::nullopt};
  fw::testing::FakeNodeService service_;
  node::SharedNode node_;
  std::shared_ptr<DesktopState> state_;
  std::unique_ptr<shell::HeadlessHost> host_;
};

TEST_F(NodeCommands, CatalogIsTheNodeStatusAndStopWorksWithNothingRunning) {
  with_node([](auto& in) { in.phase = node::NodePhase::Error; });
  auto catalog = node_catalog(node_);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(*catalog, node::node_status_json(node_));
  EXPECT_EQ((*catalog)["phase"], "error");

  auto stopped = node_stop(node_);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, json(nullptr));
  EXPECT_EQ(phase(), "stopped");
  EXPECT_TRUE(with_node([](auto& in) { return in.stop_requested; }));
}

TEST_F(NodeCommands, DownloadRefusesUnknownIdsAndSkipsPresentModels) {
  with_node([](auto& in) { in.phase = node::NodePhase::Ready; });
  auto r = node_download(host_->app(), node_, "no-such-model");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown model");
  EXPECT_EQ(phase(), "ready");

  model_file(kMissingModel, std::string(1'000'001, 'g'));
  r = node_download(host_->app(), node_, kMissingModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(phase(), "ready");
  EXPECT_TRUE(node_events().empty());
}

TEST_F(NodeCommands, DownloadRepliesAtOnceAndReportsThroughNodeEvents) {
  // Every source is a closed port: the task fails, and says so as a window event.
  auto r = node_download(host_->app(), node_, kMissingModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  ASSERT_TRUE(host_->wait_for_events("node-event", 1, 60s));
  const json ev = node_events().front();
  EXPECT_EQ(ev["kind"], "error");
  EXPECT_EQ(ev["where"], "download");
  EXPECT_EQ(phase(), "error");
}

TEST_F(NodeCommands, StartGoesOnlineOnceAndStopEndsTheSession) {
  with_node([](auto& in) {
    in.tasks_done = 5;
    in.tokens = 77;
    in.stop_requested = true;  // an earlier stop does not abort this start
  });
  auto r = node_start(host_->app(), node_, state_, kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  // Exactly one "online" event, sent before the reply.
  auto events = node_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fw::dump_json(events[0]), R"({"kind":"online","model":"Qwen3-0.6B-Q8_0"})");
  EXPECT_EQ(phase(), "online");
  EXPECT_EQ(with_node([](auto& in) { return in.tasks_done + in.tokens; }), 0u);
  // The status names the node as it registers, from the first status that says online.
  const json peer = node::node_status_json(node_)["peer_id"];
  EXPECT_EQ(peer, "desk-" + node::node_machine_name());

  // The session registers with the hosted key and the entry's tier.
  ASSERT_TRUE(service_.wait_until([](const auto& reqs) {
    for (const auto& q : reqs) if (q.path == "/register") return true;
    return false;
  }));
  const auto reg = fw::parse_json(service_.requests_to("/register").front().body);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ((*reg)["api_key"], "cvn-hosted");
  EXPECT_EQ((*reg)["model_name"], kModel);
  EXPECT_EQ((*reg)["tier"], "light");
  EXPECT_EQ((*reg)["peer_id"], peer);

  // A second start while online changes nothing.
  const int pid = with_node([](auto& in) { return in.child ? in.child->pid() : 0; });
  with_node([](auto& in) { in.tasks_done = 3; });
  r = node_start(host_->app(), node_, state_, kModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "node already running");
  EXPECT_EQ(with_node([](auto& in) { return in.tasks_done; }), 3u);
  EXPECT_EQ(with_node([](auto& in) { return in.child ? in.child->pid() : 0; }), pid);
  EXPECT_EQ(node_events().size(), 1u);

  ASSERT_TRUE(node_stop(node_).has_value());
  EXPECT_EQ(phase(), "stopped");
  ASSERT_TRUE(host_->wait_for_events("node-event", 2, 30s));
  EXPECT_EQ(node_events().back(), (json{{"kind", "stopped"}}));

  // Start after stop: online again.
  r = node_start(host_->app(), node_, state_, kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(phase(), "online");
}

TEST_F(NodeCommands, StartOnAServerAlreadyRunningForTheModelReusesIt) {
  auto port = node::start_node(node_event_sink(host_->app()), node_, kModel);  // a local chat's start
  ASSERT_TRUE(port.has_value()) << port.error();
  const int pid = with_node([](auto& in) { return in.child ? in.child->pid() : 0; });
  ASSERT_NE(pid, 0);
  auto r = node_start(host_->app(), node_, state_, kModel);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(phase(), "online");
  EXPECT_EQ(with_node([](auto& in) { return in.child ? in.child->pid() : 0; }), pid);
}

TEST_F(NodeCommands, StartFailuresPassTheNodeTextOn) {
  auto r = node_start(host_->app(), node_, state_, kMissingModel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "model not downloaded yet");
  EXPECT_EQ(phase(), "stopped");
  r = node_start(host_->app(), node_, state_, "no-such-model");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown local model");
  EXPECT_TRUE(node_events().empty());
}

TEST_F(NodeCommands, AStopDuringTheStartFailsItAndNothingGoesOnline) {
  never_healthy_.set("1");
  std::thread stopper([this] {
    (void)fw::testing::eventually([this] { return phase() == "starting"; }, 6s, 10ms);
    std::this_thread::sleep_for(200ms);
    (void)node_stop(node_);
  });
  auto r = node_start(host_->app(), node_, state_, kModel);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stopped by user");
  EXPECT_EQ(phase(), "stopped");
  for (const auto& e : node_events()) EXPECT_NE(e["kind"], "online");
  EXPECT_TRUE(service_.requests_to("/register").empty());
}

// A local-model turn for another model, waiting while node_start brings its
// model up, must meet the sharing refusal: no start may come between the
// server's start and the node going online, or it would replace the server
// of a node about to announce the first model. This thread takes the node's
// lock the moment the server answers (phase "ready") and keeps it, so the
// step online cannot happen yet; meanwhile the start lock must stay taken,
// or a waiting start could take it in between.
TEST_F(NodeCommands, NoStartComesBetweenNodeStartAndOnline) {
  constexpr const char* kOther = "Qwen2.5-1.5B-Instruct-Q4_K_M";
  model_file(kOther, "gguf");
  unhealthy_ms_.set("60");
  auto& start_lock = node::Node::Internals::of(*node_).start_mutex;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CommandResult online;
    std::atomic<bool> returned{false};
    std::thread first([&] {
      online = node_start(host_->app(), node_, state_, kModel);
      returned = true;
    });
    int pid = 0;
    while (pid == 0) {
      std::this_thread::yield();
      pid = with_node([](auto& in) { return in.child ? in.child->pid() : 0; });
    }
    bool free_before_online = false;
    for (;;) {
      // Polled without sleeping: the moment between "ready" and "online" is short.
      node::StateLock l(*node_, std::try_to_lock);
      if (!l.owns_lock()) continue;
      if (l->phase != node::NodePhase::Ready) {
        if (l->phase == node::NodePhase::Online || returned) break;  // the moment passed unseen
        continue;
      }
      EXPECT_EQ(l->model_id, kModel);
      // A start that gave the lock up before going online does so at once;
      // the bound only ends the wait when the lock stays taken, as it must.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      while (!free_before_online && std::chrono::steady_clock::now() < until) {
        if (start_lock.try_lock()) {
          start_lock.unlock();
          free_before_online = true;
        }
      }
      break;
    }
    EXPECT_FALSE(free_before_online) << "the start lock was free before the node went online";
    // The start that waited: refused, the node's server untouched.
    auto other = node::start_node(node_event_sink(host_->app()), node_, kOther);
    first.join();
    ASSERT_TRUE(online.has_value()) << online.error();
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), node::sharing_conflict_message(kModel));
    EXPECT_EQ(phase(), "online");
    EXPECT_EQ(with_node([](auto& in) { return in.child ? in.child->pid() : 0; }), pid);
    ASSERT_TRUE(node_stop(node_).has_value());
  }
}

TEST_F(NodeCommands, ModelListNamesEveryCatalogueModelWhateverTheNodeDoes) {
  with_node([](auto& in) { in.phase = node::NodePhase::Online; });
  auto r = get_models(state_, node_);  // the hosted service is a closed port
  ASSERT_TRUE(r.has_value());
  const auto catalogue = node::model_catalogue();
  ASSERT_EQ((*r)["local"].size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const json& m = (*r)["local"][i];
    EXPECT_EQ(m["id"], "local:" + catalogue[i].id);
    EXPECT_EQ(m["name"], catalogue[i].id);
    EXPECT_EQ(m["size_mb"], catalogue[i].size_mb);
    EXPECT_EQ(m["downloaded"], false);  // the 4-byte file is not a download
  }
  EXPECT_EQ((*r)["cloud"], cloud_fallback_models());
  EXPECT_EQ((*r)["custom"], json::array());
  state_->custom_providers.set({CustomProvider{"mine", "http://127.0.0.1:1/v1", "", "m1"}});
  r = get_models(state_, node_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["custom"], json::parse(R"J([{"id":"custom:0","name":"m1 (mine)"}])J"));
}

}  // namespace
}  // namespace corvane::app
