// End-to-end run of the real program with a local model: the node folder
// holds a stand-in local server and a downloaded model; a scenario in the page
// picks the local model and sends a message, so the program starts the server
// on its fixed port and the answer shows; then a close request, sent to the
// window the way a window manager sends it, stops the server and ends the
// program. The port is fixed: ctest runs no two such tests at once.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "node/state.h"
#include "testing/fake_hosted_service.h"

namespace corvane::app {
namespace {

using namespace e2e;
using fw::testing::HostedRoute;

constexpr int kLocalPort = 4199;

using LocalModelEndToEnd = ScenarioProgram;

TEST_F(LocalModelEndToEnd, ACloseRequestStopsTheLocalServerAndTheProgramExits) {
  ASSERT_FALSE(port_accepts(kLocalPort)) << "port " << kLocalPort << " is taken already";
  fw::testing::FakeHostedService hosted;
  hosted.set_reply(HostedRoute::Models, {.body = R"({"data":[]})"});
  hosted.set_reply(HostedRoute::Balance, {.body = R"({"balance":0})"});
  write_config(hosted.api_base(), test_key());

  // The node folder: the server and a model file large enough to count as downloaded.
  const auto entry = node::find_catalogue_entry("Qwen3-0.6B-Q8_0");
  ASSERT_TRUE(entry);
  const fs::path node = app_dir() / "node";
  const fs::path server = node / "llama" / "llama-server";
  fs::create_directories(server.parent_path());
  fs::create_directories(node / "models");
  fs::copy_file(fs::path(FW_TESTING_BIN_DIR) / "fake_llama_server", server);
  { std::ofstream(node / "models" / entry->file); }
  fs::resize_file(node / "models" / entry->file, node::kDownloadedMinBytes + 1);

  const fs::path argv_file = root_ / "llama-argv.txt";
  const fs::path request_file = root_ / "llama-requests.txt";
  ASSERT_TRUE(start_scenario("e2e_local.js", {{"FAKE_LLAMA_REPLY", "本地 模型 的 回答。"},
                                              {"FAKE_LLAMA_ARGV_FILE", argv_file.string()},
                                              {"FAKE_LLAMA_REQUEST_FILE", request_file.string()}}));
  auto state = report("state");
  ASSERT_TRUE(state);
  const json& s = *state;
  SCOPED_TRACE(s.dump(2));

  EXPECT_EQ(s["offered"]["text"], "Qwen3-0.6B-Q8_0 · ✓");
  EXPECT_EQ(s["offered"]["disabled"], false);
  EXPECT_EQ(s["selected"], "local:Qwen3-0.6B-Q8_0");
  const auto& live = s["live"];
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]["text"], "请用本地模型回答。");
  EXPECT_EQ(live[1]["text"], "本地 模型 的 回答。");
  const std::string meta = live[1]["meta"].get<std::string>();
  EXPECT_TRUE(meta.starts_with("⌂ Qwen3-0.6B-Q8_0 · 7 tokens · ")) << meta;
  EXPECT_TRUE(meta.ends_with("s · local · free")) << meta;

  // The program started the server of the node folder with the model, on
  // the fixed port, and the turn went there, not to the hosted service.
  EXPECT_TRUE(port_accepts(kLocalPort));
  EXPECT_EQ(processes_running(server).size(), 1u);
  const std::string argv = read_file(argv_file);
  EXPECT_NE(argv.find("--model\n" + (node / "models" / entry->file).string() + "\n"),
            std::string::npos) << argv;
  EXPECT_NE(argv.find("--port\n4199\n"), std::string::npos) << argv;
  auto chat = fw::parse_json(read_file(request_file));
  ASSERT_TRUE(chat) << read_file(request_file);
  EXPECT_EQ(chat->value("model", ""), "local");
  ASSERT_TRUE((*chat)["messages"].is_array() && !(*chat)["messages"].empty());
  EXPECT_TRUE((*chat)["messages"].back().value("content", "").ends_with("请用本地模型回答。"));
  for (const auto& r : hosted.requests()) EXPECT_NE(r.path, "/v1/chat/completions");

  std::string out;
  ASSERT_EQ(run_helper("x_close_window", {"Corvane"}, x_.display(), &out), 0) << out;
  auto code = program_->wait(fw::deadline_in(kLimit), fw::CancelToken::none());
  ASSERT_TRUE(code.has_value()) << "the program did not end after the close request";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(eventually([&] { return processes_running(server).empty(); }, kLimit, kSlice))
      << "the local server still runs";
  // Waited for too: an exiting process drops its memory, and with it its
  // /proc exe link, before it closes its files, so its listening socket
  // takes connections a moment longer (long on a loaded machine).
  EXPECT_TRUE(eventually([&] { return !port_accepts(kLocalPort); }, kLimit, kSlice))
      << "the local server's port still takes connections";
}

}  // namespace
}  // namespace corvane::app
