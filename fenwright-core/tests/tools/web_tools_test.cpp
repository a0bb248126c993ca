// webfetch, image_gen and ocr against fakes on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "tools/executor.h"
#include "testing/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CannedReply;

// Tags vanish without leaving a space, so "</script>ok" joins straight onto the script's text;
// words stay apart only where the source itself has whitespace. Runs of whitespace, the full-width
// U+3000 included, become one ASCII space, and the ends are trimmed.
TEST(HtmlToText, DropsTagsKeepsEntitiesAndFoldsWhitespace) {
  struct Case {
    const char* html;
    const char* want;
  };
  // A "<" opens a tag that lasts to the next ">", whatever lies between, and a ">" outside a tag
  // is dropped. So "<!-- note > still --> text" loses "<!-- note >", keeps " still --", loses the
  // second ">" and ends as "still -- text".
  const Case cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"a&lt;b", "a&lt;b"},
      {"a < b > c", "a c"},
      {"x > y", "x y"},
      {"<a <b> c", "c"},
      {"<!-- note > still --> text", "still -- text"},
      {"<script>var a = 1;</script>ok", "var a = 1;ok"},
      {"  line\n\tbreak\r\n  ", "line break"},
      {"中文\u3000全角", "中文 全角"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.want) << c.html;
}

// Runs the tools through execute_builtin_tool against two local fakes. Each call passes settings_
// as it stands at that moment, so a test can change a limit or the service address between calls;
// googletest builds a fresh fixture for each test, so such changes do not leak.
class WebToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ai_service_base = ai_.base_url();
    settings_.webfetch_timeout = 2s;
    settings_.image_gen_timeout = 2s;
    settings_.ocr_timeout = 2s;
  }
  // Arguments go in as JSON text, so wrongly typed values reach the tool's own checks. dir_ is the
  // working folder that relative paths such as "scan.jpg" resolve against.
  ToolOutcome call(const char* tool, const json& args) {
    return execute_builtin_tool(tool, dump_json(args), dir_.string(), CancelToken::none(),
                                settings_);
  }
  // The user's credential for the AI service: none unless a test sets one.
  const testing::ScopedEnv token_{"HV_USER_TOKEN", std::nullopt};
  testing::FakeWeb web_;
  testing::FakeAiService ai_;
  BuiltinToolsSettings settings_;
  fw::testing::TempDir temp_{"fw-web"};
  // Members are initialised in declaration order, so temp_ has to stay above dir_.
  const fs::path dir_ = temp_.path();
};

TEST_F(WebToolsTest, WebfetchCleansAndCuts) {
  web_.add_page("/page",
                {200, "<html><body><h1>Title</h1>\n<p>a&lt;b</p></body></html>", "text/html"});
  // The newline between the heading and the paragraph gives the space in "Title a&lt;b"; the tags
  // alone would give none.
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/page")}}).value(), "Title a&lt;b");
  auto reqs = web_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Halvorn/0.8");

  web_.add_page("/long", {200, "abcdefghij", "text/plain"});
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/long")}, {"max_length", 4}}).value(),
            "abcd...（已截断到 4 字符）");
  // Zero is a valid limit, not a missing one: nothing of the page is kept and the notice stands
  // alone.
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/long")}, {"max_length", 0}}).value(),
            "...（已截断到 0 字符）");
  // A text exactly as long as the limit is not cut and gets no notice.
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/long")}, {"max_length", 10}}).value(),
            "abcdefghij");
  // Not a count: the default 10000 applies.
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/long")}, {"max_length", "4"}}).value(),
            "abcdefghij");

  // Chinese text cut by the default limit: at the last boundary at or below byte 10000.
  std::string chinese;
  // 4000 characters of three bytes are 12000 bytes. Byte 10000 falls inside the 3334th character,
  // so 3333 whole ones remain, 9999 bytes. The notice still names the limit, 10000, not the size
  // kept.
  for (int i = 0; i < 4000; ++i) chinese += "页";
  web_.add_page("/zh", {200, chinese, "text/html; charset=gbk"});
  auto zh = call("webfetch", {{"url", web_.url("/zh")}});
  ASSERT_TRUE(zh.has_value());
  const std::string notice = "...（已截断到 10000 字符）";
  ASSERT_TRUE(zh->ends_with(notice));
  EXPECT_EQ(zh->size() - notice.size(), 9999u);

  // Invalid bytes are repaired.
  web_.add_page("/bad", {200, "ok\xFF", "text/plain"});
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/bad")}}).value(), "ok\xEF\xBF\xBD");
}

