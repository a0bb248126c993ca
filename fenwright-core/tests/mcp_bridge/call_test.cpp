// Tool calls on registered servers: which server, which name, which
// arguments, how the result becomes one text, and that calls run one at a
// time.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "mcp_bridge/mcp_bridge.h"
#include "mcp_test_util.h"
#include "testing/eventually.h"

namespace fw {
namespace {

using mcp_test::fake;

class McpCall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"pdf", "a", "a_b"}) {
      auto r = mcp_start_server(reg_, name, fake({std::string("--name=") + name, "--log=" + log_}));
      ASSERT_TRUE(r) << r.error();
    }
  }
  // {"params": …, "server": …} as the fake's echo tool answers.
  json echoed(const std::string& tool, const std::string& args) {
    auto r = mcp_call_tool(reg_, tool, args);
    if (!r) {
      ADD_FAILURE() << tool << ": " << r.error();
      return nullptr;
    }
    return json::parse(*r);
  }
  // The server that the registry's lookup, the one every call makes, finds
  // for a tool name.
  std::optional<std::string> owner(std::string_view tool) {
    McpRegistryLock reg(reg_);
    auto it = find_mcp_server_for_tool(reg.servers(), tool);
    if (it == reg.servers().end()) return std::nullopt;
    return it->first;
  }
  std::size_t calls_sent() {
    std::size_t n = 0;
    for (const char* name : {"pdf", "a", "a_b"}) {
      for (const auto& line : mcp_test::logged(log_, name, "IN")) {
        n += line.find("\"tools/call\"") != std::string::npos;
      }
    }
    return n;
  }

  mcp_test::TempDir dir_;
  std::string log_ = dir_.file("log");
  McpRegistry reg_;
};

TEST_F(McpCall, ServerAndOwnNameFromThePrefix) {
  struct Case {
    const char* tool;
    const char* server;
    const char* name;
  };
  const Case cases[] = {
      {"pdf_read_page", "pdf", "read_page"},
      {"pdf_read_page_2", "pdf", "read_page_2"},
      {"pdf_", "pdf", ""},
      {"a_x", "a", "x"},
      {"a_b_c", "a_b", "c"},  // the longest registered name wins
      {"a_b_", "a_b", ""},
      {"a_bc", "a", "bc"},
  };
  for (const auto& c : cases) {
    auto got = echoed(c.tool, "{}");
    EXPECT_EQ(got["server"], c.server) << c.tool;
    EXPECT_EQ(got["params"]["name"], c.name) << c.tool;
    EXPECT_EQ(owner(c.tool), std::optional<std::string>(c.server)) << c.tool;
  }
}

TEST_F(McpCall, UnknownPrefixSendsNothing) {
  for (const char* tool : {"docs_x", "pdf", "PDF_read", "pdfx_y", "_pdf_x", ""}) {
    auto r = mcp_call_tool(reg_, tool, "{}");
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error(), std::string("未找到 MCP 工具: ") + tool);
    EXPECT_EQ(owner(tool), std::nullopt) << tool;
  }
  EXPECT_EQ(calls_sent(), 0u);
}

TEST_F(McpCall, ArgumentsText) {
  struct Case {
    std::string text;
    json sent;
  };
  const Case cases[] = {
      {"{", json::object()},
      {"", json::object()},
      {"   ", json::object()},
      {"null", nullptr},
      {"[1,2]", json::array({1, 2})},
      {R"("s")", "s"},
      {R"( {"k":"值"} )", {{"k", "值"}}},
      {R"({"k":1} trailing)", json::object()},
      {std::string(200, '[') + std::string(200, ']'), json::object()},  // deeper than allowed
  };
  for (const auto& c : cases) {
    auto got = echoed("pdf_echo", c.text);
    ASSERT_TRUE(got["params"].contains("arguments")) << c.text;
    EXPECT_EQ(got["params"]["arguments"], c.sent) << c.text;
  }
}

