/*
 * Exercises the commands that save the API key, choose the model and report configuration and
 * account, calling them directly on a DesktopState with no window. The key tests run save_api_key
 * over a temporary home and compare what must agree afterwards: the result, the key in memory and
 * the content of config.toml. Expected files are built with config_template, whose exact text is
 * pinned first, so the later comparisons rest on that test. A refused save must leave the key in
 * memory as it was. The remaining tests check the replies of get_config and get_account, and the
 * string function api_root.
 */
#include "app/config_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/custom_providers.h"
#include "app/private_files.h"
#include "app_fixture.h"
#include "config/config.h"

namespace corvane::app {
namespace {

using testing::make_test_state;
using testing::read_file;
using testing::TempDir;
using testing::write_text;

TEST(ConfigTemplate, IsTheSevenLinesWithEscapedValues) {
  EXPECT_EQ(config_template("https://api.test/v1", "cvn-abc"),
            "default_provider = \"corvane\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"corvane\"\n"
            "base_url = \"https://api.test/v1\"\n"
            "api_key = \"cvn-abc\"\n"
            "models = [\"vane-lite\", \"deepseek-v4-flash\", \"vane-pro\"]\n");
  EXPECT_NE(config_template("u", "cvn-\"q\\\t\x01\x7f").find(
                "api_key = \"cvn-\\\"q\\\\\\t\\u0001\\u007F\"\n"),
            std::string::npos);
}

TEST(KeyCommands, SaveApiKeyChecksTheFormAndWritesTheTemplate) {
  // The prefix and the host in this message are the ones make_test_state puts in the settings, so
  // the two must change together.
  const std::string form = "key 应以 cvn- 开头(在 www.corvane.test/app/keys 创建)";
  struct Case {
    std::string key;
    std::optional<std::string> stored;  // none: the key-form message
  };
  // Blanks around the key are trimmed before the prefix is compared, so " \n cvn-good\r\n\t" is
  // stored as "cvn-good". The prefix alone is enough, but it must stand at the very start and in
  // lower case.
  const Case cases[] = {
      {" \n cvn-good\r\n\t", "cvn-good"},
      {"cvn-", "cvn-"},
      {"cvn-\"quoted\\", "cvn-\"quoted\\"},
      {"cvn", std::nullopt},
      {"CVN-upper", std::nullopt},
      {"xcvn-", std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home for each case: a file left by an accepted key would break the check that a
    // refused one creates nothing.
    TempDir home;
    auto state = make_test_state(home.path(), "https://api.test/v1");
    const auto file = home.path() / ".corvane" / "config.toml";
    auto r = save_api_key(state, c.key);
    if (!c.stored) {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_EQ(r.error(), form);
      EXPECT_FALSE(std::filesystem::exists(file)) << c.key;
      EXPECT_EQ(state->api_key.get(), "");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(state->api_key.get(), *c.stored);
    EXPECT_EQ(read_file(file), config_template("https://api.test/v1", *c.stored));
    // Start-up reads the same key back.
    auto cfg = fw::load_config(file);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    const auto* p = fw::default_provider_config(*cfg);
    ASSERT_NE(p, nullptr);
    // The round trip shows that the writer's escapes and the loader agree: the key with a quote
    // and a backslash comes back unchanged.
    EXPECT_EQ(p->api_key, *c.stored);
    EXPECT_EQ(p->base_url, "https://api.test/v1");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The key is stored as plain text, so only the owner may read the file or enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(KeyCommands, SavingReplacesAnyEarlierConfiguration) {
  TempDir home;
  auto state = make_test_state(home.path(), "https://api.test/v1");
  const auto file = home.path() / ".corvane" / "config.toml";
  write_text(file,
             "default_provider = \"other\"\napproval_policy = \"never\"\n"
             "[[providers]]\nname = \"other\"\nbase_url = \"http://x\"\nmodels = []\n");
  ASSERT_TRUE(save_api_key(state, "cvn-new"));
  // Comparing the whole file proves that nothing is merged: the other provider and approval_policy
  // are both gone.
  EXPECT_EQ(read_file(file), config_template("https://api.test/v1", "cvn-new"));
  // The reply says only that a key exists, never the key itself.
  EXPECT_EQ(fw::dump_json(*get_config(state)),
            R"({"base_url":"https://api.test/v1","has_api_key":true,"key_page_host":"www.corvane.test",)"
            R"("key_prefix":"cvn-","model":"vane-lite","web_app_origin":"https://www.corvane.test"})");
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link would be judged by its own mode and not by its
  // target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A config.toml that start-up could not use (so it ran on the defaults) is
// the user's, not the program's: the rewrite keeps it as config.toml.bad, or
// the first free ".bad.N", owner-only, before writing the template.
TEST(KeyCommands, AnUnusableConfigurationIsKeptBeforeTheRewrite) {
  TempDir home;
  using namespace std::string_literals;
  auto state = make_test_state(home.path(), "https://api.test/v1");
  const auto file = home.path() / ".corvane" / "config.toml";
  // Each text fails to load for a different reason, the first through a string that is never
  // closed. The s suffix on the last one keeps the bytes after the NUL, which a plain literal
  // would drop.
  const std::string texts[] = {
      "default_provider = \"mine\"\n[[providers]]\nname = \"mine\"\napi_key = \"cvn-x\n",
      "default_provider = \"\xff\xfe\"\n",                       // not UTF-8
      "default_provider = 5\n",                                   // the wrong shape
      "default_provider = \"a\"\n\0rest"s,                          // a NUL byte
  };
  // Paired with texts by index: the folder is kept between rounds, so round 2 finds .bad and
  // .bad.1 taken and must use .bad.2.
  const std::string names[] = {".bad", ".bad.1", ".bad.2", ".bad.3"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    write_text(file, texts[i]);
    ::chmod(file.c_str(), 0644);
    // Guards the premise: a file that loads would simply be replaced, and no copy would be kept.
    ASSERT_FALSE(fw::load_config(file).has_value());
    ASSERT_TRUE(save_api_key(state, "cvn-new-" + std::to_string(i)));
    EXPECT_EQ(read_file(file), config_template("https://api.test/v1", "cvn-new-" + std::to_string(i)));
    const auto kept = file.string() + names[i];
    EXPECT_EQ(read_file(kept), texts[i]);
    // The file was made 0644 above, so 0600 here shows that the mode was narrowed when it was set
    // aside.
    EXPECT_EQ(mode_of(kept), 0600u);
  }
  // The program's own file, readable, is simply replaced.
  ASSERT_TRUE(save_api_key(state, "cvn-again"));
  // Four copies exist by now, so .bad.4 is the next free name; it must still be free for the
  // folder below.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad.4"));
  // So is a folder in the file's place, kept whole under the next name.
  std::filesystem::remove(file);
  // Creating "inside" makes config.toml itself a folder, with content that shows whether it was
  // moved whole.
  std::filesystem::create_directories(file / "inside");
  ASSERT_TRUE(save_api_key(state, "cvn-folder"));
  EXPECT_TRUE(std::filesystem::is_directory(file.string() + ".bad.4/inside"));
  EXPECT_EQ(read_file(file), config_template("https://api.test/v1", "cvn-folder"));
}

TEST(KeyCommands, FailedWriteKeepsThePreviousKey) {
  TempDir home;
  // A plain file in the folder's place makes the write fail even for root, whom permission bits
  // would not stop.
  write_text(home.path() / ".corvane", "a file where the folder should be");
  auto state = make_test_state(home.path());
  state->api_key.set("cvn-old");
  auto r = save_api_key(state, "cvn-new");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  // The key in memory may change only once the file is written; otherwise this run would use a key
  // that the next start does not find.
  EXPECT_EQ(state->api_key.get(), "cvn-old");
}

// A key is saved under config.toml's lock, the one start-up holds while it
// removes what killed rewrites left: held past the wait by another program,
// the save is refused and changes nothing.
TEST(KeyCommands, ASaveWaitsForTheConfigurationLock) {
  TempDir home;
  auto state = make_test_state(home.path());
  // Shortened so that the refused save below gives up after 100 ms.
  state->settings.config_lock_wait = std::chrono::milliseconds(100);
  const auto file = home.path() / ".corvane" / "config.toml";
  ASSERT_TRUE(save_api_key(state, "cvn-old"));
  // A wait of zero is enough because the first save has already let go of the lock. Held by this
  // same process, it still shuts out the next save.
  auto held = FileLock::take(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto r = save_api_key(state, "cvn-new");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("config.toml.lock"), std::string::npos) << r.error();
  EXPECT_EQ(state->api_key.get(), "cvn-old");
  EXPECT_EQ(read_file(file), config_template("https://api.test/v1", "cvn-old"));
  // Overwriting the held lock with an error value destroys it, which releases the lock for the
  // save that follows.
  held = std::unexpected(FileLock::Error{});
  ASSERT_TRUE(save_api_key(state, "cvn-new"));
  EXPECT_EQ(state->api_key.get(), "cvn-new");
}

TEST(ConfigCommands, ConfigModelAndAccountReplies) {
  TempDir home;
  auto state = make_test_state(home.path(), "https://api.test/v1/");
  EXPECT_EQ(fw::dump_json(*get_config(state)),
            R"({"base_url":"https://api.test/v1/","has_api_key":false,"key_page_host":"www.corvane.test",)"
            R"("key_prefix":"cvn-","model":"vane-lite","web_app_origin":"https://www.corvane.test"})");
  // The model is taken as it comes, neither checked nor trimmed, even when empty.
  ASSERT_TRUE(set_model(state, ""));
  EXPECT_EQ((*get_config(state))["model"], "");
  ASSERT_TRUE(set_model(state, " any text "));
  EXPECT_EQ((*get_config(state))["model"], " any text ");

  EXPECT_EQ(fw::dump_json(*get_account(state)),
            R"({"custom_providers":[],"logged_in":false,"username":""})");
  state->custom_providers.set({{"a", "http://a", "secret-a", "ma"}, {"b", "http://b", "secret-b", "mb"}});
  state->auth_token.set("tok");
  state->api_key.set("cvn-k");
  // Each provider is listed with its position as idx and without its api_key. The token alone
  // makes logged_in true, as the username is still empty here.
  EXPECT_EQ(fw::dump_json(*get_account(state)),
            R"({"custom_providers":[{"base_url":"http://a","idx":0,"model":"ma","name":"a"},)"
            R"({"base_url":"http://b","idx":1,"model":"mb","name":"b"}],"logged_in":true,"username":""})");
  state->username.set("ann");
  ASSERT_TRUE(account_logout(state));
  ASSERT_TRUE(account_logout(state));  // signed out already: harmless
  EXPECT_EQ((*get_account(state))["logged_in"], false);
  EXPECT_EQ((*get_account(state))["username"], "");
  // Signing out clears the token and the username but leaves the API key and the custom providers,
  // which do not belong to the account.
  EXPECT_EQ(state->api_key.get(), "cvn-k");
  EXPECT_EQ(state->custom_providers.get().size(), 2u);
}

// The page takes the addresses it shows from get_config: by default those the
// build was configured with (the CMake cache variables), the same the
// program's own requests and messages use.
TEST(ConfigCommands, ConfigNamesTheBuildsAddresses) {
  DesktopStateInit init;
  // Only the API base is given; the settings stay untouched so that their defaults are what
  // get_config reports.
  init.api_base = "https://api.test/v1";
  auto state = make_desktop_state(std::move(init));
  const auto c = *get_config(state);
  EXPECT_EQ(c.value("web_app_origin", ""), built_in_web_app_origin());
  EXPECT_EQ(c.value("key_page_host", ""), built_in_key_page_host());
  EXPECT_EQ(c.value("key_prefix", ""), built_in_key_prefix());
  EXPECT_NE(key_form_message(state->settings).find(built_in_key_page_host() + "/app/keys"),
            std::string::npos);
}

TEST(ApiRoot, StripsSlashesThenVersionSuffixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/v1", "https://h"},      {"https://h/v1///", "https://h"},
      {"https://h/v1/v1", "https://h"},   {"https://h//v1", "https://h/"},
      {"https://h/api/", "https://h/api"}, {"https://h/v2", "https://h/v2"},
      {"/v1", ""},                         {"", ""},
      {"https://h/v1/x", "https://h/v1/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(api_root(in), out) << in;
}

}  // namespace
}  // namespace corvane::app
