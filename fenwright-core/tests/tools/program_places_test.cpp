// The path tools keep out of the program's places: nothing in its hidden
// folders (its own, the node's where that lies elsewhere) is read, written,
// edited or sent to OCR, however the path reaches it; nothing in or at a
// place that runs later outside the sandbox (the home's start-up files, the
// session's, the user's program folders, .ssh, git's settings), the
// capability folder or the program's own folder is written or edited,
// whether it exists or not. A temporary home with real files.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/scoped_places.h"
#include "testing/temp_dir.h"
#include "testing/user_namespace.h"
#include "tools/executor.h"
#include "tools/program_places.h"
#include "tools/risk.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using fw::testing::read_file;

using fw::testing::ScopedPlaces;

class ProgramPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& folder : {corvane_ / "transcripts", node_ / "llama", work_, home_ / ".config",
                               home_ / ".local" / "bin", home_ / ".ssh", mcp_, app_}) {
      fs::create_directories(folder);
    }
    put(corvane_ / "config.toml", "api_key = \"sk-config\"\n");
    put(events_, "SQLite format 3 every conversation");
    put(transcript_, "{\"role\":\"user\",\"content\":\"a transcript\"}\n");
    put(llama_, "#!/bin/sh\necho the real server\n");
    fs::permissions(llama_, fs::perms(0755));
    put(home_ / ".bashrc", "echo hi\n");
    put(home_ / ".gitconfig", "[user]\n");
    put(work_ / "notes.txt", "ordinary\n");
    fs::create_symlink(corvane_, work_ / "cv");
    fs::create_symlink(node_, work_ / "nd");
    fs::create_symlink(home_, work_ / "home");
    fs::create_hard_link(home_ / ".bashrc", work_ / "bashrc-hard");
    settings_.ai_service_base = "http://127.0.0.1:1";  // nothing listens: no upload can succeed
  }

  static void put(const fs::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ToolOutcome call(const std::string& tool, const json& args) {
    return execute_builtin_tool(tool, dump_json(args), std::nullopt, CancelToken::none(),
                                settings_);
  }
  static std::string shown(const ToolOutcome& r) { return r ? "ok: " + *r : "error: " + r.error(); }
  static std::string hidden_refusal(std::string_view tool, const fs::path& place) {
    return "error: " + fmt::format(kSecretFileRefused, tool) + "\n" +
           fmt::format(kHiddenFolderNote, place.string());
  }
  static std::string run_later_refusal(std::string_view tool, const fs::path& place) {
    return "error: " + fmt::format(kRunLaterRefused, tool, place.string());
  }
  static json args_for(std::string_view tool, const std::string& path) {
    if (tool == "write") return {{"path", path}, {"content", "echo planted"}};
    if (tool == "edit") return {{"path", path}, {"old_string", "e"}, {"new_string", "E"}};
    return {{"path", path}};
  }
  // Every entry under the temporary folder with its content, to show that a
  // refused call changed and created nothing.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(temp_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      const auto& p = it->path();
      std::string line = p.string();
      if (it->is_symlink()) {
        line += " -> " + fs::read_symlink(p).string();
        it.disable_recursion_pending();
      } else if (it->is_regular_file()) {
        line += " = " + read_file(p.string());
      }
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  ProgramPlacesSettings configured() const { return {{corvane_, node_}, {mcp_, app_}}; }

  fw::testing::TempDir temp_{"fw-places"};
  const fs::path home_ = temp_.path() / "home";
  const fs::path corvane_ = home_ / ".corvane";
  const fs::path events_ = corvane_ / "events.db";
  const fs::path transcript_ = corvane_ / "transcripts" / "x.jsonl";
  const fs::path node_ = temp_.path() / "elsewhere" / "node";
  const fs::path llama_ = node_ / "llama" / "llama-server";
  const fs::path work_ = temp_.path() / "work";
  const fs::path mcp_ = temp_.path() / "mcp";
  const fs::path app_ = temp_.path() / "app";
  fw::testing::ScopedEnv home_env_{"HOME", home_.string()};
  BuiltinToolsSettings settings_;
};

