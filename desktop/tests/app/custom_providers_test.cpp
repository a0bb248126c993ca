#include "app/custom_providers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "app/config_commands.h"
#include "app_fixture.h"
#include "base/cancel.h"
#include "base/json.h"
#include "testing/scoped_env.h"
#include "testing/user_namespace.h"
#include "tools/executor.h"
#include "tools/risk.h"

namespace corvane::app {
namespace {

using testing::make_test_state;
using testing::read_file;
using testing::TempDir;
using testing::write_text;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(CustomProviderFile, WriterOutputIsExact) {
  EXPECT_EQ(custom_providers_to_json({}), "[]");
  EXPECT_EQ(custom_providers_to_json({{"a", "http://h/v1", "k", "m"}}),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"base_url\": \"http://h/v1\",\n"
            "    \"api_key\": \"k\",\n"
            "    \"model\": \"m\"\n"
            "  }\n"
            "]");
  // Two records, escapes for quotes, backslashes and control characters;
  // non-ASCII stays UTF-8.
  std::vector<CustomProvider> two = {{"模型\"q\"", "u\\v", "", "m\n1"}, {"b", "u", "k", "m"}};
  EXPECT_EQ(custom_providers_to_json(two),
            "[\n"
            "  {\n"
            "    \"name\": \"模型\\\"q\\\"\",\n"
            "    \"base_url\": \"u\\\\v\",\n"
            "    \"api_key\": \"\",\n"
            "    \"model\": \"m\\n1\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"base_url\": \"u\",\n"
            "    \"api_key\": \"k\",\n"
            "    \"model\": \"m\"\n"
            "  }\n"
            "]");
  auto back = parse_custom_providers(custom_providers_to_json(two));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, two);
}

TEST(CustomProviderFile, ReaderAcceptsOnlyWholeLists) {
  const std::string rec = R"({"name":"n","base_url":"u","api_key":"k","model":"m"})";
  const std::string fields = R"("base_url":"u","api_key":"k","model":"m")";
  struct Case {
    std::string text;
    std::variant<std::size_t, std::string> want;  // records read, or the error text
  };
  const std::string syntax = "parse error at line 1, column ";
  const Case cases[] = {
      {"[]", 0u},
      {" \t\r\n[ ]\r\n\t ", 0u},
      {"[" + rec + "," + rec + "]", 2u},
      {R"([{"model":"m","extra":[1,{"a":2}],"api_key":"k","base_url":"u","name":"n"}])", 1u},
      {R"([["n","u","k","m"]])", 1u},
      {R"([{"x":1,"x":2,"name":"n",)" + fields + "}]", 1u},  // only the four fields count
      {R"([{"extra":{"name":1,"name":2},"name":"n",)" + fields + "}]", 1u},  // one level down
      {R"([{"name":"n\u0000",)" + fields + "}]", 1u},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},  // byte-order mark
      {"[] x", syntax + "4: syntax error while parsing value - invalid literal; last read: '[] "
                        "x'; expected end of input"},
      {"[]\v", syntax + "3: syntax error while parsing value - invalid literal; last read: "
                        "'[]<U+000B>'; expected end of input"},
      {"[][]", syntax + "3: syntax error while parsing value - unexpected '['; expected end of "
                        "input"},
      {"", syntax + "1: syntax error while parsing value - unexpected end of input; expected "
                    "'[', '{', or a literal"},
      {"[1,]", syntax + "4: syntax error while parsing value - unexpected ']'; expected '[', "
                        "'{', or a literal"},
      {R"([{"name":"a","name":"b")", syntax + "24: syntax error while parsing object - "
                                             "unexpected end of input; expected '}'"},
      {"[1e400]", "number overflow parsing '1e400'"},
      // A NUL byte is no end of the text: nothing after a value may follow.
      {std::string("[]\0junk", 7), syntax + "3: syntax error - NUL byte after the value"},
      {"[" + rec + "]" + std::string("\0xx", 3),
       syntax + "56: syntax error - NUL byte after the value"},
      {std::string("[\0]", 3), syntax + "2: syntax error while parsing value - unexpected end "
                                        "of input; expected '[', '{', or a literal"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"("x")", R"(invalid type: string "x", expected a sequence)"},
      {R"([{"name":"n","base_url":"u","api_key":"k"}])", "missing field `model`"},
      {"[{}]", "missing field `name`"},
      {R"([{"name":"n","name":"o",)" + fields + "}]", "duplicate field `name`"},
      {R"([{"name":"n",)" + fields + R"(,"model":"m"}])", "duplicate field `model`"},
      {R"([{"name":"a","na\u006de":"b",)" + fields + "}]", "duplicate field `name`"},
      // A repeat anywhere is reported first, ahead of an earlier bad record
      // and of a value that is no list.
      {R"([7,{"name":"a","name":"b"}])", "duplicate field `name`"},
      {R"({"x":{"name":"a","name":"b"}})", "duplicate field `name`"},
      {R"([["a",{"name":1,"name":2}]])", "invalid length 2, expected 4 strings"},
      {R"([{"name":null,"base_url":"u","api_key":"k","model":"m"}])",
       "invalid type: null, expected a string"},
      {R"([{"name":"n","base_url":"u","api_key":"k","model":{"a":1}}])",
       "invalid type: map, expected a string"},
      {R"([["n","u","k"]])", "invalid length 3, expected 4 strings"},
      {R"([["n","u","k","m","x"]])", "invalid length 5, expected 4 strings"},
      {R"([["n","u","k",5]])", "invalid type: integer `5`, expected a string"},
      // One bad record spoils all.
      {"[" + rec + ",7]", "invalid type: integer `7`, expected a custom provider"},
      {R"(["a"])", R"(invalid type: string "a", expected a custom provider)"},
      {"[1.5]", "invalid type: floating point `1.5`, expected a custom provider"},
      {"[-3]", "invalid type: integer `-3`, expected a custom provider"},
      {"[true]", "invalid type: boolean `true`, expected a custom provider"},
      {"[null]", "invalid type: null, expected a custom provider"},
      {"[18446744073709551616]",
       "invalid type: floating point `1.8446744073709552e+19`, expected a custom provider"},
      {std::string(200, '[') + std::string(200, ']'), "JSON nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_custom_providers(c.text);
    if (const auto* size = std::get_if<std::size_t>(&c.want)) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->size(), *size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::get<std::string>(c.want));
    }
  }
  auto four = parse_custom_providers(R"([["n","u","k","m"]])");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->front(), (CustomProvider{"n", "u", "k", "m"}));
}

