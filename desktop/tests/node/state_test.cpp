/*
 * Checks the node's state object, its folders on disk, the model catalogue and the status JSON
 * against temporary folders. Where a node is needed, settings name its folder, new_node_state
 * builds it, and the phase, task and stop calls or files written to disk change it;
 * node_status_json or the locked inner state then shows the outcome. Environment variables, the
 * umask and the working folder belong to the whole process, so a test that changes one has to put
 * it back for the tests that follow.
 */
#include "node/state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node_test_util.h"
#include "testing/scoped_env.h"

namespace corvane::node {
namespace {

namespace fsys = std::filesystem;
using fw::testing::ScopedEnv;
using test::TempHome;
using test::write_file;

TEST(NodeState, FreshStatusIsExact) {
  TempHome home;
  auto node = new_node_state(test::local_settings(home.node_folder()));
  // Compared as one string, so the sorted key order, the nulls for unset fields and the
  // catalogue's order and wording are all fixed here. A new model or status field means extending
  // this text.
  const std::string expected =
      R"({"error":null,"llama_server":false,"model_id":null,"models":[{"desc":"最小,CPU 可跑,冒烟首选","downloaded":false,"file":"Qwen3-0.6B-Q8_0.gguf","id":"Qwen3-0.6B-Q8_0","size_mb":640,"tier":"light"},{"desc":"轻量但更聪明,CPU 可跑","downloaded":false,"file":"qwen2.5-1.5b-instruct-q4_k_m.gguf","id":"Qwen2.5-1.5B-Instruct-Q4_K_M","size_mb":980,"tier":"light"},{"desc":"Google Gemma 4 · Apache 2.0 · 官方 QAT · 音视图全模态 · 12GB 卡甜点","downloaded":false,"file":"gemma-4-12b-it-qat-q4_0.gguf","id":"gemma-4-12B-it-QAT-Q4_0","size_mb":7000,"tier":"light"},{"desc":"主力档,6GB+ 显存","downloaded":false,"file":"qwen2.5-7b-instruct-q4_k_m.gguf","id":"Qwen2.5-7B-Instruct-Q4_K_M","size_mb":4400,"tier":"standard"},{"desc":"Google Gemma 4 MoE · 激活仅 3.8B · CPU 也能跑 · Apache 2.0","downloaded":false,"file":"gemma-4-26B_q4_0-it.gguf","id":"gemma-4-26B-A4B-it-QAT-Q4_0","size_mb":14000,"tier":"standard"},{"desc":"推理之王,16GB+ 显存","downloaded":false,"file":"deepseek-r1-distill-qwen-14b-q4_k_m.gguf","id":"DeepSeek-R1-Distill-Qwen-14B-Q4_K_M","size_mb":8700,"tier":"heavy"}],"peer_id":null,"phase":"stopped","service_refusal":null,"tasks_done":0,"tokens":0})";
  EXPECT_EQ(fw::dump_json(node_status_json(node)), expected);
  // The folders exist afterwards; the runtime folder is not created.
  EXPECT_TRUE(fsys::is_directory(home.path() / ".corvane" / "node" / "models"));
  EXPECT_FALSE(fsys::exists(home.path() / ".corvane" / "node" / "llama"));
}

// The node's folders are the first the program may make under ~/.corvane:
// they, and the application folder above them, are owner-only.
TEST(NodeState, FoldersAreOwnerOnly) {
  TempHome home;
  // Under 022 a folder made with the usual 0777 would end up 0755, so the 0700 expected below can
  // only come from a mode the code asks for itself.
  const mode_t saved = ::umask(022);
  models_dir(test::local_settings(home.node_folder()));
  // umask returns the mask it replaces, so this one call both restores the saved value and shows
  // what models_dir left behind.
  EXPECT_EQ(::umask(saved), 022) << "the umask is left as it was";
  for (const auto& p : {home.path() / ".corvane", home.path() / ".corvane" / "node",
                        home.path() / ".corvane" / "node" / "models"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file-type bits but keeps setuid, setgid and sticky, so equality with 0700
    // also means none of those are set.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

TEST(NodeState, DownloadedNeedsMoreThanAMillionBytes) {
  TempHome home;
  const NodeSettings s = test::local_settings(home.node_folder());
  auto entry = model_catalogue().front();
  // models_dir creates the folder as well as naming it, so the cases below have a place to put
  // their file.
  const auto path = models_dir(s) / entry.file;
  struct Case {
    const char* what;
    std::function<void()> make;
    bool downloaded;
  } cases[] = {
      {"missing", [] {}, false},
      {"exactly 1,000,000", [&] { write_file(path, std::string(1'000'000, 'x')); }, false},
      {"1,000,001", [&] { write_file(path, std::string(1'000'001, 'x')); }, true},
      {"a folder", [&] { fsys::create_directories(path); }, false},
  };
  for (auto& c : cases) {
    std::error_code ec;
    // Each case starts from an empty path, since the one before may have left a file there. The
    // error_code form keeps a failed removal from throwing, and a missing path is not an error.
    fsys::remove_all(path, ec);
    c.make();
    EXPECT_EQ(model_downloaded(s, entry), c.downloaded) << c.what;
    EXPECT_EQ(catalogue_to_json(s, entry)["downloaded"], c.downloaded) << c.what;
  }
  // The status shows the runtime as present for anything at its path.
  fsys::create_directories(llama_server_path(s));
  EXPECT_EQ(node_status_json(new_node_state(s))["llama_server"], true);
}

// The default folder, read from the environment when settings are made.
TEST(NodeState, NodeFolderPrefersUserProfile) {
  TempHome home;
  const fsys::path work = home.path() / "work";
  fsys::create_directories(work);
  const auto old_cwd = fsys::current_path();
  // Two of the cases give relative folders, which resolve against the working folder; moving into
  // the temporary home keeps what they create inside it.
  fsys::current_path(work);
  struct Case {
    const char* profile;  // nullptr: unset
    const char* home;
    fsys::path expected;
  } cases[] = {
      {"/p", "/h", "/p/.corvane/node"},
      {nullptr, "/h", "/h/.corvane/node"},
      {"", "/h", ".corvane/node"},  // set but empty: relative to the working folder
      {nullptr, nullptr, "./.corvane/node"},
      {"\xff\xfe", "/h", "/h/.corvane/node"},  // not valid text: falls through
  };
  const ScopedEnv profile("USERPROFILE");
  const ScopedEnv home_env("HOME");
  // Keeps unset apart from empty: nullptr becomes nullopt, while "" stays a set, empty value. With
  // HOME at /h the first gives /h/.corvane/node and the second .corvane/node.
  const auto maybe = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (auto& c : cases) {
    // Folder creation under / fails quietly; the path comes back all the same.
    profile.set(maybe(c.profile));
    home_env.set(maybe(c.home));
    // The settings are built anew on each pass because the default folder is read at construction.
    // Path equality compares element by element, so "./.corvane/node" and ".corvane/node" count as
    // different results.
    EXPECT_EQ(NodeSettings{}.node_folder, c.expected) << (c.profile ? c.profile : "(unset)");
    EXPECT_EQ(default_node_folder(), c.expected) << (c.profile ? c.profile : "(unset)");
  }
  profile.set("");
  // The returned path stays relative, but the folder is really made, under the current working
  // folder.
  EXPECT_EQ(node_dir(NodeSettings{}), ".corvane/node");
  EXPECT_TRUE(fsys::is_directory(work / ".corvane" / "node"));
  // Without this, later tests in the same process would start in a folder that belongs to this
  // test's temporary home.
  fsys::current_path(old_cwd);
}

// A node keeps to the folder of its settings, whatever the environment says
// afterwards.
TEST(NodeState, TheFolderComesFromTheSettings) {
  TempHome home, elsewhere;
  const ScopedEnv profile("USERPROFILE", elsewhere.path().string());
  const ScopedEnv home_env("HOME", elsewhere.path().string());
  NodeSettings s = test::local_settings(home.path() / "node-here");
  auto node = new_node_state(s);
  const auto entry = model_catalogue().front();
  write_file(home.path() / "node-here" / "models" / entry.file, std::string(1'000'001, 'x'));
  EXPECT_EQ(models_dir(s), home.path() / "node-here" / "models");
  EXPECT_EQ(llama_server_path(s), home.path() / "node-here" / "llama" / "llama-server");
  // The file was written after the node was made, so the status has to look at the disk when
  // asked. Its 1,000,001 bytes are the smallest size that counts as downloaded.
  EXPECT_EQ(node_status_json(node)["models"][0]["downloaded"], true);
  // Not even an empty application folder may appear where the environment points.
  EXPECT_FALSE(fsys::exists(elsewhere.path() / ".corvane"));
}

TEST(NodeState, MachineNameOrderAndCase) {
  // With both variables set, COMPUTERNAME wins; HOSTNAME is used once it is unset. The result is
  // lower-cased either way.
  const ScopedEnv computer_name("COMPUTERNAME", "DESKTOP-AB12");
  const ScopedEnv host_name("HOSTNAME", "other");
  EXPECT_EQ(node_machine_name(), "desktop-ab12");
  computer_name.set(std::nullopt);
  // The leading letter lies outside ASCII, so lower-casing byte by byte over A to Z would leave it
  // unchanged and fail the next check.
  host_name.set("ÄRBEIT-Box");
  EXPECT_EQ(node_machine_name(), "ärbeit-box");
  host_name.set(std::nullopt);
  EXPECT_FALSE(node_machine_name().empty());  // the system's host name, else "unknown"
}

TEST(NodeState, FindFileRecursive) {
  TempHome home;
  const auto root = home.path() / "pkg";
  // A folder bearing the name is searched, not returned.
  write_file(root / "llama-server" / "readme.txt", "x");
  write_file(root / "a" / "b" / "llama-server", "bin");
  write_file(root / "a" / "LLAMA-SERVER", "wrong case");
  fsys::create_directories(home.path() / "outside");
  write_file(home.path() / "outside" / "llama-server", "outside");
  fsys::create_directory_symlink(home.path() / "outside", root / "link");

  // Only a/b/llama-server qualifies: the other candidates are a folder, a name in different case
  // and a file reachable only through a link.
  auto hit = find_file_recursive(root, "llama-server");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, root / "a" / "b" / "llama-server");
  EXPECT_FALSE(find_file_recursive(root / "link", "nothing").has_value());
  // Removes the one real match; the folder of that name and the link remain, and neither may be
  // returned.
  fsys::remove_all(root / "a");
  EXPECT_FALSE(find_file_recursive(root, "llama-server").has_value());  // the link is not followed
  // A root that does not exist gives an empty result rather than an exception.
  EXPECT_FALSE(find_file_recursive(home.path() / "missing", "llama-server").has_value());
}

TEST(NodeState, PhaseCountersAndStop) {
  TempHome home;
  auto node = new_node_state(test::local_settings(home.node_folder()));
  test::with_state(node, [](NodeInner& in) {
    in.model_id = "Qwen3-0.6B-Q8_0";
    in.phase = NodePhase::Ready;
  });
  set_node_phase(node, NodePhase::Error, "boom");
  // A task with no tokens still counts as a task, so these two calls give tasks_done 2 and tokens
  // 0 + 7 = 7.
  record_node_task(node, 0);
  record_node_task(node, 7);
  stop_node_server(node);
  auto st = node_status_json(node);
  // Stopping replaces the Error phase but leaves the error text, the model and the counters in
  // place.
  EXPECT_EQ(st["phase"], "stopped");
  EXPECT_EQ(st["model_id"], "Qwen3-0.6B-Q8_0");  // kept through a stop
  EXPECT_EQ(st["error"], "boom");
  EXPECT_EQ(st["tasks_done"], 2);
  EXPECT_EQ(st["tokens"], 7);
  StateLock in(node);
  // A stop leaves two marks: the flag, which a later start clears, and the cancelled session
  // token.
  EXPECT_TRUE(in->stop_requested);
  EXPECT_TRUE(in->session_stop.is_cancelled());
}

// A start clears an earlier stop request, but node_start's clearing leaves an
// online node as it is.
TEST(NodeState, ClearingTheStopRequest) {
  TempHome home;
  auto node = new_node_state(test::local_settings(home.node_folder()));
  const auto stop_requested = [&] {
    return test::with_state(node, [](NodeInner& in) { return in.stop_requested; });
  };
  stop_node_server(node);
  clear_stop_request(node);
  EXPECT_FALSE(stop_requested());

  stop_node_server(node);
  EXPECT_TRUE(clear_stop_request_unless_online(node));
  EXPECT_FALSE(stop_requested());

  stop_node_server(node);
  // The phase is set after the stop because stop_node_server itself moves the phase to stopped; in
  // the other order the node would not be online for the next call.
  set_node_phase(node, NodePhase::Online, std::nullopt);
  // False means nothing was cleared: the stop request and the online phase both survive.
  EXPECT_FALSE(clear_stop_request_unless_online(node));
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(test::phase_of(node), "online");
}

TEST(NodeState, CatalogueUrls) {
  NodeSettings s;
  s.regional_hub_base = "https://r.example";
  s.hub_mirror_base = "https://m.example";
  s.public_hub_base = "https://p.example";
  auto cat = model_catalogue(s);
  // An assertion rather than an expectation, because the index 4 below needs the entry to exist.
  ASSERT_EQ(cat.size(), 6u);
  const auto& e = cat[4];
  EXPECT_EQ(e.id, "gemma-4-26B-A4B-it-QAT-Q4_0");
  // The order is regional hub, mirror, then public hub, and only the regional address has the
  // extra "models" segment before the repository.
  EXPECT_EQ(e.urls, (std::vector<std::string>{
                        "https://r.example/models/google/gemma-4-26B-A4B-it-qat-q4_0-gguf/"
                        "resolve/main/gemma-4-26B_q4_0-it.gguf",
                        "https://m.example/google/gemma-4-26B-A4B-it-qat-q4_0-gguf/resolve/main/"
                        "gemma-4-26B_q4_0-it.gguf",
                        "https://p.example/google/gemma-4-26B-A4B-it-qat-q4_0-gguf/resolve/main/"
                        "gemma-4-26B_q4_0-it.gguf"}));
  EXPECT_EQ(local_server_base_url(4199), "http://127.0.0.1:4199/v1");
}

}  // namespace
}  // namespace corvane::node
