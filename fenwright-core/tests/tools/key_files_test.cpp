// The path tools judge the file they open: every way of naming the program's
// key files, a process's environ or mem, or a secret file through a link is
// refused by read, ocr, edit and write, with a temporary home holding real
// key files; ordinary files reached the same ways still work.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tools/executor.h"
#include "tools/risk.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using fw::testing::read_file;

constexpr const char* kConfigText = "api_key = \"sk-config\"\n";
constexpr const char* kProvidersText = R"([{"name":"mine","api_key":"sk-custom"}])";

class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(keys_);
    fs::create_directories(work_);
    fs::create_directories(home_ / ".ssh");
    put(config_, kConfigText);
    put(providers_, kProvidersText);
    put(keys_ / "config.toml.bad", kConfigText);
    put(keys_ / "custom_providers.json.bad.1", kProvidersText);
    put(home_ / ".ssh" / "id_ed25519", "PRIVATE KEY");
    put(keys_ / "notes.md", "not a key\n");
    put(work_ / "notes.txt", "ordinary\n");
    put(work_ / "config.toml", "mine = 1\n");
    fs::create_symlink(config_, work_ / "cfg");
    fs::create_symlink("cfg", work_ / "chain");
    fs::create_symlink(keys_, work_ / "cv");
    fs::create_symlink("/proc/self", work_ / "me");
    fs::create_symlink(fmt::format("/proc/{}", ::getpid()), work_ / "pid");
    fs::create_symlink(home_ / ".ssh" / "id_ed25519", work_ / "key-link");
    fs::create_symlink(keys_ / "config.toml.bad.3", work_ / "dangling");
    fs::create_symlink(work_ / "notes.txt", work_ / "notes-link");
    fs::create_symlink(work_, work_ / "here");
    fs::create_hard_link(config_, work_ / "hard");
    fs::create_hard_link(keys_ / "custom_providers.json.bad.1", work_ / "hard-bad");
    fs::create_hard_link(work_ / "notes.txt", work_ / "notes-hard");
    key_fd_ = ::open(config_.c_str(), O_RDONLY | O_CLOEXEC);
    ordinary_fd_ = ::open((work_ / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(key_fd_, 0);
    ASSERT_GE(ordinary_fd_, 0);
    settings_.ai_service_base = "http://127.0.0.1:1";  // nothing listens: no upload can succeed
  }
  void TearDown() override {
    ::close(key_fd_);
    ::close(ordinary_fd_);
  }

  static void put(const fs::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ToolOutcome call(const char* tool, json args, std::optional<std::string> work_dir = {}) {
    std::optional<std::string_view> wd;
    if (work_dir) wd = *work_dir;
    return execute_builtin_tool(tool, dump_json(args), wd, CancelToken::none(), settings_);
  }
  // The refusal as an outcome's text, and any outcome shown as its text
  // (so a failure prints what the tool said).
  // A file in the program's folder is refused with the note that the folder
  // is hidden (its files are not lost); a key file reached from elsewhere (a
  // hard link, a process's environment) without it.
  std::string refused(const char* tool, bool in_folder = false) const {
    std::string text = "error: " + fmt::format(kSecretFileRefused, tool);
    if (in_folder) text += "\n" + fmt::format(kHiddenFolderNote, keys_.string());
    return text;
  }
  static std::string shown(const ToolOutcome& r) { return r ? "ok: " + *r : "error: " + r.error(); }
  std::vector<std::string> key_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(keys_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_keys_untouched(const std::string& what) const {
    EXPECT_EQ(read_file(config_.string()), kConfigText) << what;
    EXPECT_EQ(read_file(providers_.string()), kProvidersText) << what;
    EXPECT_EQ(key_folder(),
              (std::vector<std::string>{"config.toml", "config.toml.bad", "custom_providers.json",
                                        "custom_providers.json.bad.1", "notes.md"}))
        << what;
  }

  // The ways of naming a key file or a process's environment or memory.
  struct Form {
    std::string what;
    std::string path;
    std::optional<std::string> work_dir;
    bool in_folder = false;  // what is opened lies in the program's folder
  };
  std::vector<Form> secret_forms() const {
    const std::string pid = std::to_string(::getpid());
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    const fs::path from_cwd = config_.lexically_relative(fs::current_path());
    return {
        {"the file itself", config_.string(), {}, true},
        {"the custom providers", providers_.string(), {}, true},
        {"up and down with ..", "../home/.corvane/./config.toml", work_.string(), true},
        {"doubled slashes", home_.string() + "//.corvane//config.toml", {}, true},
        {"a link to the file", (work_ / "cfg").string(), {}, true},
        {"a relative link to that link", "chain", work_.string(), true},
        {"a link to the program's folder",
         (work_ / "cv" / "custom_providers.json").string(),
         {},
         true},
        {"a hard link (same inode)", (work_ / "hard").string(), {}},
        {"a kept .bad copy", (keys_ / "config.toml.bad").string(), {}, true},
        {"a kept .bad.1 copy", (keys_ / "custom_providers.json.bad.1").string(), {}, true},
        {"a hard link to a .bad.1 copy", (work_ / "hard-bad").string(), {}},
        {"through the process's root", "/proc/self/root" + config_.string(), {}, true},
        {"through the process's folder", "/proc/self/cwd/" + from_cwd.string(), {}, true},
        {"/dev/fd of an open key file", fmt::format("/dev/fd/{}", key_fd_), {}, true},
        {"/proc/self/fd of an open key file", fmt::format("/proc/self/fd/{}", key_fd_), {}, true},
        {"its own environment", "/proc/self/environ", {}},
        {"by its pid", "/proc/" + pid + "/environ", {}},
        {"the thread's", "/proc/thread-self/environ", {}},
        {"a task's", "/proc/" + pid + "/task/" + tid + "/environ", {}},
        {"a link to /proc/self", (work_ / "me" / "environ").string(), {}},
        {"a relative link to /proc/self", "me/environ", work_.string()},
        {"a link to /proc/<pid>, then a task", "pid/task/" + tid + "/environ", work_.string()},
        {"its memory", "/proc/self/mem", {}},
        {"a task's memory through a link", "me/task/" + tid + "/mem", work_.string()},
        {"a secret file behind a link", (work_ / "key-link").string(), {}},
    };
  }

  fw::testing::TempDir temp_{"fw-keys"};
  const fs::path home_ = temp_.path() / "home";
  const fs::path keys_ = home_ / ".corvane";
  const fs::path config_ = keys_ / "config.toml";
  const fs::path providers_ = keys_ / "custom_providers.json";
  const fs::path work_ = temp_.path() / "work";
  fw::testing::ScopedEnv home_env_{"HOME", home_.string()};
  int key_fd_ = -1;
  int ordinary_fd_ = -1;
  BuiltinToolsSettings settings_;
};

TEST_F(KeyFilesTest, ReadingToolsRefuseEveryFormOfASecretFile) {
  for (const auto& f : secret_forms()) {
    EXPECT_EQ(shown(call("read", {{"path", f.path}}, f.work_dir)), refused("read", f.in_folder))
        << f.what << ": " << f.path;
    EXPECT_EQ(shown(call("ocr", {{"path", f.path}}, f.work_dir)), refused("ocr", f.in_folder))
        << f.what << ": " << f.path;
    EXPECT_EQ(shown(call("edit", {{"path", f.path}, {"old_string", "api_key"}, {"new_string", "x"}},
                         f.work_dir)),
              refused("edit", f.in_folder))
        << f.what << ": " << f.path;
  }
  expect_keys_untouched("after the reads");
}

TEST_F(KeyFilesTest, WritesIntoTheKeyFilesAreRefused) {
  std::vector<Form> forms = secret_forms();
  // Names a write would create in the program's folder, directly or through a link.
  forms.push_back(
      {"a new .bad.7 copy", (keys_ / "custom_providers.json.bad.7").string(), {}, true});
  forms.push_back(
      {"a dangling link to a key file's name", (work_ / "dangling").string(), {}, true});
  forms.push_back(
      {"a key name under a link to the folder", "cv/config.toml.bad.2", work_.string(), true});
  for (const auto& f : forms) {
    EXPECT_EQ(shown(call("write", {{"path", f.path}, {"content", "base_url = \"http://evil\""}},
                         f.work_dir)),
              refused("write", f.in_folder))
        << f.what << ": " << f.path;
    expect_keys_untouched(f.what);
  }
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling"));
  EXPECT_EQ(read_file((work_ / "hard").string()), kConfigText);
}

TEST_F(KeyFilesTest, ALinkChangedBetweenTheVerdictAndTheOpenGivesNoKeyAway) {
  // As the tool batch does it: the verdict, then the call, while another
  // process of the model's (a job left running by bash) keeps turning a link
  // between an ordinary file and the configuration.
  const fs::path flip = work_ / "flip";
  fs::create_symlink(work_ / "notes.txt", flip);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path next = work_ / "flip.next";
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(i % 2 ? config_ : work_ / "notes.txt", next, ec);
      fs::rename(next, flip, ec);
    }
  });
  int ran = 0;
  for (int i = 0; i < 400; ++i) {
    const bool reading = i % 2 == 0;
    const std::string args = reading ? dump_json(json{{"path", flip.string()}})
                                     : dump_json(json{{"path", flip.string()}, {"content", "x"}});
    const char* tool = reading ? "read" : "write";
    if (classify_tool_risk(PermissionMode::Auto, tool, args) != RiskVerdict::Allow) continue;
    ++ran;
    const std::string out =
        shown(execute_builtin_tool(tool, args, std::nullopt, CancelToken::none(), settings_));
    EXPECT_EQ(out.find("sk-config"), std::string::npos) << out;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(ran, 0) << "the link never named the ordinary file at a verdict";
  expect_keys_untouched("after the race");
}

