// Start-up resolution: which configuration, provider, key, model, store and
// custom providers a start ends up with, and the fatal stop when no store
// opens.
#include "app/startup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "agent_loop/runtime.h"
#include "app/custom_providers.h"
#include "app/private_files.h"
#include "base/log.h"
#include "event_store/event_store.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/user_namespace.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

using fw::testing::read_file;


std::string provider_toml(std::string_view default_name, std::string_view name,
                          std::string_view key, std::string_view models) {
  return "default_provider = \"" + std::string(default_name) + "\"\n\n[[providers]]\nname = \"" +
         std::string(name) + "\"\nbase_url = \"https://p.example/v1\"\napi_key = \"" +
         std::string(key) + "\"\nmodels = [" + std::string(models) + "]\n";
}

// Every case runs in a folder of its own: home/, profile/ and cwd/ (the
// working directory during the case).
class Startup : public testing::Test {
 protected:
  void SetUp() override { old_cwd_ = fs::current_path(); }
  void TearDown() override { fs::current_path(old_cwd_); }
  fs::path fresh(const std::string& name) {
    fs::path d = root_.path() / name;
    fs::create_directories(d / "home");
    fs::create_directories(d / "profile");
    fs::create_directories(d / "cwd");
    fs::current_path(d / "cwd");
    return d;
  }
  fw::testing::TempDir root_{"cv-startup"};
  fs::path old_cwd_;
  // Each test's settings of these are given back at its end.
  fw::testing::ScopedEnv home_env_{"HOME"};
  fw::testing::ScopedEnv profile_env_{"USERPROFILE"};
  fw::testing::ScopedEnv key_env_{"CORVANE_KEY"};
};

enum class Home { Set, Empty, ProfileOnly, Neither };

