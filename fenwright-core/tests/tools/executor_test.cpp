// Dispatch and the argument rules shared by every builtin tool.
#include "tools/executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

using fw::testing::TempDir;

// Calls a tool as a model would, with its arguments as raw text, and with a token that is not
// cancelled. Leaving out work_dir tests the case without a working folder.
ToolOutcome run(std::string_view name, std::string_view args,
                std::optional<std::string_view> work_dir = std::nullopt) {
  return execute_builtin_tool(name, args, work_dir, CancelToken::none());
}

// Text that is not a JSON object is treated like an object without keys, so the error names the
// tool's first required key. Otherwise the keys are checked in order, and a null or a value of the
// wrong type counts as missing: write with a path but a null content reports content.
TEST(BuiltinDispatch, UnreadableArgumentsNameTheFirstRequiredKey) {
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"read", "", "缺少 path"},
      {"read", "not json", "缺少 path"},
      {"read", R"(["path","a"])", "缺少 path"},
      {"read", R"({"path":"a"} x)", "缺少 path"},
      {"read", "\xEF\xBB\xBF{\"path\":\"a\"}", "缺少 path"},  // a byte-order mark is no JSON
      {"read", R"("a.txt")", "缺少 path"},
      {"read", R"({"path":5})", "缺少 path"},
      {"read", R"({"nested":{"path":"a"}})", "缺少 path"},
      {"write", "{}", "缺少 path"},
      {"write", R"({"path":"/nonexistent-dir/x"})", "缺少 content"},
      {"write", R"({"path":"x","content":null})", "缺少 content"},
      {"edit", "{}", "缺少 path"},
      {"edit", R"({"path":"x","new_string":"b"})", "缺少 old_string"},
      {"edit", R"({"path":"x","old_string":"a"})", "缺少 new_string"},
      {"bash", R"({"command":["ls"]})", "缺少 command"},
      {"webfetch", "{}", "缺少 url"},
      {"image_gen", R"({"size":"1x1"})", "缺少 prompt"},
      {"ocr", "[]", "缺少 path"},
  };
  for (const auto& c : cases) {
    auto r = run(c.tool, c.args);
    ASSERT_FALSE(r.has_value()) << c.tool << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.args;
  }
}

// Names are matched exactly, so a capital letter or a trailing blank is enough to be refused.
// enable_capability is among the definitions, yet this dispatcher does not run it.
TEST(BuiltinDispatch, UnknownNamesAreRefusedWithTheirName) {
  for (const char* name : {"enable_capability", "Read", "BASH", "task", "", "read "}) {
    auto r = run(name, R"({"path":"x"})");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), std::string("未知工具: ") + name);
  }
}

// The largest 64-bit value, 18446744073709551615, is accepted and the next one is not. Numbers
// written with a fraction or an exponent are refused even when their value is whole, as in 2.0 or
// 1e2.
TEST(BuiltinDispatch, CountArgumentsOnlyAsNonNegativeIntegers) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {R"("5")", std::nullopt},
      {"-1", std::nullopt},
      {"2.0", std::nullopt},
      {"1e2", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    json args = json::parse(std::string(R"({"offset":)") + c.value + "}");
    EXPECT_EQ(count_argument(args, "offset"), c.want) << c.value;
  }
  // An empty string is still a text argument, distinct from the nullopt that a missing or non-text
  // value gives.
  EXPECT_EQ(text_argument(json::parse(R"({"path":""})"), "path"), "");
  EXPECT_EQ(text_argument(json::parse(R"({"path":1})"), "path"), std::nullopt);
  // An array at the top level gives no value instead of raising an error.
  EXPECT_EQ(count_argument(json::parse("[1]"), "offset"), std::nullopt);
}

TEST(BuiltinDispatch, AbsentCountsFallBackToTheirDefaultsInTheTool) {
  TempDir dir;
  const std::string path = dir.file("three.txt", "a\nb\nc\n");
  const std::string all = "    1\ta\n    2\tb\n    3\tc";
  // An unusable offset is ignored, not reported, so reading starts at the first line.
  for (const char* offset : {R"("1")", "-1", "2.0", "true"}) {
    const std::string args = R"({"path":")" + path + R"(","offset":)" + offset + "}";
    EXPECT_EQ(run("read", args).value(), all) << offset;
  }
  // The valid offset 1 skips one line, while the limit is text and therefore ignored, so both
  // remaining lines come back.
  const std::string args = R"({"path":")" + path + R"(","offset":1,"limit":"1"})";
  EXPECT_EQ(run("read", args).value(), "    2\tb\n    3\tc");
}

// Joining adds a slash only where one is missing, an absolute path ignores the folder, and ".."
// stays in the result without being worked out.
TEST(BuiltinDispatch, ResolveToolPath) {
  struct Case {
    const char* path;
    std::optional<std::string_view> work_dir;
    const char* want;
  };
  const Case cases[] = {
      {"a.txt", "/w", "/w/a.txt"},       {"sub/a.txt", "/w/", "/w/sub/a.txt"},
      {"/b.txt", "/w", "/b.txt"},        {"a.txt", std::nullopt, "a.txt"},
      {"../a.txt", "/w", "/w/../a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_path(c.path, c.work_dir), c.want) << c.path;
}

TEST(BuiltinDispatch, RelativePathsUseTheWorkingFolderAndShowTheResolvedPath) {
  TempDir dir;
  dir.file("a.txt", "hello");
  const std::string folder = dir.path().string();
  EXPECT_EQ(run("read", R"({"path":"a.txt"})", folder).value(), "    1\thello");
  // The error shows the joined path, which tells the reader where the relative name was looked up.
  auto missing = run("read", R"({"path":"nope.txt"})", folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("读取文件失败 " + folder + "/nope.txt: "))
      << missing.error();
}

// Both threads share one executor through the ToolExecutor interface. Each writes its own outcome,
// and these are read only after the joins, so the test itself adds no shared data.
TEST(BuiltinDispatch, ConcurrentCallsOnOneExecutorCompleteIndependently) {
  TempDir dir;
  const std::string a = dir.file("a.txt", "one");
  const std::string b = dir.file("b.txt", "two");
  auto tools = std::make_shared<BuiltinTools>();
  std::shared_ptr<ToolExecutor> executor = tools;
  ToolOutcome ra, rb;
  std::thread ta([&] {
    ra = executor->execute("read", R"({"path":")" + a + "\"}", std::nullopt, CancelToken::none());
  });
  std::thread tb([&] {
    rb = executor->execute("read", R"({"path":")" + b + "\"}", std::nullopt, CancelToken::none());
  });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.value(), "    1\tone");
  EXPECT_EQ(rb.value(), "    1\ttwo");
}

}  // namespace
}  // namespace fw