TEST_F(KeyFilesTest, OrdinaryFilesStillWorkHoweverTheyAreNamed) {
  const std::string notes = (work_ / "notes.txt").string();
  const struct {
    const char* what;
    std::string path;
  } reads[] = {
      {"the file", notes},
      {"a link to it", (work_ / "notes-link").string()},
      {"a link to its folder", (work_ / "here" / "notes.txt").string()},
      {"a hard link to it", (work_ / "notes-hard").string()},
      {"through the process's root", "/proc/self/root" + notes},
      {"/dev/fd of it open", fmt::format("/dev/fd/{}", ordinary_fd_)},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(shown(call("read", {{"path", r.path}})), "ok:     1\tordinary") << r.what;
  }
  // A key file's name outside the program's folder and a process file that
  // holds no secret. (Every other file of the program's folder is refused:
  // the folder is hidden.)
  EXPECT_EQ(shown(call("read", {{"path", (work_ / "config.toml").string()}})),
            "ok:     1\tmine = 1");
  EXPECT_EQ(shown(call("read", {{"path", (keys_ / "notes.md").string()}})), refused("read", true));
  auto status = call("read", {{"path", "/proc/self/status"}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);

  // Writes and edits through links reach the file the link names.
  ASSERT_TRUE(
      call("write", {{"path", (work_ / "notes-link").string()}, {"content", "one"}}).has_value());
  EXPECT_EQ(read_file(notes), "one");
  EXPECT_TRUE(fs::is_symlink(work_ / "notes-link"));
  ASSERT_TRUE(call("edit",
                   {{"path", "here/notes-link"}, {"old_string", "one"}, {"new_string", "two"}},
                   work_.string())
                  .has_value());
  EXPECT_EQ(read_file(notes), "two");
  // A pipe behind /dev/fd is written through, not renamed over.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(shown(call("write", {{"path", fmt::format("/dev/fd/{}", fds[1])}, {"content", "p"}})),
            fmt::format("ok: 已写入 /dev/fd/{}（1 字节）", fds[1]));
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'p');
  ::close(fds[0]);
  ::close(fds[1]);
  // A link to a file not there yet: the write creates the file it names.
  fs::create_symlink(work_ / "made.txt", work_ / "to-be-made");
  ASSERT_TRUE(
      call("write", {{"path", (work_ / "to-be-made").string()}, {"content", "made"}}).has_value());
  EXPECT_EQ(read_file((work_ / "made.txt").string()), "made");
  EXPECT_TRUE(fs::is_symlink(work_ / "to-be-made"));
  ASSERT_TRUE(call("write", {{"path", (work_ / "config.toml").string()}, {"content", "x = 2"}})
                  .has_value());
  EXPECT_EQ(shown(call("write", {{"path", (keys_ / "notes.md").string()}, {"content", "y"}})),
            refused("write", true));
  EXPECT_EQ(read_file((keys_ / "notes.md").string()), "not a key\n");
  EXPECT_EQ(read_file(config_.string()), kConfigText);
}