TEST(CustomProviderFile, StartUpReadNeverFailsAndNeverWrites) {
  TempDir dir;
  const auto file = dir.path() / "custom_providers.json";
  EXPECT_TRUE(load_custom_providers(file).empty());  // missing
  std::filesystem::create_directory(file);
  EXPECT_TRUE(load_custom_providers(file).empty());  // a folder
  std::filesystem::remove(file);
  write_text(file, "[[\"n\",\"\xff\",\"k\",\"m\"]]");  // not UTF-8
  EXPECT_TRUE(load_custom_providers(file).empty());
  EXPECT_EQ(read_file(file), "[[\"n\",\"\xff\",\"k\",\"m\"]]");
  write_text(file, R"([["n","u","k","m"]])");
  EXPECT_EQ(load_custom_providers(file).size(), 1u);
}

TEST(CustomProviderFile, PathSitsBesideTheConfiguration) {
  EXPECT_EQ(custom_providers_path_for("/h/.corvane/config.toml"),
            std::filesystem::path("/h/.corvane/custom_providers.json"));
  EXPECT_EQ(custom_providers_path_for("config.toml"), std::filesystem::path("custom_providers.json"));
}

// The file the providers' keys are kept in is one the model's tools keep
// away from, wherever the program puts it.
TEST(CustomProviderFile, TheModelsToolsRefuseTheFile) {
  TempDir home;
  const fw::testing::ScopedEnv home_env("HOME", home.path().string());
  const auto file = custom_providers_path();
  ASSERT_EQ(file.parent_path().parent_path(), home.path());
  std::filesystem::create_directories(file.parent_path());
  write_text(file, R"([["n","http://u/v1","sk-kept-here","m"]])");
  const std::string args = fw::dump_json(fw::json{{"path", file.string()}});
  const auto read = fw::execute_builtin_tool("read", args, std::nullopt, fw::CancelToken::none(), {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find("sk-kept-here"), std::string::npos) << read.error();
  EXPECT_EQ(fw::classify_tool_risk(fw::PermissionMode::Auto, "bash",
                                   fw::dump_json(fw::json{{"command", "cat " + file.string()}})),
            fw::RiskVerdict::Deny);
}

TEST(CustomProviderCommands, AddTrimsReplacesByNameAndWritesPrivately) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";

  ASSERT_TRUE(add_custom_provider(state, "a", "http://a/v1", "ka", "ma").has_value());
  ASSERT_TRUE(add_custom_provider(state, "b", "  http://b/v1///  ", " kb\n", "\tmb ").has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // A blank-padded "a" replaces the old a, which moves to the end.
  auto r = add_custom_provider(state, "  a ", "///", "", "m2");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  std::vector<CustomProvider> expect = {{"b", "http://b/v1", "kb", "mb"}, {"a", "", "", "m2"}};
  EXPECT_EQ(state->custom_providers.get(), expect);
  EXPECT_EQ(read_file(file), custom_providers_to_json(expect));
  EXPECT_EQ(load_custom_providers(file), expect);

  auto sel = custom_providers_json(*state);
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(fw::dump_json(sel[0]), R"j({"id":"custom:0","name":"mb (b)"})j");
  EXPECT_EQ(fw::dump_json(sel[1]), R"j({"id":"custom:1","name":"m2 (a)"})j");
}

TEST(CustomProviderCommands, RequiredFieldsAreCheckedBeforeAnythingChanges) {
  TempDir home;
  auto state = make_test_state(home.path());
  const std::array<std::array<std::string, 4>, 3> blanks = {{{"  ", "u", "k", "m"},
                                                              {"n", "\u3000", "k", "m"},
                                                              {"n", "u", "k", " \n"}}};
  for (const auto& b : blanks) {
    auto r = add_custom_provider(state, b[0], b[1], b[2], b[3]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kRequiredFields);
  }
  EXPECT_TRUE(state->custom_providers.get().empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvane"));
}

TEST(CustomProviderCommands, RemoveMatchesExactlyAndAlwaysRewrites) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(add_custom_provider(state, n, "u", "", "m"));
  ASSERT_TRUE(remove_custom_provider(state, "b"));
  EXPECT_EQ(state->custom_providers.get().size(), 2u);
  EXPECT_EQ(state->custom_providers.get()[1].name, "c");
  // Not trimmed: " a" names nothing, and the file is rewritten unchanged.
  write_text(file, R"([["a","u","","m"],["c","u","","m"]])");
  ASSERT_TRUE(remove_custom_provider(state, " a"));
  EXPECT_EQ(read_file(file), custom_providers_to_json(state->custom_providers.get()));
  ASSERT_TRUE(remove_custom_provider(state, "a"));
  ASSERT_TRUE(remove_custom_provider(state, "c"));
  EXPECT_EQ(read_file(file), "[]");
}

TEST(CustomProviderCommands, UnreadableFileIsSetAsideNotOverwritten) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  write_text(file, "\xEF\xBB\xBF[{\"hand\": \"edited\"}]");
  ASSERT_TRUE(add_custom_provider(state, "n", "u", "", "m"));
  EXPECT_EQ(read_file(file.string() + ".bad"), "\xEF\xBB\xBF[{\"hand\": \"edited\"}]");
  EXPECT_EQ(load_custom_providers(file).size(), 1u);
  // A readable file is simply replaced.
  ASSERT_TRUE(add_custom_provider(state, "o", "u", "", "m"));
  EXPECT_EQ(read_file(file.string() + ".bad"), "\xEF\xBB\xBF[{\"hand\": \"edited\"}]");
  EXPECT_EQ(load_custom_providers(file).size(), 2u);
}

// Every unreadable file the user left is kept, each under a name of its own,
// owner-only (it may hold keys), whatever mode it had.
TEST(CustomProviderCommands, EverySetAsideFileIsKeptOwnerOnly) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  const std::string texts[] = {
      R"([{"name":"a","base_url":"u","api_key":"sk-1"}])",
      std::string("[]\0 hand-written, key sk-2", 26),  // a NUL byte does not end the text
      "not json, key sk-3",
  };
  for (const auto& t : texts) {
    write_text(file, t);
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(remove_custom_provider(state, "x"));
    EXPECT_EQ(read_file(file), "[]");
  }
  const std::string names[] = {".bad", ".bad.1", ".bad.2"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto kept = file.string() + names[i];
    EXPECT_EQ(read_file(kept), texts[i]) << kept;
    EXPECT_EQ(mode_of(kept), 0600u) << kept;
  }
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad.3"));
}