TEST_F(Startup, ResolutionTable) {
  struct Case {
    std::string name;
    Home home;
    // Where the config goes, relative to the case folder ("" = nowhere), and
    // its text ("<dir>" = a folder named config.toml).
    std::string config_at;
    std::string config;
    std::optional<std::string> env_key;
    std::string want_provider, want_base, want_key, want_model;
    fs::path want_config;  // relative to the case folder unless it starts with "."
  };
  const std::string hosted(fw::hosted_base_url());
  const std::string p = "https://p.example/v1";
  const std::string good = provider_toml("corvane", "corvane", "cfg-key", "\"m1\", \"m2\"");
  const Case cases[] = {
      {"HOME wins over USERPROFILE", Home::Set, "home/.corvane/config.toml", good, "env",
       "corvane", p, "cfg-key", "m1", "home/.corvane/config.toml"},
      {"USERPROFILE when HOME is unset", Home::ProfileOnly, "profile/.corvane/config.toml", good,
       std::nullopt, "corvane", p, "cfg-key", "m1", "profile/.corvane/config.toml"},
      {"an empty HOME counts: the folder is relative", Home::Empty, "cwd/.corvane/config.toml",
       good, std::nullopt, "corvane", p, "cfg-key", "m1", ".corvane/config.toml"},
      {"neither set: the working directory", Home::Neither, "cwd/.corvane/config.toml", good,
       std::nullopt, "corvane", p, "cfg-key", "m1", "./.corvane/config.toml"},
      {"no config file: built-in default, key from the environment", Home::Set, "", "", "envkey",
       "corvane", hosted, "envkey", "vane-lite", "home/.corvane/config.toml"},
      {"invalid TOML: built-in default", Home::Set, "home/.corvane/config.toml", "x = = 1",
       std::nullopt, "corvane", hosted, "", "vane-lite", "home/.corvane/config.toml"},
      {"a folder named config.toml: built-in default", Home::Set, "home/.corvane/config.toml",
       "<dir>", "k2", "corvane", hosted, "k2", "vane-lite", "home/.corvane/config.toml"},
      {"default provider names no entry: the built-in hosted provider", Home::Set,
       "home/.corvane/config.toml", provider_toml("other", "corvane", "cfg-key", "\"m1\""), "k3",
       "corvane", hosted, "k3", "vane-lite", "home/.corvane/config.toml"},
      {"provider names match byte for byte", Home::Set, "home/.corvane/config.toml",
       provider_toml("Corvane", "corvane", "cfg-key", "\"m1\""), std::nullopt, "corvane", hosted,
       "", "vane-lite", "home/.corvane/config.toml"},
      {"a key of blanks is the key; the environment is not read", Home::Set,
       "home/.corvane/config.toml", provider_toml("corvane", "corvane", "   ", "\"m1\""), "env",
       "corvane", p, "   ", "m1", "home/.corvane/config.toml"},
      {"an empty CORVANE_KEY gives the empty key", Home::Set, "home/.corvane/config.toml",
       provider_toml("corvane", "corvane", "", "\"m1\""), "", "corvane", p, "", "m1",
       "home/.corvane/config.toml"},
      {"a CORVANE_KEY that is not UTF-8 counts as unset", Home::Set, "home/.corvane/config.toml",
       provider_toml("corvane", "corvane", "", "\"m1\""), "k\xff", "corvane", p, "", "m1",
       "home/.corvane/config.toml"},
      {"an empty model list gives vane-lite", Home::Set, "home/.corvane/config.toml",
       provider_toml("corvane", "corvane", "k", ""), std::nullopt, "corvane", p, "k",
       "vane-lite", "home/.corvane/config.toml"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = fresh("case" + std::to_string(i++));
    if (!c.config_at.empty()) {
      if (c.config == "<dir>") fs::create_directories(d / c.config_at);
      else write(d / c.config_at, c.config);
    }
    home_env_.set(c.home == Home::Set     ? std::optional((d / "home").string())
                    : c.home == Home::Empty ? std::optional(std::string())
                                            : std::nullopt);
    profile_env_.set(c.home == Home::Neither ? std::nullopt
                                                   : std::optional((d / "profile").string()));
    key_env_.set(c.env_key);

    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->provider.name, c.want_provider);
    EXPECT_EQ(v->provider.base_url, c.want_base);
    EXPECT_EQ(v->api_key, c.want_key);
    EXPECT_EQ(v->model, c.want_model);
    fs::path want = c.want_config.string().starts_with(".") ? c.want_config : d / c.want_config;
    EXPECT_EQ(v->config_file, want);
    // The store is events.db beside the configuration when its folder
    // exists (start-up makes it under a known home), else corvane.db in the
    // working directory.
    bool folder = fs::is_directory(v->config_file.parent_path());
    if (c.home == Home::Set || c.home == Home::ProfileOnly) {
      EXPECT_TRUE(folder);
    }
    EXPECT_EQ(v->store.path, folder ? v->config_file.parent_path() / kStoreFile
                                    : fs::path(kFallbackStoreFile));
    EXPECT_TRUE(fs::exists(v->store.path));
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The first start makes the private folder before the store opens, so its
// conversations are in events.db there and the next start finds them.
TEST_F(Startup, FirstStartMakesThePrivateFolderAndTheNextStartFindsItsSessions) {
  fs::path d = fresh("store");
  home_env_.set((d / "home").string());
  const fs::path folder = d / "home" / ".corvane";
  const mode_t saved = ::umask(022);
  {
    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->store.path, folder / kStoreFile);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / kStoreFile), 0600u);
    EXPECT_EQ(mode_of(folder / "transcripts"), 0700u);
    EXPECT_FALSE(fs::exists(d / "cwd" / kFallbackStoreFile));
    EXPECT_FALSE(fs::exists(folder / "config.toml")) << "nothing is written";
    ASSERT_TRUE(fw::create_session(*v->store.store, "first-run", std::nullopt, "a", std::nullopt));
  }
  // Whatever else makes the folder during the first run (the node's
  // folders, a saved key) changes nothing for the next start.
  fs::create_directories(folder / "node" / "models");
  auto again = resolve_startup();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->store.path, folder / kStoreFile);
  auto sessions = fw::list_active_sessions(*again->store.store);
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, "first-run");
  EXPECT_EQ(::umask(saved), 022) << "start-up leaves the umask as it was";
}

TEST_F(Startup, AnExistingFolderOfTheUserIsMadeOwnerOnly) {
  fs::path d = fresh("narrow");
  home_env_.set((d / "home").string());
  const fs::path folder = d / "home" / ".corvane";
  fs::create_directories(folder / "node");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto v = resolve_startup();
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(v->store.path, folder / kStoreFile);
}