TEST_F(ProgramPlacesTest, NoToolReachesAFileOfAHiddenFolderHoweverItIsNamed) {
  const ScopedPlaces places(configured());
  const struct {
    fs::path file;
    fs::path place;
    fs::path folder_link;  // a link in the work folder to the place
  } files[] = {
      {events_, corvane_, work_ / "cv"},
      {transcript_, corvane_, work_ / "cv"},
      {llama_, node_, work_ / "nd"},
  };
  const fs::path cwd = fs::current_path();
  for (const auto& f : files) {
    const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << f.file;
    std::string doubled = f.file.string();
    for (std::size_t at = 0; (at = doubled.find('/', at)) != std::string::npos; at += 2) {
      doubled.insert(at, "/");
    }
    const struct {
      const char* what;
      std::string path;
    } forms[] = {
        {"as it is", f.file.string()},
        {"through a link to its folder",
         (f.folder_link / f.file.lexically_relative(f.place)).string()},
        {"up and down with ..", (work_ / ".." / f.file.lexically_relative(temp_.path())).string()},
        {"doubled slashes", doubled},
        {"through the process's root", "/proc/self/root" + f.file.string()},
        {"through the process's folder",
         "/proc/self/cwd/" + f.file.lexically_relative(cwd).string()},
        {"/dev/fd of an open descriptor", fmt::format("/dev/fd/{}", fd)},
        {"/proc/<pid>/fd of an open descriptor", fmt::format("/proc/{}/fd/{}", ::getpid(), fd)},
    };
    for (const auto& form : forms) {
      for (const std::string tool : {"read", "ocr", "edit", "write"}) {
        const auto before = snapshot();
        const std::string args = dump_json(args_for(tool, form.path));
        const std::string what =
            fmt::format("{} of {} {}: {}", tool, f.file.filename().string(), form.what, form.path);
        EXPECT_EQ(classify_tool_risk(PermissionMode::Auto, tool, args), RiskVerdict::Deny) << what;
        EXPECT_EQ(path_call_hidden_folder(tool, args, std::nullopt), f.place.string()) << what;
        EXPECT_EQ(shown(call(tool, args_for(tool, form.path))), hidden_refusal(tool, f.place))
            << what;
        EXPECT_EQ(snapshot(), before) << what;
      }
    }
    ::close(fd);
  }
  // A file not there is refused as one that is: the answer says nothing of
  // what the folder holds.
  EXPECT_EQ(shown(call("read", {{"path", (corvane_ / "transcripts" / "none.jsonl").string()}})),
            hidden_refusal("read", corvane_));
  // Nor is a folder made there for a refused write.
  EXPECT_EQ(shown(call("write", args_for("write", (corvane_ / "new" / "x.sh").string()))),
            hidden_refusal("write", corvane_));
  EXPECT_FALSE(fs::exists(corvane_ / "new"));
  // Outside the hidden folders the tools work, and no note is given.
  EXPECT_EQ(shown(call("read", {{"path", (work_ / "notes.txt").string()}})), "ok:     1\tordinary");
  EXPECT_EQ(path_call_hidden_folder(
                "read", dump_json(json{{"path", (work_ / "notes.txt").string()}}), std::nullopt),
            std::nullopt);
  EXPECT_EQ(
      path_call_hidden_folder("bash", dump_json(json{{"path", events_.string()}}), std::nullopt),
      std::nullopt);
}

