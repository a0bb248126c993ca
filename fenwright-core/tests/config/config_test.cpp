/*
 * Checks how TOML text becomes an AppConfig, which provider is picked as the default, and where
 * the config file is looked for. Most cases are rows of a table: expect_outcome either runs a
 * row's check on the parsed config or looks for pieces of text in the error. The reading rules go
 * through a real file and load_config, while the nesting and non-ASCII bounds go straight to
 * parse_config_text. Failures to read and failures to parse carry different prefixes, and the
 * tests hold them apart.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fw::testing::ScopedEnv;
using fw::testing::TempDir;

// Writes the bytes unchanged, invalid UTF-8 and byte-order marks included. The stream closes as
// the function returns, so the file is complete before the caller opens the returned path. A
// second call with the same folder replaces the file.
fs::path write_file(const TempDir& dir, std::string_view bytes) {
  fs::path p = dir.path() / "config.toml";
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// The folder is a local of this call, so it outlives the load and no case sees another case's
// file.
std::expected<AppConfig, std::string> load_text(std::string_view text) {
  TempDir dir;
  return load_config(write_file(dir, text));
}

// Leaves out approval_policy and sandbox_mode on purpose, so that expect_base also checks their
// defaults, OnRequest and WorkspaceWrite.
constexpr const char* kBase = R"(default_provider = "corvane"

[[providers]]
name = "corvane"
base_url = "https://example.test/v1"
api_key = "k-1"
models = ["m1", "m2"]
)";

// Also used by rows that add unknown keys or tables: getting exactly these values shows that the
// extras were ignored. The size is asserted before providers[0] is touched.
void expect_base(const AppConfig& c) {
  EXPECT_EQ(c.default_provider, "corvane");
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].name, "corvane");
  EXPECT_EQ(c.providers[0].base_url, "https://example.test/v1");
  EXPECT_EQ(c.providers[0].api_key, "k-1");
  EXPECT_EQ(c.providers[0].models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c.approval_policy, ApprovalPolicy::OnRequest);
  EXPECT_EQ(c.sandbox_mode, SandboxMode::WorkspaceWrite);
}

// One row of a table test. An empty check marks a row that must fail, so a row that should succeed
// has to supply one.
struct LoadCase {
  const char* name;
  std::string text;
  // Success: checked with `check`; failure: the error holds every part.
  std::function<void(const AppConfig&)> check;
  std::vector<std::string> error_parts;
};

// The ASSERT macros return from this helper only, so the caller's loop goes on to the next row
// after a failure. The trace adds the row's name to the message.
void expect_outcome(const LoadCase& c, const std::expected<AppConfig, std::string>& r) {
  SCOPED_TRACE(c.name);
  if (c.check) {
    ASSERT_TRUE(r.has_value()) << r.error();
    c.check(*r);
  } else {
    ASSERT_FALSE(r.has_value());
    for (const std::string& part : c.error_parts) EXPECT_THAT(r.error(), HasSubstr(part));
  }
}

std::string with_base(std::string_view extra_root, std::string_view extra_provider = "") {
  std::string s = "default_provider = \"corvane\"\n";
  s += extra_root;
  s += "\n[[providers]]\nname = \"corvane\"\nbase_url = \"https://example.test/v1\"\n"
       "api_key = \"k-1\"\nmodels = [\"m1\", \"m2\"]\n";
  s += extra_provider;
  return s;
}

std::vector<LoadCase> load_cases() {
  const std::string parse = "failed to parse config: ";
  return {
      {"empty file", "", nullptr, {parse, "missing field `default_provider`", "line 1 column 1"}},
      {"only comments", "# nothing\n# here\n", nullptr, {parse, "`default_provider`"}},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kBase, expect_base, {}},
      {"plain", kBase, expect_base, {}},
      {"empty providers",
       "default_provider = \"x\"\nproviders = []\n",
       [](const AppConfig& c) {
         // The providers key is required but its list may be empty. The default name then matches
         // nothing, and the lookup gives a null pointer rather than an error.
         EXPECT_TRUE(c.providers.empty());
         EXPECT_EQ(default_provider_config(c), nullptr);
       },
       {}},
      {"no models",
       "default_provider = \"a\"\n[[providers]]\nname = \"a\"\nbase_url = \"u\"\napi_key = \"\"\n",
       [](const AppConfig& c) {
         // models may be left out and becomes an empty list. api_key may be empty but not absent,
         // as the next row shows.
         ASSERT_EQ(c.providers.size(), 1u);
         EXPECT_TRUE(c.providers[0].models.empty());
         EXPECT_EQ(c.providers[0].api_key, "");
       },
       {}},
      {"no api_key",
       "default_provider = \"a\"\n[[providers]]\nname = \"a\"\nbase_url = \"u\"\n",
       nullptr,
       {parse, "missing field `api_key`"}},
      {"no providers", "default_provider = \"a\"\n", nullptr, {parse, "missing field `providers`"}},
      {"policies given",
       with_base("approval_policy = \"Never\"\nsandbox_mode = \"DangerFullAccess\""),
       [](const AppConfig& c) {
         // Variant names are matched letter for letter. The rows below refuse onrequest,
         // On_Request and readonly, and the error lists the accepted spellings.
         EXPECT_EQ(c.approval_policy, ApprovalPolicy::Never);
         EXPECT_EQ(c.sandbox_mode, SandboxMode::DangerFullAccess);
       },
       {}},
      {"lower-case policy",
       with_base("approval_policy = \"onrequest\""),
       nullptr,
       {parse, "onrequest", "`Untrusted`, `OnRequest`, `OnFailure`, `Never`", "line 2"}},
      {"underscored policy",
       with_base("approval_policy = \"On_Request\""),
       nullptr,
       {parse, "On_Request"}},
      {"sandbox in wrong case",
       with_base("sandbox_mode = \"readonly\""),
       nullptr,
       {parse, "`ReadOnly`, `WorkspaceWrite`, `DangerFullAccess`"}},
      {"enum as one-key table",
       with_base("approval_policy = { Untrusted = {} }\nsandbox_mode = { ReadOnly = [] }"),
       [](const AppConfig& c) {
         // A variant may also be written as a table whose single key is its name and whose value
         // is an empty table or array. No key, two keys, a value such as 1, or an unknown name are
         // each refused.
         EXPECT_EQ(c.approval_policy, ApprovalPolicy::Untrusted);
         EXPECT_EQ(c.sandbox_mode, SandboxMode::ReadOnly);
       },
       {}},
      {"enum table without key", with_base("approval_policy = {}"), nullptr, {parse}},
      {"enum table with two keys",
       with_base("approval_policy = { Never = {}, Untrusted = {} }"),
       nullptr,
       {parse}},
      {"enum table with a value", with_base("approval_policy = { Never = 1 }"), nullptr, {parse}},
      {"enum table naming no variant",
       with_base("approval_policy = { never = {} }"),
       nullptr,
       {parse, "never"}},
      {"extra keys and tables",
       with_base("theme = \"dark\"\n[ui]\nsize = 3\nnested = { a = [1, 2] }\n",
                 "timeout = 5\nheaders = { x = \"y\" }\n"),
       expect_base,
       {}},
      {"single [providers] table",
       "default_provider = \"a\"\n[providers]\nname = \"a\"\nbase_url = \"u\"\napi_key = \"\"\n",
       nullptr,
       {parse, "expected a sequence"}},
      {"array form with models",
       "default_provider = \"a\"\nproviders = [[\"a\", \"u\", \"k\", [\"m\"], \"ignored\", 7]]\n",
       [](const AppConfig& c) {
         // In array form the position gives the meaning: name, base_url, api_key, models. Elements
         // past the fourth are skipped whatever their type, here a string and an integer.
         ASSERT_EQ(c.providers.size(), 1u);
         EXPECT_EQ(c.providers[0].name, "a");
         EXPECT_EQ(c.providers[0].base_url, "u");
         EXPECT_EQ(c.providers[0].api_key, "k");
         EXPECT_EQ(c.providers[0].models, std::vector<std::string>{"m"});
       },
       {}},
      {"array form without models",
       "default_provider = \"a\"\nproviders = [[\"a\", \"u\", \"\"]]\n",
       [](const AppConfig& c) {
         // Three elements are enough because models is optional. The next row has two, lacks
         // api_key and fails, with an error that still speaks of 4 elements.
         ASSERT_EQ(c.providers.size(), 1u);
         EXPECT_TRUE(c.providers[0].models.empty());
       },
       {}},
      {"array form too short",
       "default_provider = \"a\"\nproviders = [[\"a\", \"u\"]]\n",
       nullptr,
       {parse, "struct ProviderConfig with 4 elements"}},
      {"inline tables",
       "default_provider = \"b\"\nproviders = [{ name = \"a\", base_url = \"u\", api_key = \"\" },"
       " { name = \"b\", base_url = \"v\", api_key = \"x\", models = [\"q\"] }]\n",
       [](const AppConfig& c) {
         // The default is the second entry, so its base_url v shows that the choice goes by name
         // and not by position.
         ASSERT_EQ(c.providers.size(), 2u);
         const ProviderConfig* p = default_provider_config(c);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->base_url, "v");
       },
       {}},
      {"provider entry is a string",
       "default_provider = \"a\"\nproviders = [\"a\"]\n",
       nullptr,
       {parse, "struct ProviderConfig"}},
      {"integer where text is wanted",
       "default_provider = \"a\"\n[[providers]]\nname = 5\nbase_url = \"u\"\napi_key = \"\"\n",
       nullptr,
       {parse, "integer", "a string", "line 3"}},
      {"boolean default_provider",
       "default_provider = true\nproviders = []\n",
       nullptr,
       {parse, "boolean"}},
      {"date is not text",
       "default_provider = 1979-05-27\nproviders = []\n",
       nullptr,
       {parse, "date"}},
      {"models not an array",
       "default_provider = \"a\"\n[[providers]]\nname = \"a\"\nbase_url = \"u\"\napi_key = \"\"\n"
       "models = \"m\"\n",
       nullptr,
       {parse, "expected a sequence", "line 6"}},
      {"model id not text",
       "default_provider = \"a\"\n[[providers]]\nname = \"a\"\nbase_url = \"u\"\napi_key = \"\"\n"
       "models = [1]\n",
       nullptr,
       {parse, "integer"}},
      {"key case matters",
       "Default_Provider = \"a\"\nproviders = []\n",
       nullptr,
       {parse, "missing field `default_provider`"}},
      {"syntax error", "default_provider = \"a\"\nproviders = [\n", nullptr, {parse, "line 2"}},
      {"duplicate key",
       "default_provider = \"a\"\ndefault_provider = \"b\"\nproviders = []\n",
       nullptr,
       {parse, "line 2"}},
  };
}

TEST(LoadConfig, ReadingRules) {
  for (const LoadCase& c : load_cases()) expect_outcome(c, load_text(c.text));
}

// What the TOML library would recurse on or misread is stopped before it:
// deep dotted keys and headers, and non-ASCII text where white space may
// stand. Dots and non-ASCII text inside strings and comments are content.
// The type errors in full: the value as the TOML reader shows it (a string
// quoted as it is, a float in its shortest form), dates and times by name.
TEST(LoadConfig, TypeErrorTexts) {
  // Every value begins at column 20, because the text before it, default_provider with its equals
  // sign and two blanks, is 19 characters long.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"-2.0", "invalid type: floating point `-2`, expected a string at line 1 column 20"},
      {"0.5", "invalid type: floating point `0.5`, expected a string at line 1 column 20"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 20"},
      {"[]", "invalid type: sequence, expected a string at line 1 column 20"},
      {"{}", "invalid type: map, expected a string at line 1 column 20"},
      {"1979-05-27", "invalid type: local date, expected a string at line 1 column 20"},
      {"07:32:00", "invalid type: local time, expected a string at line 1 column 20"},
      {"1979-05-27T07:32:00Z", "invalid type: datetime, expected a string at line 1 column 20"},
  };
  for (const auto& [value, error] : cases) {
    auto r = load_text(std::string("default_provider = ") + value + "\nproviders = []\n");
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_THAT(r.error(), HasSubstr(error)) << value;
  }
  auto r = load_text("default_provider = \"a\"\nproviders = \"q\\\"x\"\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(),
              HasSubstr(R"(invalid type: string "q"x", expected a sequence at line 2 column 13)"));
}

TEST(LoadConfig, BoundsBeforeTheTomlLibrary) {
  // Joins n one-letter parts with sep: parts(3) gives a.a.a, and parts(1) gives a with no
  // separator.
  auto parts = [](std::size_t n, std::string_view sep = ".") {
    std::string s = "a";
    for (std::size_t i = 1; i < n; ++i) (s += sep) += "a";
    return s;
  };
  const std::string parse = "failed to parse config: ";
  const std::string deep = "nested deeper than 128 levels";
  const std::string tail = "\nproviders = []\n";
  // Levels add up across a header, the keys below it and nested inline tables. A header of 100
  // parts with a key of 28 reaches 128 and passes; a key of 29 makes 129 and fails. The inline row
  // holds 60 + 60 + 10 key parts, already 130. The columns given for non-ASCII characters point at
  // the character itself: column 19 follows the 18 characters that end with the equals sign.
  const std::vector<LoadCase> cases = {
      {"30000 key parts", parts(30000) + " = 1\n" + with_base(""), nullptr,
       {parse, deep, "line 1 column"}},
      {"30000 header parts", with_base("") + "[" + parts(30000, " . ") + "]\n", nullptr,
       {parse, deep, "line 8"}},
      {"header and key together at the bound",
       with_base("") + "[" + parts(100) + "]\n" + parts(28) + " = 1\n", expect_base, {}},
      {"header and key together past the bound",
       with_base("") + "[" + parts(100) + "]\n" + parts(29) + " = 1\n", nullptr, {parse, deep}},
      {"inline tables add up",
       with_base("x = { " + parts(60) + " = { " + parts(60) + " = [ { " + parts(10) +
                 " = 1 } ] } }"),
       nullptr,
       {parse, deep, "line 2"}},
      {"dots in strings, quoted keys and comments are not parts",
       with_base("\"" + parts(500) + "\" = '" + parts(500) + "'\n'q" + parts(500) +
                 "'.b = \"\"\"\n" + parts(500) + "\"\"\"\n# " + parts(500)),
       expect_base,
       {}},
      {"non-ASCII character where the file begins", "\xEF\xB5\xBF" + with_base(""), nullptr,
       {parse, "non-ASCII", "line 1 column 1"}},
      {"non-ASCII character between key and value", "default_provider =\xC2\xA1\"a\"" + tail,
       nullptr, {parse, "non-ASCII", "line 1 column 19"}},
      {"non-ASCII white space after a value", "default_provider = \"a\"\xE3\x80\x80" + tail,
       nullptr, {parse, "non-ASCII", "line 1 column 23"}},
      {"a quote inside a bare word starts no string",
       "default_provider = \"a\"\nx = [-1'q.\xEF\xBB\xAF']" + tail, nullptr,
       {parse, "non-ASCII", "line 2 column 11"}},
      {"a bracket inside a bare value opens nothing",
       "default_provider = \"a\"\nx = [-a['q.\xEF\xB2\xBF']]" + tail, nullptr,
       {parse, "non-ASCII", "line 2 column 12"}},
      {"non-ASCII text in strings and comments",
       "default_provider = \"\xC2\xA1\xE4\xB8\xAD\" # \xC2\xA1\xEF\xB5\xBF\n"
       "x = '\xEF\xB5\xBF'\ny = '''\n\xC2\xA1'''" + tail,
       [](const AppConfig& c) { EXPECT_EQ(c.default_provider, "\xC2\xA1\xE4\xB8\xAD"); },
       {}},
      {"non-ASCII character after a line-ending backslash keeps its value",
       "default_provider = \"\"\"a\\\n   \xC2\xA1\\  \n\n\xF0\x9F\x98\x80z\xEF\xB5\xBF\"\"\"" + tail,
       [](const AppConfig& c) {
         // A backslash at the end of a line removes the line break and all white space up to the
         // next character. Both breaks vanish here, the second together with the blanks after its
         // backslash and the empty line. The non-ASCII characters next to them must survive
         // unchanged.
         EXPECT_EQ(c.default_provider, "a\xC2\xA1\xF0\x9F\x98\x80z\xEF\xB5\xBF");
       },
       {}},
      {"non-ASCII character escaped in a multi-line string",
       "default_provider = \"\"\"\\\xC2\xA1\"\"\"" + tail, nullptr,
       {parse, "invalid escape sequence", "line 1 column 24"}},
      {"backslash, blank, non-ASCII character on one line",
       "default_provider = \"\"\"a\\ \xC2\xA1\"\"\"" + tail, nullptr,
       {parse, "line-ending backslashes", "line 1"}},
  };
  // Parses the text directly, with no file in between. The errors carry the same parse prefix as
  // those from load_config.
  for (const LoadCase& c : cases) expect_outcome(c, parse_config_text(c.text));
}

TEST(LoadConfig, ReadFailuresNameThePath) {
  TempDir dir;
  struct Case {
    const char* name;
    // Run inside the loop, just before the load, so each row prepares its own path when its turn
    // comes.
    std::function<fs::path()> make;
    const char* reason_part;
  };
  // Text that is not UTF-8 counts as a read failure, not a parse failure. In that row 0xC3
  // announces a two-byte character, but 0x28 cannot be its second byte.
  const Case cases[] = {
      {"missing file", [&] { return dir.path() / "absent.toml"; }, "No such file"},
      {"folder at the path",
       [&] {
         fs::create_directory(dir.path() / "folder.toml");
         return dir.path() / "folder.toml";
       },
       "Is a directory"},
      {"invalid UTF-8",
       [&] { return write_file(dir, "default_provider = \"\xC3\x28\"\nproviders = []\n"); },
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = c.make();
    auto r = load_config(p);
    ASSERT_FALSE(r.has_value());
    // The prefix names the full path, so a user can tell which file was tried.
    EXPECT_THAT(r.error(), StartsWith("failed to read config " + p.string() + ": "));
    EXPECT_THAT(r.error(), HasSubstr(c.reason_part));
  }
}

TEST(DefaultProvider, FirstExactNameWins) {
  AppConfig c;
  c.default_provider = "corvane";
  // The first entry differs only in case and is passed over. Two entries then match exactly, and
  // the earlier one, u1, is taken.
  c.providers = {{"Corvane", "u0", "", {}}, {"corvane", "u1", "", {}}, {"corvane", "u2", "", {}}};
  const ProviderConfig* p = default_provider_config(c);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->base_url, "u1");

  c.default_provider = "CORVANE";
  EXPECT_EQ(default_provider_config(c), nullptr);
  // The name is not trimmed, so one trailing blank is enough to miss.
  c.default_provider = "corvane ";
  EXPECT_EQ(default_provider_config(c), nullptr);
}

TEST(DefaultConfig, HostedProvider) {
  AppConfig c = default_config();
  EXPECT_EQ(c.default_provider, "corvane");
  EXPECT_EQ(c.approval_policy, ApprovalPolicy::OnRequest);
  EXPECT_EQ(c.sandbox_mode, SandboxMode::WorkspaceWrite);
  const ProviderConfig* p = default_provider_config(c);
  ASSERT_NE(p, nullptr);
  // The lookup returns a pointer into c.providers, not a copy. It is good only while c lives and
  // its provider list is left alone.
  EXPECT_EQ(p, &c.providers.front());
  EXPECT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(p->name, "corvane");
  // The built-in provider comes without a key; an empty string stands for that.
  EXPECT_EQ(p->api_key, "");
  EXPECT_EQ(p->models, (std::vector<std::string>{"vane-lite", "deepseek-v4-flash", "vane-pro"}));
  EXPECT_THAT(p->base_url, StartsWith("https://"));
  EXPECT_TRUE(p->base_url.ends_with("/v1")) << p->base_url;
  EXPECT_EQ(p->base_url, hosted_base_url());
}

TEST(ConfigPath, HomeThenUserProfileThenDot) {
  struct Case {
    const char* name;
    // nullopt means the variable is not set at all, which differs from being set to an empty
    // string.
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::string expected;
  };
  const std::string bad = "/home/\xFF\xFE";
  // An unset or non-UTF-8 HOME falls through to USERPROFILE, and then to the current directory as
  // a dot. An empty HOME counts as set, so it wins over USERPROFILE and yields a relative path
  // with no leading dot component.
  const Case cases[] = {
      {"both set", "/home/ann", "/users/bob", "/home/ann/.corvane/config.toml"},
      {"only USERPROFILE", std::nullopt, "/users/bob", "/users/bob/.corvane/config.toml"},
      {"neither", std::nullopt, std::nullopt, "./.corvane/config.toml"},
      {"HOME empty", "", "/users/bob", ".corvane/config.toml"},
      {"HOME not UTF-8", bad, "/users/bob", "/users/bob/.corvane/config.toml"},
      {"both not UTF-8", bad, bad, "./.corvane/config.toml"},
  };
  const ScopedEnv home("HOME");
  const ScopedEnv profile("USERPROFILE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.set(c.home);
    profile.set(c.userprofile);
    fs::path p = config_path("corvane");
    EXPECT_EQ(p.string(), c.expected);
    // Compares two truth values: the path must be absolute exactly when the expected text starts
    // with a slash.
    EXPECT_TRUE(p.is_absolute() == (c.expected[0] == '/'));
  }
}

TEST(ConfigPath, TouchesNothing) {
  TempDir dir;
  const ScopedEnv home("HOME");
  const ScopedEnv profile("USERPROFILE");
  home.set(dir.path().string());
  fs::path p = config_path("corvane");
  EXPECT_EQ(p, dir.path() / ".corvane" / "config.toml");
  // Working out the path must not create the folder, so a mere question about the location leaves
  // the home directory unchanged.
  EXPECT_FALSE(fs::exists(dir.path() / ".corvane"));
}

}  // namespace
}  // namespace fw
