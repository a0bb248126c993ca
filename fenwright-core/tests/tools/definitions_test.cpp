/*
 * Pins the builtin tool definitions that are offered to the model, both as exact JSON text and by
 * rules that hold across their schemas. The exact comparison catches a change of a single
 * character, while the structural test shows which rule was broken. The last definition embeds the
 * capability catalogue, so a change there also changes the expected wire text here.
 */
#include "tools/definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tools/catalogue.h"

namespace fw {
namespace {

// The wire form of each definition, in list order.
const char* const kExpectedWire[] = {
    R"json({"function":{"description":"读取文件内容。传入文件路径（绝对路径或相对工作目录的路径）。返回文件文本内容。","name":"read","parameters":{"properties":{"limit":{"description":"读取行数（可选，默认全部）","type":"integer"},"offset":{"description":"起始行（0-based，可选）","type":"integer"},"path":{"description":"文件路径","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"写入文件。如果文件已存在则覆盖，不存在则创建。路径必须在工作目录内。","name":"write","parameters":{"properties":{"content":{"description":"文件内容","type":"string"},"path":{"description":"文件路径","type":"string"}},"required":["path","content"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"精确编辑文件：查找 old_string 并替换为 new_string。old_string 必须在文件中唯一存在。","name":"edit","parameters":{"properties":{"new_string":{"description":"替换为的新文本","type":"string"},"old_string":{"description":"要查找的原文（必须精确匹配）","type":"string"},"path":{"description":"文件路径","type":"string"}},"required":["path","old_string","new_string"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"执行命令（Linux 上是 bash，通过 /bin/bash -c 运行）。返回 stdout + stderr。命令在指定工作目录执行，有超时保护。ls/cat/pwd/cp/mv/grep 等常用命令都可用；列目录用 ls；查环境用 env。","name":"bash","parameters":{"properties":{"command":{"description":"要执行的 bash 命令","type":"string"},"timeout":{"description":"超时秒数（可选，默认 120）","type":"integer"}},"required":["command"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"抓取网页内容。返回页面文本（已去除 HTML 标签）。","name":"webfetch","parameters":{"properties":{"max_length":{"description":"最大返回字符数（可选，默认 10000）","type":"integer"},"url":{"description":"网页 URL","type":"string"}},"required":["url"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"AI 绘图（文生图）。传入描述生成图片，返回图片 URL。¥0.5/张。","name":"image_gen","parameters":{"properties":{"prompt":{"description":"图片描述（尽量详细：主体、风格、色调、构图）","type":"string"},"size":{"description":"尺寸（可选，默认 1024x1024）","type":"string"}},"required":["prompt"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"OCR 图片识别。传入图片路径，返回识别出的文字。适用于发票/票据/截图。","name":"ocr","parameters":{"properties":{"path":{"description":"图片文件路径","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})json",
    R"json({"function":{"description":"申请开启某个尚未启用的能力（由用户确认后立即生效）。当对话中需要某能力但工具列表里没有对应工具时调用它。\n可用能力（capability 参数填 MCP server 名）：\n  - \"halvorn-browser\": 操控浏览器\n  - \"cua-driver\": 操控界面\n  - \"halvorn-rag\": 知识库\n  - \"officecli\": 高级表格\n  - \"psd\": PSD 设计稿\n  - \"video\": 视频生成\n  - \"halvorn-cad\": CAD 图纸\n  - \"halvorn-excel\": Excel 表格\n  - \"docs\": Word 文档\n  - \"pdf\": PDF 文档\n  - \"halvorn-hot\": 联网搜索","name":"enable_capability","parameters":{"properties":{"capability":{"description":"要开启的能力名（MCP server 名），见上方列表","type":"string"},"reason":{"description":"为什么需要这个能力（一句话，会展示给用户看）","type":"string"}},"required":["capability","reason"],"type":"object"}},"type":"function"})json",
};

// The sizes must agree before the loop, because the index runs over defs and also reads
// kExpectedWire. The expected strings stand in list order, so a swap of two definitions fails as
// well.
TEST(ToolDefinitions, WireJsonOfAllEightIsExact) {
  const auto defs = builtin_tool_definitions();
  ASSERT_EQ(defs.size(), std::size(kExpectedWire));
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // The text is compared rather than parsed JSON, so key order and the escaping of non-ASCII
    // text count too: Chinese characters stay as they are, and a line feed becomes \n.
    EXPECT_EQ(dump_json(tool_definition_to_json(defs[i])), kExpectedWire[i]) << i;
  }
}

// Walks each property of each schema and derives its expected type and whether it is required from
// its name alone. A new optional or integer argument therefore has to be added to the conditions
// below.
TEST(ToolDefinitions, OrderTypesAndRequiredLists) {
  const auto defs = tool_definitions();
  std::vector<std::string> names;
  for (const auto& d : defs) {
    EXPECT_EQ(d.type, "function");
    names.push_back(d.function.name);
    const json& props = d.function.parameters.at("properties");
    const json& required = d.function.parameters.at("required");
    for (const auto& [key, arg] : props.items()) {
      // These four names are the integer arguments; the others must be strings.
      const bool is_count =
          key == "offset" || key == "limit" || key == "timeout" || key == "max_length";
      EXPECT_EQ(arg.at("type"), is_count ? "integer" : "string") << key;
      // Two members means a type and a description and nothing else, such as a default or an enum.
      EXPECT_EQ(arg.size(), 2u) << key;
      // The count arguments are optional, and so is size, the one optional string. For image_gen
      // this leaves prompt as required and size as not.
      const bool optional = is_count || key == "size";
      bool listed = false;
      for (const auto& r : required) listed = listed || r == key;
      // Checks both directions: a required argument missing from the list fails, and so does an
      // optional one that is listed.
      EXPECT_EQ(listed, !optional) << d.function.name << " " << key;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "webfetch",
                                             "image_gen", "ocr", "enable_capability"}));
  // The read schema serialises its properties in byte order while "required" keeps its own.
  EXPECT_EQ(
      dump_json(defs[0].function.parameters),
      R"({"properties":{"limit":{"description":"读取行数（可选，默认全部）","type":"integer"},)"
      R"("offset":{"description":"起始行（0-based，可选）","type":"integer"},)"
      R"("path":{"description":"文件路径","type":"string"}},"required":["path"],"type":"object"})");
}

// The description must end with the rendered catalogue itself, so the model is offered the same
// capabilities that the lookups know.
TEST(ToolDefinitions, EnableCapabilityDescriptionEmbedsTheCatalogue) {
  const auto defs = builtin_tool_definitions();
  const std::string& desc = defs.back().function.description;
  const std::string lines = render_capability_lines();
  ASSERT_TRUE(desc.ends_with("\n" + lines));
  // Cutting off the catalogue by its length leaves the fixed introduction with the line feed that
  // separates the two.
  const std::string head = desc.substr(0, desc.size() - lines.size());
  std::size_t feeds = 0;
  for (char c : head) feeds += c == '\n';
  // One line feed ends the opening sentences and one ends the heading before the list. A third
  // would put a blank line into the text.
  EXPECT_EQ(feeds, 2u);
  EXPECT_TRUE(head.ends_with("：\n"));
  // The rendered lines carry no final line feed, so the description ends right on the last label.
  EXPECT_FALSE(desc.ends_with("\n"));
  EXPECT_TRUE(desc.ends_with("联网搜索"));
  EXPECT_NE(desc.find("\n  - \"halvorn-browser\": 操控浏览器\n"), std::string::npos);
}

// The type is filled in as "function" by the helper; the name, the description and the schema must
// come back unchanged.
TEST(ToolDefinitions, MakeFunctionToolKeepsItsParts) {
  auto d = make_function_tool("x", "y", json{{"type", "object"}});
  EXPECT_EQ(d.type, "function");
  EXPECT_EQ(d.function.name, "x");
  EXPECT_EQ(d.function.description, "y");
  EXPECT_EQ(d.function.parameters, (json{{"type", "object"}}));
}

}  // namespace
}  // namespace fw