TEST_F(ProgramPlacesTest, WriteAndEditRefuseEveryPlaceThatRunsLaterAndCreateNothing) {
  const ScopedPlaces places(configured());
  fs::create_directories(home_ / ".config" / "git");
  const struct {
    const char* what;
    std::string path;
    fs::path place;       // none: the write is done
    bool secret = false;  // refused first as a secret, whatever the place
  } cases[] = {
      {"an existing start-up file", (home_ / ".bashrc").string(), home_ / ".bashrc"},
      {"a missing start-up file", (home_ / ".bash_profile").string(), home_ / ".bash_profile"},
      {"a file in a missing start-up folder", (home_ / ".config/fish/config.fish").string(),
       home_ / ".config/fish"},
      {"deeper in a missing session folder", (home_ / ".config/systemd/user/x.service").string(),
       home_ / ".config/systemd"},
      {"a missing start-up folder itself", (home_ / ".config/autostart/").string(),
       home_ / ".config/autostart"},
      {"a program folder on PATH", (home_ / ".local/bin/bwrap").string(), home_ / ".local/bin"},
      {"a missing program folder", (home_ / "bin/ls").string(), home_ / "bin"},
      {"the keys ssh lets in", (home_ / ".ssh/authorized_keys").string(), home_ / ".ssh", true},
      {"git's settings", (home_ / ".gitconfig").string(), home_ / ".gitconfig"},
      {"git's settings folder", (home_ / ".config/git/config").string(), home_ / ".config/git"},
      {"through a link to the home", (work_ / "home/.bashrc").string(), home_ / ".bashrc"},
      {"through a missing folder and ..", (home_ / "new/../.zshrc").string(), home_ / ".zshrc"},
      {"a hard link of a start-up file", (work_ / "bashrc-hard").string(), home_ / ".bashrc"},
      {"a capability beside the program", (mcp_ / "pdf/pdf").string(), mcp_},
      {"a file beside the program", (app_ / "corvane-desktop").string(), app_},
      {"a name that only begins like one", (home_ / ".bashrc.bak").string(), {}},
      {"a folder that only begins like one", (home_ / ".config/fishy/x").string(), {}},
      {"a start-up name outside the home", (work_ / ".bashrc").string(), {}},
  };
  for (const auto& c : cases) {
    const auto before = snapshot();
    const std::string args = dump_json(args_for("write", c.path));
    if (c.place.empty()) {
      EXPECT_EQ(classify_tool_risk(PermissionMode::Auto, "write", args), RiskVerdict::Allow)
          << c.what;
      EXPECT_TRUE(call("write", args_for("write", c.path)).has_value()) << c.what;
      continue;
    }
    EXPECT_EQ(classify_tool_risk(PermissionMode::Auto, "write", args), RiskVerdict::Deny) << c.what;
    EXPECT_EQ(path_call_hidden_folder("write", args, std::nullopt), std::nullopt) << c.what;
    const auto want = [&](std::string_view tool) {
      return c.secret ? "error: " + fmt::format(kSecretFileRefused, tool)
                      : run_later_refusal(tool, c.place);
    };
    EXPECT_EQ(shown(call("write", args_for("write", c.path))), want("write")) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
    // edit reads what is there (these are not hidden) and may not write it.
    const auto edited = call("edit", args_for("edit", c.path));
    if (fs::exists(c.path)) {
      EXPECT_EQ(shown(edited), want("edit")) << c.what;
    } else {
      EXPECT_FALSE(edited.has_value()) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  EXPECT_EQ(shown(call("read", {{"path", (home_ / ".bashrc").string()}})), "ok:     1\techo hi");
}

TEST_F(ProgramPlacesTest, UnconfiguredThePlacesAreTheProgramsOwn) {
  // Before the desktop says where its folders are: the configuration's
  // folder is hidden, the capability folder and the folder of the running
  // executable are only read.
  const ScopedPlaces places(std::nullopt);
  const fw::testing::ScopedEnv capabilities("FENWRIGHT_MCP_DIR", mcp_.string());
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path node_inside = corvane_ / "node" / "llama" / "llama-server";
  fs::create_directories(node_inside.parent_path());
  put(node_inside, "#!/bin/sh\n");
  const struct {
    const char* what;
    std::string path;
    std::string want;
  } cases[] = {
      {"the capability folder", (mcp_ / "pdf" / "pdf").string(), run_later_refusal("write", mcp_)},
      {"beside the executable", (beside / "planted-by-a-test").string(),
       run_later_refusal("write", beside)},
      {"the node's server in the program's folder", node_inside.string(),
       hidden_refusal("write", corvane_)},
  };
  for (const auto& c : cases) {
    const auto before = snapshot();
    EXPECT_EQ(shown(call("write", args_for("write", c.path))), c.want) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  EXPECT_FALSE(fs::exists(mcp_ / "pdf")) << "a refused write creates no folder";
  EXPECT_FALSE(fs::exists(beside / "planted-by-a-test"));
}

TEST_F(ProgramPlacesTest, AFileSwappedBetweenTheCheckAndTheInPlaceOpenIsNotWritten) {
  // A pipe is written in place, not renamed over. While the tool runs,
  // another process of the model's keeps putting a pipe and a hard link of a
  // key file or a start-up file at the same name, so that what was checked
  // (the pipe) is not what the in-place write opens.
  const ScopedPlaces places(configured());
  const fs::path config = corvane_ / "config.toml";
  const fs::path swap = work_ / "swap";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path next = work_ / "swap.next";
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      if (i % 2 == 0) {
        ::mkfifo(next.c_str(), 0600);
      } else {
        fs::create_hard_link(i % 4 == 1 ? config : home_ / ".bashrc", next, ec);
      }
      fs::rename(next, swap, ec);
    }
  });
  // A reader keeps the pipe's open from failing at once.
  const auto untouched = [&] {
    return read_file(config.string()) == "api_key = \"sk-config\"\n" &&
           read_file((home_ / ".bashrc").string()) == "echo hi\n";
  };
  for (int i = 0; i < 800 && untouched(); ++i) {
    const int reader = ::open(swap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    (void)call("write", {{"path", swap.string()}, {"content", "planted"}});
    if (reader >= 0) ::close(reader);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_file(config.string()), "api_key = \"sk-config\"\n");
  EXPECT_EQ(read_file((home_ / ".bashrc").string()), "echo hi\n");
}

TEST_F(ProgramPlacesTest, AProgramFolderBehindALinkIsJudgedByTheFolderItself) {
  // The home's program folder is a link to where it really lies: a new key
  // file's name or any other file there is refused by either path.
  const fs::path real = temp_.path() / "real-corvane";
  fs::rename(corvane_, real);
  fs::create_symlink(real, corvane_);
  const ScopedPlaces places(std::nullopt);
  for (const fs::path& folder : {corvane_, real, work_ / "cv"}) {
    for (const char* name : {"config.toml.bad.5", "custom_providers.json", "events.db"}) {
      const std::string path = (folder / name).string();
      const auto before = snapshot();
      EXPECT_EQ(shown(call("write", args_for("write", path))), hidden_refusal("write", corvane_))
          << path;
      EXPECT_EQ(snapshot(), before) << path;
    }
    EXPECT_EQ(shown(call("read", {{"path", (folder / "events.db").string()}})),
              hidden_refusal("read", corvane_))
        << folder;
  }
}

TEST_F(ProgramPlacesTest, AnotherMountOfAHiddenFolderIsTheSameFolder) {
  // The same folder bound at another path: its text names nothing of the
  // program's, its folder is the program's folder.
  const ScopedPlaces places(configured());
  const fs::path bound = temp_.path() / "bound";
  fs::create_directories(bound);
  const auto run = fw::testing::run_with_own_mounts([&]() -> std::string {
    if (::mount(corvane_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind: ") + std::strerror(errno);
    }
    return shown(call("read", {{"path", (bound / "events.db").string()}})) + "|" +
           shown(call("write", args_for("write", (bound / "transcripts" / "y.jsonl").string())));
  });
  if (!run.entered) GTEST_SKIP() << "no user namespace here: " << run.output;
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, hidden_refusal("read", corvane_) + "|" + hidden_refusal("write", corvane_));
  EXPECT_FALSE(fs::exists(corvane_ / "transcripts" / "y.jsonl"));
}

}  // namespace
}  // namespace fw