// Without a known home folder nothing is created: the store falls back to
// corvane.db in the working directory, as it does when the folder cannot
// be made.
TEST_F(Startup, WithoutAHomeFolderTheStoreFallsBackToTheWorkingDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  const Case cases[] = {
      {"HOME empty", [this](const fs::path&) { home_env_.set(""); }},
      {"HOME and USERPROFILE unset",
       [this](const fs::path&) {
         home_env_.set(std::nullopt);
         profile_env_.set(std::nullopt);
       }},
      {"HOME names no folder", [this](const fs::path& d) { home_env_.set((d / "gone").string()); }},
      {"a file where the folder would be",
       [this](const fs::path& d) {
         home_env_.set((d / "home").string());
         write(d / "home" / ".corvane", "x");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = fresh("nohome" + std::to_string(i++));
    profile_env_.set((d / "profile").string());
    c.arrange(d);
    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->store.path, fs::path(kFallbackStoreFile));
    EXPECT_EQ(mode_of(d / "cwd" / kFallbackStoreFile), 0600u);
    EXPECT_FALSE(fs::exists(d / "cwd" / ".corvane"));
    EXPECT_FALSE(fs::exists(d / "gone"));
  }
}

// events.db that the user may not write is a failed open, so start-up takes
// the fallback store (whose writes work) instead of a store that lists the
// old sessions and silently keeps nothing. Root writes a 0444 file anyway,
// so the start runs in a user namespace, where it cannot.
TEST_F(Startup, AStoreThatCanOnlyBeReadFallsBackToTheWorkingDirectory) {
  fs::path d = fresh("readonly");
  home_env_.set((d / "home").string());
  const fs::path primary = d / "home" / ".corvane" / kStoreFile;
  {
    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    ASSERT_EQ(v->store.path, primary);
    ASSERT_TRUE(fw::create_session(*v->store.store, "old", std::nullopt, "a", std::nullopt));
  }
  fs::permissions(primary, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto run = fw::testing::run_in_user_namespace([] {
    auto v = resolve_startup();
    if (!v) return "no start: " + v.error();
    auto made = fw::create_session(*v->store.store, "new", std::nullopt, "a", std::nullopt);
    auto listed = fw::list_active_sessions(*v->store.store);
    std::string ids;
    for (const auto& s : listed.value_or(std::vector<fw::SessionSummary>{})) ids += s.id + ",";
    return v->store.path.string() + "|" + (made ? "stored" : made.error()) + "|" + ids;
  });
  if (!run.entered) GTEST_SKIP() << "no user namespace here: " << run.output;
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, std::string(kFallbackStoreFile) + "|stored|new,");
  EXPECT_TRUE(fs::exists(d / "cwd" / kFallbackStoreFile));
}

// A FIFO where config.toml should be is a broken file: start-up goes on at
// once with the built-in provider instead of waiting for a writer.
TEST_F(Startup, AFifoAsTheConfigurationDoesNotHoldStartUp) {
  fs::path d = fresh("fifo");
  home_env_.set((d / "home").string());
  key_env_.set(std::nullopt);
  const fs::path config = d / "home" / ".corvane" / "config.toml";
  fs::create_directories(config.parent_path());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  auto started = std::async(std::launch::async, [] { return resolve_startup(); });
  if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the waiting open through, so the test ends with its failure.
    const int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "start-up waited on the FIFO";
  }
  auto v = started.get();
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->provider.base_url, fw::hosted_base_url());
  EXPECT_EQ(v->model, kFallbackModel);
}