TEST_F(McpCall, ResultText) {
  struct Case {
    const char* tool;
    std::string text;
  };
  const Case cases[] = {
      {"pdf_mixed", "a\nb"},
      {"pdf_empty_content", ""},
      {"pdf_no_content", R"({"a":"x","b":[true]})"},
      {"pdf_object_content", R"({"content":{"text":"x"}})"},
      {"pdf_is_error", "bad input"},
  };
  for (const auto& c : cases) {
    auto r = mcp_call_tool(reg_, c.tool, "{}");
    ASSERT_TRUE(r) << c.tool << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.tool;
  }
  // Request failures come back unchanged.
  auto e = mcp_call_tool(reg_, "pdf_rpc_error", "{}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), R"(MCP 错误: {"code":-32000,"message":"boom"})");
}

TEST(McpContent, TextsOfContentElements) {
  const json content = json::parse(R"([{"type":"text","text":"a"},{"type":"image","data":"x"},
      "loose",{"text":5},{"type":"resource","text":"r"},{"text":""},null])");
  EXPECT_EQ(content_texts(content), (std::vector<std::string>{"a", "r", ""}));
  EXPECT_TRUE(content_texts(json::object()).empty());
}

TEST_F(McpCall, CallsOnDifferentServersRunOneAtATime) {
  auto t0 = std::chrono::steady_clock::now();
  std::thread t1([&] { EXPECT_TRUE(mcp_call_tool(reg_, "pdf_sleep", R"({"ms":300})")); });
  std::thread t2([&] { EXPECT_TRUE(mcp_call_tool(reg_, "a_sleep", R"({"ms":300})")); });
  // A registry reader waits for the running call too: once a server has
  // read its call, the names come back only after that call's reply.
  auto logged_sleep = [&](const char* dir) {
    std::istringstream in(mcp_test::read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.find(dir) != std::string::npos && line.find("sleep") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  (void)testing::eventually([&] { return logged_sleep(" IN "); }, std::chrono::seconds(5),
                            std::chrono::milliseconds(5));
  EXPECT_EQ(mcp_server_names(reg_).size(), 3u);
  EXPECT_TRUE(logged_sleep(" OUT "));
  t1.join();
  t2.join();
  EXPECT_GE(mcp_test::seconds_since(t0), 0.6);

  // In the shared log, each server's call line is followed by its own reply
  // before the other server's call line appears.
  std::vector<std::string> order;
  std::istringstream in(mcp_test::read_file(log_));
  for (std::string line; std::getline(in, line);) {
    if (line.find("sleep") == std::string::npos) continue;
    order.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].substr(order[0].find(' ')), " IN");
  EXPECT_EQ(order[1], order[0].substr(0, order[0].find(' ')) + " OUT");
  EXPECT_EQ(order[2].substr(order[2].find(' ')), " IN");
  EXPECT_EQ(order[3], order[2].substr(0, order[2].find(' ')) + " OUT");
  EXPECT_NE(order[0], order[2]);
}

TEST(McpCallBound, StuckServerHoldsTheRegistryOnlyForTheLimit) {
  // A call with large arguments to a server that stopped reading holds the
  // registry lock; every other user may wait at most the write limit (which
  // also bounds the handshakes, so it leaves room for a loaded machine). An
  // unbounded hold never lets the other call through; the check on how long
  // it waited leaves room for a starved machine too.
  McpRegistry reg(McpSettings{.request_timeout = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(mcp_start_server(reg, "stuck", fake({"--mode=stop-reading"})));
  ASSERT_TRUE(mcp_start_server(reg, "ok", fake()));
  const std::string big = json({{"blob", std::string(4 << 20, 'x')}}).dump();
  std::expected<std::string, std::string> stuck;
  std::thread caller([&] { stuck = mcp_call_tool(reg, "stuck_echo", big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = mcp_call_tool(reg, "ok_echo", "{}");
  const double waited = mcp_test::seconds_since(t0);
  caller.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(waited, 30.0);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "写 stdin 失败: the server stopped reading its input");
  EXPECT_EQ(mcp_live_server_names(reg), std::vector<std::string>{"ok"});
  // Replacement is the one thing that ends a server: start it again healthy.
  ASSERT_TRUE(mcp_start_server(reg, "stuck", fake()));
  EXPECT_TRUE(mcp_call_tool(reg, "stuck_echo", "{}"));
}

}  // namespace
}  // namespace fw