// The prefix tells the stage that failed: a bad status gives the bare status line without the
// body, a request that cannot be made gives "请求失败", and a body that does not arrive gives
// "读取响应失败".
TEST_F(WebToolsTest, WebfetchFailures) {
  auto missing = call("webfetch", {{"url", web_.url("/nothing")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");

  web_.add_page("/teapot", {503, "busy", "text/plain"});
  EXPECT_EQ(call("webfetch", {{"url", web_.url("/teapot")}}).error(),
            "HTTP 503 Service Unavailable");

  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused.
  auto refused = call("webfetch", {{"url", "http://127.0.0.1:1/x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("请求失败: ")) << refused.error();

  auto scheme = call("webfetch", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(scheme.has_value());
  EXPECT_TRUE(scheme.error().starts_with("请求失败: ")) << scheme.error();

  // Must be shorter than the 3 s stall below, or the page would arrive before the limit.
  settings_.webfetch_timeout = 300ms;
  web_.add_stalled_page("/slow", 3s);
  auto slow = call("webfetch", {{"url", web_.url("/slow")}});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().starts_with("读取响应失败: ")) << slow.error();
  EXPECT_NE(slow.error().find("timeout"), std::string::npos) << slow.error();
}

TEST_F(WebToolsTest, WebfetchReadsABoundedBody) {
  settings_.webfetch_max_body_bytes = 1 << 20;
  web_.add_large_page("/huge", "x", 200u << 20);
  // The largest possible max_length takes the text cut out of play, so only the body cap of 1 MiB
  // can shorten the result. The exact size checked below also shows that no notice is added.
  auto r = call("webfetch", {{"url", web_.url("/huge")},
                             {"max_length", std::numeric_limits<std::uint64_t>::max()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 1u << 20);
  // The page is 200 MiB; a tool that kept only 1 MiB but still drained the rest would pass the
  // size check and fail here. The bound is loose because the server can send ahead of the reader.
  EXPECT_LT(web_.large_bytes_sent(), 50u << 20);
}

TEST_F(WebToolsTest, ImageGenRequestAndReplies) {
  token_.set("tok-123");
  struct Case {
    const char* what;
    json args;
    CannedReply reply;
    // Compared as text, so key order counts: prompt comes before size even when the arguments are
    // written the other way round.
    std::string sent_body;
    ToolOutcome want;
  };
  // A "url" that is a string wins over "b64_json". With neither usable at the top level, the raw
  // reply is returned as a success. The base64 length counts the encoded text: "QUJD" is 4, though
  // it decodes to 3 bytes.
  const Case cases[] = {
      {"url reply",
       {{"prompt", "a cat"}},
       {200, R"({"url":"https://i/1.png"})"},
       R"({"prompt":"a cat","size":"1024x1024"})",
       "图片已生成：![图片](https://i/1.png)"},
      {"size as a number falls back",
       {{"prompt", "p"}, {"size", 512}},
       {200, R"({"b64_json":"QUJD"})"},
       R"({"prompt":"p","size":"1024x1024"})",
       "图片已生成（base64，长度 4）"},
      {"size passed on unchanged",
       {{"size", "huge"}, {"prompt", "p"}},
       {200, R"({"b64_json":"QUJD","url":"u"})"},
       R"({"prompt":"p","size":"huge"})",
       "图片已生成：![图片](u)"},
      {"image only in a list",
       {{"prompt", "p"}},
       {200, R"({"data":[{"url":"u"}]})"},
       R"({"prompt":"p","size":"1024x1024"})",
       R"(图片生成响应: {"data":[{"url":"u"}]})"},
      {"url not a text",
       {{"prompt", "p"}},
       {200, R"({"url":5})"},
       R"({"prompt":"p","size":"1024x1024"})",
       R"(图片生成响应: {"url":5})"},
      {"error status",
       {{"prompt", "p"}},
       {402, "no credit", "text/plain"},
       R"({"prompt":"p","size":"1024x1024"})",
       std::unexpected(std::string("图片生成失败 402 Payment Required: no credit"))},
  };
  for (const auto& c : cases) {
    ai_.set_image_reply(c.reply);
    // The fake's log grows across the cases, so the count is taken anew each time; one more entry
    // means one request and no retry, even after the 402.
    const auto before = ai_.requests().size();
    EXPECT_EQ(call("image_gen", c.args), c.want) << c.what;
    auto reqs = ai_.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.what;
    const auto& req = reqs.back();
    EXPECT_EQ(req.path, "/api/ai/image/gen");
    EXPECT_EQ(req.body, c.sent_body) << c.what;
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(req.content_type, "application/json");
  }

  // The error body is cut to 200 bytes on a character boundary.
  std::string long_body;
  // 300 bytes in all: 200 is no multiple of three, so 66 whole characters remain, the 198 bytes
  // expected below.
  for (int i = 0; i < 100; ++i) long_body += "错";
  ai_.set_image_reply({500, long_body, "text/plain"});
  auto err = call("image_gen", {{"prompt", "p"}});
  EXPECT_EQ(err.error(), "图片生成失败 500 Internal Server Error: " + long_body.substr(0, 198));

  ai_.set_image_reply({200, "not json"});
  EXPECT_TRUE(call("image_gen", {{"prompt", "p"}}).error().starts_with("解析响应失败: "));

  // No usable credential (unset, or not UTF-8): the request still goes out,
  // its header holding "Bearer " alone.
  ai_.set_image_reply({200, R"({"url":"u"})"});
  for (const char* token : {static_cast<const char*>(nullptr), "tok\xFF"}) {
    token_.set(token ? std::optional<std::string>(token) : std::nullopt);
    EXPECT_EQ(call("image_gen", {{"prompt", "p"}}).value(), "图片已生成：![图片](u)");
    const auto req = ai_.requests().back();
    EXPECT_TRUE(req.has_header("Authorization"));
    // Whitespace at the end of a header value may be lost in HTTP parsing, so it is trimmed before
    // comparing.
    EXPECT_EQ(utf8::trim_end(req.header("Authorization")), "Bearer");
  }

  settings_.ai_service_base = "http://127.0.0.1:1";
  EXPECT_TRUE(call("image_gen", {{"prompt", "p"}}).error().starts_with("图片生成请求失败: "));
}

TEST_F(WebToolsTest, OcrUploadsTheFileUnchanged) {
  // JPEG-looking bytes with NULs and invalid UTF-8: sent as they are.
  const std::string image("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x02\xFF\xD9", 15);
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the first call reads it.
  std::ofstream(dir_ / "scan.jpg", std::ios::binary) << image;

  struct Case {
    const char* what;
    CannedReply reply;
    ToolOutcome want;
  };
  // Top-level text wins over the one inside data. A 200 reply without a text string is a success
  // with an empty result, and the error message leaves out the reply's body, unlike image_gen's.
  const Case cases[] = {
      {"top-level text", {200, R"({"text":"发票 123","data":{"text":"no"}})"}, "发票 123"},
      {"text inside data", {200, R"({"data":{"text":"inner"}})"}, "inner"},
      {"neither", {200, R"({"result":"x"})"}, ""},
      {"text not a string", {200, R"({"text":1})"}, ""},
      {"error status",
       {500, "oops", "text/plain"},
       std::unexpected(std::string("OCR 失败: HTTP 500 Internal Server Error"))},
  };
  for (const auto& c : cases) {
    ai_.set_ocr_reply(c.reply);
    EXPECT_EQ(call("ocr", {{"path", "scan.jpg"}}), c.want) << c.what;
    auto req = ai_.requests().back();
    EXPECT_EQ(req.path, "/api/ai/ocr");
    EXPECT_TRUE(req.content_type.starts_with("multipart/form-data; boundary=")) << req.content_type;
    ASSERT_EQ(req.files.size(), 1u);
    EXPECT_EQ(req.files[0].field, "file");
    // The upload's name and type are fixed, whatever the file is called or holds: scan.jpg goes
    // out as image.png.
    EXPECT_EQ(req.files[0].filename, "image.png");
    EXPECT_EQ(req.files[0].content_type, "image/png");
    EXPECT_EQ(req.files[0].content, image);
    // No credential set: the header still goes out, holding "Bearer " alone.
    EXPECT_TRUE(req.has_header("Authorization"));
    EXPECT_EQ(utf8::trim_end(req.header("Authorization")), "Bearer");
  }

  ai_.set_ocr_reply({200, "{broken"});
  EXPECT_TRUE(call("ocr", {{"path", "scan.jpg"}}).error().starts_with("解析响应失败: "));

  // The error names the full path, although the argument was relative.
  const std::string missing = (dir_ / "none.png").string();
  EXPECT_EQ(call("ocr", {{"path", "none.png"}}).error(),
            "读取图片失败 " + missing + ": No such file or directory");
  EXPECT_EQ(call("ocr", {{"path", dir_.string()}}).error(),
            "读取图片失败 " + dir_.string() + ": Is a directory");

  // Neither a device nor a FIFO (whose open would wait for a writer) nor a
  // file too large to hold is read, and nothing is sent.
  const auto before = ai_.requests().size();
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(dir_ / "huge.png").close();
  // One byte over 64 MiB, the smallest size that must be refused.
  fs::resize_file(dir_ / "huge.png", (std::uintmax_t{64} << 20) + 1);  // sparse
  EXPECT_EQ(call("ocr", {{"path", "/dev/zero"}}).error(),
            "读取图片失败 /dev/zero: Not a regular file");
  EXPECT_EQ(call("ocr", {{"path", "pipe.png"}}).error(),
            "读取图片失败 " + (dir_ / "pipe.png").string() + ": Not a regular file");
  EXPECT_EQ(call("ocr", {{"path", "huge.png"}}).error(),
            "读取图片失败 " + (dir_ / "huge.png").string() + ": File is larger than 64 MiB");
  EXPECT_EQ(ai_.requests().size(), before);

  const auto sent = ai_.requests().size();
  // The file is readable here, so the failure comes from sending; the unchanged count shows that
  // the fake was not contacted.
  settings_.ai_service_base = "http://127.0.0.1:1";
  EXPECT_TRUE(call("ocr", {{"path", "scan.jpg"}}).error().starts_with("OCR 请求失败: "));
  EXPECT_EQ(ai_.requests().size(), sent);
}

}  // namespace
}  // namespace fw