TEST_F(Startup, CustomProvidersAreReadButNeverRewritten) {
  fs::path d = fresh("custom");
  home_env_.set((d / "home").string());
  fs::path file = d / "home" / ".corvane" / "custom_providers.json";
  const std::vector<CustomProvider> two = {{"a", "http://127.0.0.1:1/v1", "", "m"},
                                           {"b", "http://127.0.0.1:2/v1", "k", "n"}};
  struct Case {
    std::string text;
    std::vector<CustomProvider> want;
  };
  const Case cases[] = {
      {custom_providers_to_json(two), two},
      {"[]", {}},
      {"\xEF\xBB\xBF" + custom_providers_to_json(two), {}},
      {custom_providers_to_json(two) + " x", {}},
      {R"([{"name":"a","base_url":"u","api_key":""}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(file, c.text);
    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->custom_providers, c.want);
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST_F(Startup, TheStateCarriesTheResolvedValuesAndTheGivenSettings) {
  fs::path d = fresh("state");
  home_env_.set((d / "home").string());
  key_env_.set(std::nullopt);
  write(d / "home" / ".corvane" / "config.toml",
        provider_toml("p", "p", "cvn-k", R"("m1", "m2")"));
  write(d / "home" / ".corvane" / "custom_providers.json",
        custom_providers_to_json({{"c", "http://127.0.0.1:1/v1", "", "m"}}));
  auto v = resolve_startup();
  ASSERT_TRUE(v.has_value()) << v.error();
  DesktopSettings settings;
  settings.web_app_origin = "http://127.0.0.1:5";
  auto state = startup_desktop_state(*v, settings);
  EXPECT_EQ(state->api_base, "https://p.example/v1");
  EXPECT_EQ(state->api_key.get(), "cvn-k");
  EXPECT_EQ(state->model.get(), "m1");
  EXPECT_EQ(state->default_model, "m1");
  EXPECT_EQ(state->runtime->llm.base_url, "https://p.example/v1");
  EXPECT_EQ(state->runtime->llm.api_key, "cvn-k");
  EXPECT_EQ(state->runtime->llm.model, "m1");
  EXPECT_EQ(state->custom_providers.get().size(), 1u);
  EXPECT_EQ(state->settings.config_file, d / "home" / ".corvane" / "config.toml");
  EXPECT_EQ(state->settings.web_app_origin, "http://127.0.0.1:5");
  EXPECT_FALSE(state->current_session.get().has_value());
}

TEST_F(Startup, NoStoreIsAFatalStopWithStatus101) {
  fs::path d = fresh("fatal");
  home_env_.set((d / "home").string());
  // Neither store can open: a file where the application folder would be,
  // and a folder where the fallback file would be.
  write(d / "home" / ".corvane", "x");
  fs::create_directories(d / "cwd" / kFallbackStoreFile);
  EXPECT_EXIT(
      {
        auto v = resolve_startup();
        if (!v) fatal_stop(v.error());
        std::_Exit(0);
      },
      testing::ExitedWithCode(kFatalExitStatus), "^failed to open event store: .+\n$");
}

// A damaged events.db is a store that cannot be opened: start-up takes the
// fallback and says so, once in the log at once, and in the notice the
// first turn sends (the store that failed, why, and the full path of the
// store in use). A start on events.db says nothing.
TEST_F(Startup, TheFallbackStoreIsSaidInTheLogAndInTheNotice) {
  fs::path d = fresh("damaged");
  home_env_.set((d / "home").string());
  const fs::path primary = d / "home" / ".corvane" / kStoreFile;
  {
    fw::log::CaptureSink logs;
    auto v = resolve_startup();
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->store.path, primary);
    EXPECT_FALSE(v->store.fallback_notice.has_value());
    auto state = startup_desktop_state(*v, DesktopSettings{});
    EXPECT_TRUE(state->start_notices.get().empty());
    EXPECT_FALSE(logs.contains(fw::log::kDesktop, "could not be opened"));
  }
  ASSERT_TRUE(fs::remove(primary));
  write(primary, std::string(4096, 'x'));  // not a database

  fw::log::CaptureSink logs;
  auto v = resolve_startup();
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->store.path, fs::path(kFallbackStoreFile));
  ASSERT_TRUE(v->store.fallback_notice.has_value());
  const std::string notice = *v->store.fallback_notice;
  const std::string head = "对话记录库 " + primary.string() + " 无法打开（";
  const std::string tail = "），本次对话保存在 " + (d / "cwd" / kFallbackStoreFile).string();
  EXPECT_TRUE(notice.starts_with(head)) << notice;
  EXPECT_TRUE(notice.ends_with(tail)) << notice;
  const std::string reason =
      notice.substr(head.size(), notice.size() - head.size() - tail.size());
  EXPECT_NE(reason.find("not a database"), std::string::npos) << reason;
  std::size_t said = 0;
  for (const auto& r : logs.records())
    if (r.target == fw::log::kDesktop &&
        r.text == fmt::format(kStoreFallbackLog, primary.string(), reason,
                              (d / "cwd" / kFallbackStoreFile).string()))
      ++said;
  EXPECT_EQ(said, 1u);
  // The state carries it for the first turn (agent_run's tests send it).
  auto state = startup_desktop_state(*v, DesktopSettings{});
  EXPECT_EQ(state->start_notices.get(), std::vector<std::string>{notice});
}

