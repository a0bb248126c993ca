// The bridge against the reference MCP server from npm, run with node over
// stdio. Installed by scripts/setup-deps.sh; a missing install fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mcp_bridge/mcp_bridge.h"

namespace fw {
namespace {

const std::string kEntry = std::string(FW_SOURCE_DIR) +
                           "/testing/npm/node_modules/@modelcontextprotocol/server-everything/"
                           "dist/index.js";

TEST(McpReferenceServer, HandshakeToolListAndCalls) {
  ASSERT_TRUE(std::filesystem::exists(kEntry))
      << kEntry << " is missing: run scripts/setup-deps.sh (npm install in testing/npm)";
  McpRegistry reg;
  auto started = mcp_start_server(reg, "everything", {"node", kEntry, "stdio"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(mcp_live_server_names(reg), std::vector<std::string>{"everything"});

  std::vector<ToolDefinition> defs;
  mcp_tools_to_definitions(reg, defs);
  auto find = [&](const std::string& name) {
    return std::find_if(defs.begin(), defs.end(),
                        [&](const ToolDefinition& d) { return d.function.name == name; });
  };
  auto echo = find("everything_echo");
  ASSERT_NE(echo, defs.end());
  EXPECT_FALSE(echo->function.description.empty());
  EXPECT_EQ(echo->function.parameters["properties"]["message"]["type"], "string");
  ASSERT_NE(find("everything_get-sum"), defs.end());

  auto said = mcp_call_tool(reg, "everything_echo", R"({"message":"你好，MCP"})");
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Echo: 你好，MCP");

  auto sum = mcp_call_tool(reg, "everything_get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_NE(sum->find('5'), std::string::npos) << *sum;

  // A tool the server does not have: its answer (an error reply or a result
  // flagged as an error) comes back as text either way.
  auto unknown = mcp_call_tool(reg, "everything_no-such-tool", "{}");
  const std::string text = unknown ? *unknown : unknown.error();
  EXPECT_NE(text.find("no-such-tool"), std::string::npos) << text;

  // Broken arguments become {}; the server rejects the missing message.
  auto broken = mcp_call_tool(reg, "everything_echo", "{");
  const std::string btext = broken ? *broken : broken.error();
  EXPECT_NE(btext.find("message"), std::string::npos) << btext;
}

}  // namespace
}  // namespace fw