// A change whose file cannot be written is not made in memory either, and
// the error says so: here the application folder is a plain file, so no
// file can be there and the list is what the next start reads, nothing.
TEST(CustomProviderCommands, AChangeThatCannotBeWrittenIsNotMade) {
  TempDir home;
  write_text(home.path() / ".corvane", "not a folder");
  auto state = make_test_state(home.path());
  auto r = add_custom_provider(state, "n", "u", "", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().ends_with("; nothing was changed")) << r.error();
  EXPECT_TRUE(state->custom_providers.get().empty());
  auto rm = remove_custom_provider(state, "n");
  ASSERT_FALSE(rm.has_value());
  EXPECT_TRUE(rm.error().ends_with("; nothing was changed")) << rm.error();
  EXPECT_TRUE(state->custom_providers.get().empty());
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

using testing::make_test_state;
using testing::read_file;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> names_in(const std::vector<CustomProvider>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

std::vector<std::string> names_in_file(const std::filesystem::path& file) {
  return names_in(load_custom_providers(file));
}

using Names = std::vector<std::string>;

// Two programs on one home, each with the list it read at its start, and the
// user editing the file by hand between their changes: every change starts
// from what the file holds then, so nobody's provider is lost.
TEST(CustomProviderSharing, EveryChangeStartsFromTheFileAsItIsNow) {
  TempDir home;
  auto one = make_test_state(home.path());
  auto two = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";

  ASSERT_TRUE(add_custom_provider(one, "a", "http://a/v1", "ka", "ma"));
  ASSERT_TRUE(add_custom_provider(two, "b", "http://b/v1", "kb", "mb"));
  EXPECT_EQ(names_in_file(file), (Names{"a", "b"}));
  EXPECT_EQ(names_in(two->custom_providers.get()), (Names{"a", "b"}));
  // The first program's list in memory follows the file at its next change.
  ASSERT_TRUE(remove_custom_provider(one, "a"));
  EXPECT_EQ(names_in_file(file), (Names{"b"}));
  EXPECT_EQ(names_in(one->custom_providers.get()), (Names{"b"}));

  // A provider written by hand, as the README invites.
  write_text(file, custom_providers_to_json({{"b", "http://b/v1", "kb", "mb"},
                                             {"hand", "http://h/v1", "kh", "mh"}}));
  ASSERT_TRUE(add_custom_provider(one, "c", "http://c/v1", "", "mc"));
  EXPECT_EQ(names_in_file(file), (Names{"b", "hand", "c"}));
  ASSERT_TRUE(remove_custom_provider(two, "b"));
  EXPECT_EQ(names_in_file(file), (Names{"hand", "c"}));
  EXPECT_EQ(two->custom_providers.get(), load_custom_providers(file));
  // The hand-written record came through whole, key included.
  ASSERT_FALSE(two->custom_providers.get().empty());
  EXPECT_EQ(two->custom_providers.get().front(),
            (CustomProvider{"hand", "http://h/v1", "kh", "mh"}));

  // The file deleted by hand: the list is empty from there on.
  std::filesystem::remove(file);
  ASSERT_TRUE(add_custom_provider(one, "d", "http://d/v1", "", "md"));
  EXPECT_EQ(names_in_file(file), (Names{"d"}));
}

// A file that cannot be read as a list when a change comes is kept aside
// first; the change then starts from the list the program has.
TEST(CustomProviderSharing, AFileBrokenByHandIsSetAsideAtTheNextChange) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  ASSERT_TRUE(add_custom_provider(state, "a", "http://a/v1", "ka", "ma"));
  const std::string broken = R"([{"name": "a", "base_url": "http://a/v1", "api_key": "ka",)";
  write_text(file, broken);
  ASSERT_TRUE(add_custom_provider(state, "b", "http://b/v1", "kb", "mb"));
  EXPECT_EQ(read_file(file.string() + ".bad"), broken);
  EXPECT_EQ(mode_of(file.string() + ".bad"), 0600u);
  EXPECT_EQ(names_in_file(file), (Names{"a", "b"}));
}

// Two real processes on one home, each adding its providers one by one as
// fast as it can: the lock beside the file keeps each read-change-write
// whole, so every provider of both ends up in the file.
TEST(CustomProviderSharing, TwoProcessesAddingAtOnceLoseNothing) {
  TempDir home;
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  constexpr int kEach = 25;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // both start together
      auto state = make_test_state(home.path());
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "p" + std::to_string(c) + "-" + std::to_string(i);
        if (!add_custom_provider(state, name, "http://h/v1", "", "m")) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file: both go
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto names = names_in_file(file);
  std::sort(names.begin(), names.end());
  Names want;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kEach; ++i) want.push_back("p" + std::to_string(c) + "-" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// While another program holds the lock, a change waits for it and then
// starts from what that program wrote.
TEST(CustomProviderSharing, AChangeWaitsForTheLockHolder) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  ASSERT_TRUE(add_custom_provider(state, "a", "http://a/v1", "", "ma"));
  const auto lock_file = file.string() + ".lock";
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::atomic<bool> done{false};
  std::thread change([&] {
    EXPECT_TRUE(add_custom_provider(state, "b", "http://b/v1", "", "mb"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the change did not wait for the lock";
  EXPECT_EQ(names_in_file(file), (Names{"a"}));
  // What the holder writes before it lets go is what the change starts from.
  write_text(file, custom_providers_to_json({{"a", "http://a/v1", "", "ma"},
                                             {"other", "http://o/v1", "", "mo"}}));
  ::close(held);
  change.join();
  EXPECT_EQ(names_in_file(file), (Names{"a", "other", "b"}));
}

// A holder that does not let go within the wait: the change is refused and
// nothing changes, in the file or in memory.
TEST(CustomProviderSharing, ALockHeldPastTheWaitRefusesTheChange) {
  TempDir home;
  auto state = make_test_state(home.path());
  state->settings.custom_providers_lock_wait = std::chrono::milliseconds(100);
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  ASSERT_TRUE(add_custom_provider(state, "a", "http://a/v1", "", "ma"));
  const int held = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? add_custom_provider(state, "b", "http://b/v1", "", "mb")
                    : remove_custom_provider(state, "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("custom_providers.json.lock"), std::string::npos) << r.error();
  }
  EXPECT_EQ(names_in_file(file), (Names{"a"}));
  EXPECT_EQ(names_in(state->custom_providers.get()), (Names{"a"}));
  ::close(held);
  EXPECT_TRUE(add_custom_provider(state, "b", "http://b/v1", "", "mb"));
  EXPECT_EQ(mode_of(file.string() + ".lock"), 0600u);
}

// A full file system (a tiny tmpfs over the application folder, in a mount
// namespace of the test's own): the rewrite fails for real. Neither the add
// nor the remove is made anywhere: the list the program holds, the selector
// and what the next start reads are all what the file holds (here a
// provider another program wrote since this one started), the current model
// follows that list, each error says nothing was changed, and the failed
// rewrite leaves no temporary file holding the new key behind.
TEST(CustomProviderFailedWrite, AChangeOnAFullDiskIsMadeNowhere) {
  TempDir home;
  const auto folder = home.path() / ".corvane";
  std::filesystem::create_directories(folder);
  const auto file = folder / "custom_providers.json";
  auto run = fw::testing::run_with_own_mounts([&]() -> std::string {
    if (auto why = fw::testing::mount_tmpfs(folder.string(), 4096); !why.empty())
      return "no tmpfs: " + why;
    // This program read [a, b] at its start and uses b; another one has
    // removed a since.
    auto state = make_test_state(home.path());
    state->custom_providers.set({{"a", "http://a/v1", "ka", "ma"}, {"b", "http://b/v1", "kb", "mb"}});
    state->model.set("custom:1");
    if (!fw::fs::replace_file(file, custom_providers_to_json({{"b", "http://b/v1", "kb", "mb"}})))
      return "no file";
    {
      // Fill what is left of the file system.
      const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(512, 'x');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    }
    fw::json out;
    auto look = [&](const char* step, const CommandResult& r) {
      fw::json selector = fw::json::array();
      for (const auto& e : custom_providers_json(*state)) selector.push_back(e);
      std::vector<std::string> entries;
      for (const auto& e : std::filesystem::directory_iterator(folder))
        entries.push_back(e.path().filename().string());
      std::sort(entries.begin(), entries.end());
      out[step] = {{"error", r ? std::string("none") : r.error()},
                   {"memory", names_in(state->custom_providers.get())},
                   {"selector", selector},
                   {"model", state->model.get()},
                   {"next_start", names_in(load_custom_providers(file))},
                   {"entries", entries}};
    };
    look("add", add_custom_provider(state, "c", "http://c/v1", "sk-new", "mc"));
    look("remove", remove_custom_provider(state, "b"));
    return out.dump();
  });
  if (!run.entered) GTEST_SKIP() << "no mount namespace here: " << run.output;
  if (run.output.starts_with("no tmpfs: ")) GTEST_SKIP() << run.output;
  ASSERT_TRUE(run.finished) << run.output;
  auto out = fw::parse_json(run.output);
  ASSERT_TRUE(out.has_value()) << run.output;
  const std::string why = "cannot write " + file.string() + ": No space left on device; " +
                          std::string(kNothingChanged);
  for (const char* step : {"add", "remove"}) {
    SCOPED_TRACE(step);
    const auto& s = (*out)[step];
    EXPECT_EQ(s["error"].get<std::string>(), why);
    EXPECT_EQ(s["memory"].get<Names>(), (Names{"b"}));
    EXPECT_EQ(s["next_start"].get<Names>(), (Names{"b"}));
    EXPECT_EQ(fw::dump_json(s["selector"]), R"j([{"id":"custom:0","name":"mb (b)"}])j");
    EXPECT_EQ(s["model"].get<std::string>(), "custom:0");
    EXPECT_EQ(s["entries"].get<Names>(),
              (Names{"custom_providers.json", "custom_providers.json.lock", "filler"}));
  }
}

// The current model is a position in the list, and it follows the provider
// the user picked: moved by a change, its new position is current; removed
// (or a position that names nothing any more), the program goes back to the
// model start-up picked. get_config (which the page asks) says so.
TEST(CustomProviderCurrentModel, RemovingTheCurrentProviderReturnsToTheStartUpModel) {
  struct Case {
    std::string current;
    std::string removed;
    std::string then;  // the current model afterwards
  };
  const Case cases[] = {
      {"custom:1", "b", "vane-lite"},  // its provider removed
      {"custom:2", "a", "custom:1"},   // c moved to 1, and the current model with it
      {"custom:0", "c", "custom:0"},   // another provider removed
      {"custom:0", "x", "custom:0"},   // nothing removed
      {"custom:1", "a", "custom:0"},   // b moved to 0: custom:1 would send to c
      {"custom:5", "a", "vane-lite"},  // named nothing before and after
      {"vane-pro", "a", "vane-pro"},   // not a custom model
      {"custom:x", "a", "custom:x"},   // no index: left to the run to refuse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " - " + c.removed);
    TempDir home;
    auto state = make_test_state(home.path());
    for (auto n : {"a", "b", "c"}) ASSERT_TRUE(add_custom_provider(state, n, "http://h/v1", "", "m"));
    ASSERT_TRUE(set_model(state, c.current));
    ASSERT_TRUE(remove_custom_provider(state, c.removed));
    EXPECT_EQ(state->model.get(), c.then);
    EXPECT_EQ((*get_config(state))["model"], c.then);
  }
}

// A provider added again under its name (edited) moves to the end of the
// list, and the current model with it.
TEST(CustomProviderCurrentModel, TheCurrentProviderAddedAgainStaysCurrent) {
  TempDir home;
  auto state = make_test_state(home.path());
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(add_custom_provider(state, n, "http://h/v1", "", "m"));
  ASSERT_TRUE(set_model(state, "custom:0"));
  ASSERT_TRUE(add_custom_provider(state, "a", "http://other/v1", "", "m2"));
  EXPECT_EQ(names_in(state->custom_providers.get()), (Names{"b", "c", "a"}));
  EXPECT_EQ(state->model.get(), "custom:2");
  EXPECT_EQ((*get_config(state))["model"], "custom:2");
}

// Removed by another program (or by hand): the next change sees it gone.
TEST(CustomProviderCurrentModel, AProviderGoneFromTheFileIsNoLongerCurrent) {
  TempDir home;
  auto state = make_test_state(home.path());
  const auto file = home.path() / ".corvane" / "custom_providers.json";
  for (auto n : {"a", "b"}) ASSERT_TRUE(add_custom_provider(state, n, "http://h/v1", "", "m"));
  ASSERT_TRUE(set_model(state, "custom:1"));
  write_text(file, custom_providers_to_json({{"a", "http://h/v1", "", "m"}}));
  ASSERT_TRUE(add_custom_provider(state, "c", "http://h/v1", "", "m"));
  EXPECT_EQ(names_in(state->custom_providers.get()), (Names{"a", "c"}));
  EXPECT_EQ(state->model.get(), "vane-lite");
}

}  // namespace
}  // namespace corvane::app