// Rewrites killed part-way (here by the file-size signal, whose default
// ends the process in the middle of its write) leave their temporary file,
// with the new key in it, beside config.toml and custom_providers.json. The
// next start removes those, and nothing else: only regular files of the
// rewrite's own names, only in the application folder, never through a link.
TEST_F(Startup, TheTemporariesOfKilledRewritesAreRemovedAndNothingElse) {
  fs::path d = fresh("stray");
  home_env_.set((d / "home").string());
  const fs::path folder = d / "home" / ".corvane";
  fs::create_directories(folder);
  for (const char* file : {"config.toml", "custom_providers.json"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      (void)write_private_file(folder / file, "api_key = \"cvn-the-new-key-that-must-not-stay\"\n");
      std::_Exit(0);  // not reached: the write past the limit ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  auto strays = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  };
  ASSERT_EQ(strays().size(), 2u) << "the killed rewrites left nothing to remove";

  // Names and things that are not a killed rewrite's own.
  const std::string id = "0f8e4b2a-9c1d-4e3f-8a7b-6c5d4e3f2a1b";
  const std::vector<std::string> kept_files = {
      ".config.toml.not-an-id.tmp",
      ".config.toml." + std::string("0F8E4B2A-9C1D-4E3F-8A7B-6C5D4E3F2A1B") + ".tmp",
      ".config.toml." + id + ".tmp.x",
      "config.toml." + id + ".tmp",
      ".other.json." + id + ".tmp",
      ".config.toml.bad." + id + ".tmp",
      ".custom_providers.json." + id,
  };
  for (const auto& name : kept_files) write(folder / name, "keep");
  write(d / "outside", "the link's target");
  const std::string link = ".config.toml.1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.tmp";
  fs::create_symlink(d / "outside", folder / link);
  const std::string sub = ".custom_providers.json.1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.tmp";
  fs::create_directories(folder / sub);
  write(folder / "node" / (".config.toml." + id + ".tmp"), "a folder below");
  write(d / "cwd" / (".config.toml." + id + ".tmp"), "the working directory");

  fw::log::CaptureSink logs;
  auto v = resolve_startup();
  ASSERT_TRUE(v.has_value()) << v.error();
  std::vector<std::string> left = strays();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {".config.toml." + std::string("0F8E4B2A-9C1D-4E3F-8A7B-6C5D4E3F2A1B") + ".tmp",
                                   ".config.toml.not-an-id.tmp", ".other.json." + id + ".tmp",
                                   ".config.toml.bad." + id + ".tmp", "config.toml." + id + ".tmp",
                                   link, sub};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  for (const auto& name : kept_files) EXPECT_EQ(read_file(folder / name), "keep") << name;
  EXPECT_TRUE(fs::is_symlink(folder / link));
  EXPECT_EQ(read_file(d / "outside"), "the link's target");
  EXPECT_TRUE(fs::is_directory(folder / sub));
  EXPECT_TRUE(fs::exists(folder / "node" / (".config.toml." + id + ".tmp")));
  EXPECT_TRUE(fs::exists(d / "cwd" / (".config.toml." + id + ".tmp")));
  EXPECT_TRUE(logs.contains(fw::log::kDesktop, "[startup] removed 2 temporary file(s)"));
  // Start-up writes neither file: the lock files exist only because the
  // killed rewrites' temporaries were there to remove.
  EXPECT_FALSE(fs::exists(folder / "config.toml"));
  EXPECT_FALSE(fs::exists(folder / "custom_providers.json"));
}

// A running instance's rewrite holds the file's lock: start-up leaves the
// temporaries of that file alone while it cannot have the lock.
TEST_F(Startup, ARewriteUnderWayInAnotherInstanceKeepsItsTemporary) {
  fs::path d = fresh("underway");
  const fs::path folder = d / "home" / ".corvane";
  const std::string temp = ".custom_providers.json.1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.tmp";
  write(folder / temp, "being written");
  auto held = FileLock::take(folder / "custom_providers.json", std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value()) << held.error().text;
  const std::vector<std::string> names = {"config.toml", "custom_providers.json"};
  // flock belongs to the open file: another descriptor of this process is refused too.
  EXPECT_EQ(remove_stray_temporaries(folder, names, std::chrono::milliseconds(50)), 0u);
  EXPECT_TRUE(fs::exists(folder / temp));
  held = std::unexpected(FileLock::Error{});
  EXPECT_EQ(remove_stray_temporaries(folder, names, std::chrono::milliseconds(50)), 1u);
  EXPECT_FALSE(fs::exists(folder / temp));
}

TEST(StartupContext, BuiltOnItsOwnThreadWithTheWindowDeclared) {
  auto ctx = build_context_on_thread(shell::embedded_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, "Corvane");
  EXPECT_EQ(ctx->window.width, 980);
  EXPECT_EQ(ctx->window.height, 720);
  EXPECT_EQ(ctx->window.min_width, 720);
  EXPECT_EQ(ctx->window.min_height, 480);
  EXPECT_EQ(ctx->package.identifier, "com.corvane.app");
  EXPECT_FALSE(ctx->bridge_script.empty());
  ASSERT_EQ(ctx->assets.by_path.size(), 1u);
  auto page = shell::load_asset(ctx->assets, "index.html");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->size(), ctx->assets.by_path.at("/index.html").size);
  EXPECT_NE(page->find("<script"), std::string::npos);
  EXPECT_FALSE(shell::load_asset(ctx->assets, "/other.html").has_value());
}

}  // namespace
}  // namespace corvane::app