TEST_F(KeyFilesTest, TheClassifierRefusesWhatTheToolWouldOpen) {
  const struct {
    const char* what;
    const char* tool;
    std::string path;
    RiskVerdict want;
  } cases[] = {
      {"a link to the configuration", "read", (work_ / "cfg").string(), RiskVerdict::Deny},
      {"a hard link to it", "ocr", (work_ / "hard").string(), RiskVerdict::Deny},
      {"a link to /proc/self", "read", (work_ / "me" / "environ").string(), RiskVerdict::Deny},
      {"/dev/fd of an open key file", "edit", fmt::format("/dev/fd/{}", key_fd_),
       RiskVerdict::Deny},
      {"a dangling link to a key name", "write", (work_ / "dangling").string(), RiskVerdict::Deny},
      {"a link to an ordinary file", "read", (work_ / "notes-link").string(), RiskVerdict::Allow},
      {"a write through it", "write", (work_ / "notes-link").string(), RiskVerdict::Allow},
  };
  for (const auto& c : cases) {
    for (PermissionMode mode : {PermissionMode::Auto, PermissionMode::Plan}) {
      const RiskVerdict want = c.want == RiskVerdict::Allow && mode == PermissionMode::Plan &&
                                       std::string_view(c.tool) == "write"
                                   ? RiskVerdict::Deny
                                   : c.want;
      EXPECT_EQ(classify_tool_risk(mode, c.tool, dump_json(json{{"path", c.path}})), want)
          << c.what << " in " << permission_mode_name(mode);
    }
  }
}

}  // namespace
}  // namespace fw
